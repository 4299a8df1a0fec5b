#pragma once
// Every way out of the program is this exception, caught in main, so that the
// exit handler runs on every path and tests can run the program in-process.
#include <exception>

struct ProgramExit : std::exception {
  explicit ProgramExit(int code) : Code(code) {}
  const char* what() const noexcept override { return "program exit"; }
  int Code;
};

constexpr int ExitUserBreak = 255;
