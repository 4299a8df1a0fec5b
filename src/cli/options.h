#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/messages.h"
#include "cli/settings.h"
#include "platform/name_rules.h"

// Fills settings from the program's arguments (without the program name).
// Errors end the program through messages.ErrorExit (code 2), the help
// options through messages.ShowUsage (code 1).
void ParseOptions(const std::vector<std::string>& args, Settings& settings, Messages& messages,
                  const NameRules& rules = HostNames);

// The number and file-name rules of the options, shared with the long
// options. OptionInteger refuses a bad or out-of-range number with the range
// error quoting argument.
int32_t OptionInteger(std::string_view text, int32_t lo, int32_t hi, const std::string& argument,
                      Messages& messages);
// A gamma value, 0.01..10.0, refused with the range error quoting argument.
long double OptionGamma(std::string_view text, const std::string& argument, Messages& messages);
// An output name that ends in a separator or names an existing directory
// stands for every picture's own name in that directory.
std::string OutputIntoDirectory(std::string_view text);
// The same for numbers beyond 32 bits.
int64_t OptionLargeInteger(std::string_view text, int64_t lo, int64_t hi, const std::string& argument,
                           Messages& messages);
std::string OptionFileName(std::string_view text, std::string_view ext, bool keepLastDot, const NameRules& rules);
