#pragma once
// Options beyond the classic set, GNU style: "--name" or "--name=value".
// They are matched on the argument as typed, before the classic parser
// upper-cases and cuts it: case-sensitive, whole names only.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cli/messages.h"
#include "cli/settings.h"
#include "platform/name_rules.h"

enum class LongOptionId { Jobs, Threads, MaxPixels, MergeHistograms, HistogramVersion, Help, Version };
enum class LongOptionValue { None, Optional, Required };

struct LongOption {
  std::string_view Name;  // without the leading "--"
  LongOptionId Id;
  LongOptionValue Value;
  bool FirstOnly;                 // only as the program's first argument
  std::string_view UsageLines[2];  // the second may be empty
};

// The table, in the order the usage text lists it.
std::span<const LongOption> LongOptions();

bool IsLongOption(std::string_view argument);
// Applies one "--" argument found at index position of the arguments.
// An unknown name gets the unknown-option error, a bad value the range
// error, both with exit code 2.
void ParseLongOption(const std::string& argument, size_t position, Settings& settings, Messages& messages,
                     const NameRules& rules);
// An argument after --merge-histograms: a histogram name (wildcards
// allowed, .KVT by default), -q, +o or --histogram-version.
void ParseMergeArgument(const std::string& argument, Settings& settings, Messages& messages,
                        const NameRules& rules);
