#pragma once
#include <string>
#include <sys/types.h>

namespace testing_support {

// An Xvfb on a display number it picks itself; it reports the number once it
// accepts connections, so nothing has to be polled.
class VirtualScreen {
 public:
  explicit VirtualScreen(const std::string& geometry);
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  std::string Name;  // ":N", empty when the server did not start

 private:
  pid_t Pid = -1;
};

}  // namespace testing_support
