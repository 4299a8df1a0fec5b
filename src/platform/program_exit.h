#pragma once
// Every way out of the program is this exception, caught in main, so that the
// exit handler runs on every path and tests can run the program in-process.
#include <exception>

struct ProgramExit : std::exception {
  explicit ProgramExit(int code) : Code(code) {}
  const char* what() const noexcept override { return "program exit"; }
  int Code;
};

// The program's exit codes.
constexpr int ExitOk = 0;
constexpr int ExitUsage = 1;
constexpr int ExitOptionError = 2;
constexpr int ExitOutOfMemory = 3;
constexpr int ExitInputError = 4;
constexpr int ExitOutputError = 5;
constexpr int ExitSkipped = 6;
constexpr int ExitHistogramFull = 7;
constexpr int ExitUserBreak = 255;
