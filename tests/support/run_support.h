#pragma once
// Running the whole program in-process with fakes for its host.
#include <filesystem>
#include <string>
#include <vector>

#include "display/display.h"
#include "platform/console.h"
#include "test_support.h"

namespace testing_support {

// Records the five display operations and the key wait.
class RecordingDisplay : public PreviewDevice {
 public:
  bool IsVga() override { return Vga; }
  bool EnterPreviewMode() override;
  void LoadDac(const Palette& palette) override;
  void ShowPreviewLine(const uint8_t* line, uint16_t count, uint16_t y) override;
  void LeavePreviewMode() override;
  void WaitForKey(Keyboard& keyboard) override;
  bool InPreviewMode() const override { return Active; }

  bool Vga = true;
  bool Active = false;
  std::vector<std::string> Log;
  std::vector<uint8_t> Screen;  // 320 x 200
  Palette Dac{};
};

struct InProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

struct InProcessOptions {
  bool AllowLineStore = true;
  PreviewDevice* Display = nullptr;  // null: a display without VGA
  Keyboard* Keys = nullptr;          // null: no keys
};

InProcessResult RunInProcess(const std::vector<std::string>& args, const InProcessOptions& options = {});

// A host path as the program's options take it.
std::string Arg(const std::filesystem::path& path);

// A TGA file: header (type, width, height, depth, descriptor, y origin) and data.
std::vector<uint8_t> MakeTga(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor,
                             const std::vector<uint8_t>& data, uint16_t yOrigin = 0);

}  // namespace testing_support

namespace testing_support {
// The name the program shows for a host path: upper case, backslashes.
std::string DosName(const std::filesystem::path& path);
// Console output after the banner (its seven lines).
std::string AfterBanner(const std::string& out);
}  // namespace testing_support

namespace testing_support {
// The name the program shows for a host path whose directories all exist:
// the path itself (the test names its new files in lower case, as created).
std::string Shown(const std::filesystem::path& path);
}  // namespace testing_support
