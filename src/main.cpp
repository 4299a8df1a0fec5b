#include <string>
#include <vector>

#include "display/display.h"
#include "platform/breaks.h"
#include "platform/clock.h"
#include "run/program.h"

int main(int argc, char** argv) {
  InstallBreakHandlers();
  auto display = MakeHostDisplay();
  RunEnvironment environment{ProcessConsoleSink(), ProcessKeyboard(), *display, HostTimerClocks};
  std::vector<std::string> args(argv + 1, argv + argc);
  return RunProgram(args, environment);
}
