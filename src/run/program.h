#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/name_rules.h"

class PreviewDevice;

// What the program takes from its host; tests give fakes.
struct RunEnvironment {
  TextSink& Sink;
  Keyboard& Keys;
  PreviewDevice& Display;
  std::function<uint32_t()> Clock;
  bool AllowLineStore = true;  // false: the second pass re-reads the input
  NameRules Names = HostNames;
};

// Runs the whole program on its arguments (without the program name) and
// returns the exit code.
int RunProgram(const std::vector<std::string>& args, RunEnvironment& environment);
