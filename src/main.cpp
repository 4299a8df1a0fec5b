/*
 * Sets up signal handling before the run can write or wait for keys, then writes any console row
 * still open before returning the run's exit code.
 */
#include <string>
#include <vector>

#include "display/display.h"
#include "platform/breaks.h"
#include "platform/clock.h"
#include "run/program.h"

int main(int argc, char** argv) {
  InstallBreakHandlers();
  IgnoreBrokenPipes();
  auto display = MakeHostDisplay();
  RunEnvironment environment{ProcessConsoleSink(), ProcessKeyboard(), *display, HostTimerClocks};
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = RunProgram(args, environment);
  CloseProcessConsole();
  return code;
}
