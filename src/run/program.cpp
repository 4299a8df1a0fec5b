#include "run/program.h"
// Placeholder.
int RunProgram(const std::vector<std::string>&, RunEnvironment&) { return 1; }
