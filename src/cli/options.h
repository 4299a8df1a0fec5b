#pragma once
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/settings.h"
#include "platform/name_rules.h"

// Fills settings from the program's arguments (without the program name).
// Errors end the program through messages.ErrorExit (code 2), the help
// options through messages.ShowUsage (code 1).
void ParseOptions(const std::vector<std::string>& args, Settings& settings, Messages& messages,
                  const NameRules& rules = HostNames);
