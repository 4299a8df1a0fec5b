/*
 * Starts Xvfb as a child and reads its display number from a pipe, which holds the constructor
 * until the server reports.
 */
#include "virtual_screen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

VirtualScreen::VirtualScreen(const std::string& geometry) {
  int ready[2];
  if (pipe(ready) != 0) return;
  Pid = fork();
  if (Pid == 0) {
    int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, 0);
    dup2(quiet, 1);
    dup2(quiet, 2);
    close(ready[0]);
    std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Otherwise the read below would never see end of file if the child exits without reporting.
  close(ready[1]);
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (!number.empty()) Name = ":" + number;
}

VirtualScreen::~VirtualScreen() {
  // After a failed fork Pid is -1, which kill would take as every process it may signal.
  if (Pid > 0) {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
}

}  // namespace testing_support
