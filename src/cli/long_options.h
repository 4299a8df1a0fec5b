#pragma once
// Options beyond the classic set, GNU style: "--name", "--name=value" or
// "--name value". They are matched on the argument as typed, before the
// classic parser upper-cases and cuts it: case-sensitive, whole names only.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cli/messages.h"
#include "cli/settings.h"
#include "platform/name_rules.h"

enum class LongOptionId {
  Input,
  Output,
  Type,
  Colors,
  FirstEntry,
  Method,
  ErrorLimit,
  Shrink,
  Mirror,
  Flip,
  Brightness,
  Contrast,
  Gamma,
  GammaRed,
  GammaGreen,
  GammaBlue,
  Depth,
  HistogramNew,
  HistogramAdd,
  HistogramRead,
  Force,
  NoPreview,
  Preview,
  Quiet,
  InputFormat,
  OutputFormat,
  KeepGoing,
  NoBanner,
  Background,
  Jobs,
  Threads,
  MaxPixels,
  MergeHistograms,
  HistogramVersion,
  Help,
  Version
};
// Optional: the value only after "=" (alone the option means something of
// its own). Required: after "=" or as the next argument.
enum class LongOptionValue { None, Optional, Required };

struct LongOption {
  std::string_view Name;  // without the leading "--"
  LongOptionId Id;
  LongOptionValue Value;
  bool FirstOnly;                 // only as the program's first argument
  std::string_view UsageLines[2];  // either may be empty
};

// The table, in the order the usage text lists it.
std::span<const LongOption> LongOptions();

bool IsLongOption(std::string_view argument);
// Applies one "--" argument found at index position of the arguments; next
// is the argument after it (null at the end). True when the option took
// next as its value. An unknown name gets the unknown-option error, a bad
// value the range error, both with exit code 2.
bool ParseLongOption(const std::string& argument, const std::string* next, size_t position, Settings& settings,
                     Messages& messages, const NameRules& rules);
// One more input name (an --input value, or an argument after a bare "--").
void AddInputName(std::string_view name, Settings& settings, const NameRules& rules);
// What can only be settled once every argument was seen: the name and type
// of an output to standard output.
void FinishLongOptions(Settings& settings, const NameRules& rules);
// The input name that stands for standard input.
inline constexpr std::string_view StandardStreamName = "-";
// An argument after --merge-histograms: a histogram name (wildcards
// allowed, .KVT by default), -q, +o or --histogram-version.
void ParseMergeArgument(const std::string& argument, Settings& settings, Messages& messages,
                        const NameRules& rules);
