#include "cli/long_options.h"

#include <algorithm>

#include "cli/names.h"
#include "cli/options.h"
#include "platform/processors.h"
#include "platform/program_exit.h"

namespace {

constexpr int MaxJobs = 1024;
constexpr int MaxThreads = 256;
constexpr int LatestHistogramVersion = 2;

constexpr LongOption Table[] = {
    {"jobs", LongOptionId::Jobs, LongOptionValue::Optional, false,
     {"    --jobs[=N]  Convert N pictures at once (1-1024; alone: all processors)", ""}},
    {"threads", LongOptionId::Threads, LongOptionValue::Required, false,
     {"    --threads=N  Use N threads for one picture (1-256; default: the",
      "                processors, shared among the --jobs)"}},
    {"max-pixels", LongOptionId::MaxPixels, LongOptionValue::Required, false,
     {"    --max-pixels=N  Convert pictures of up to N pixels (1-4294836225;",
      "                default 268435456 = 16384 x 16384)"}},
    {"merge-histograms", LongOptionId::MergeHistograms, LongOptionValue::Required, true,
     {"    --merge-histograms=<file> <file>...  Add up histograms into <file> (.KVT)",
      "                Only as first option; -q, +o and --histogram-version may follow"}},
    {"histogram-version", LongOptionId::HistogramVersion, LongOptionValue::Required, false,
     {"    --histogram-version=N  Count and save histograms of version N (1-2)",
      "                2: exact counts up to 2^44 pixels, no limit of colors"}},
    {"help", LongOptionId::Help, LongOptionValue::None, false,
     {"    --help      Display this help on standard output (exit code 0)", ""}},
    {"version", LongOptionId::Version, LongOptionValue::None, false, {"    --version   Display the version", ""}},
};

[[noreturn]] void Unknown(const std::string& argument, Messages& messages) {
  messages.ErrorExit(ExitOptionError, "Unknown option \"" + argument + "\"");
}

}  // namespace

std::span<const LongOption> LongOptions() { return Table; }

bool IsLongOption(std::string_view argument) { return argument.starts_with("--"); }

void ParseLongOption(const std::string& argument, size_t position, Settings& settings, Messages& messages,
                     const NameRules& rules) {
  std::string_view body = std::string_view(argument).substr(2);
  size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  bool hasValue = equals != std::string_view::npos;
  std::string_view value = hasValue ? body.substr(equals + 1) : std::string_view();

  const LongOption* option = nullptr;
  for (const LongOption& entry : Table)
    if (entry.Name == name) option = &entry;
  if (!option || (hasValue && option->Value == LongOptionValue::None)) Unknown(argument, messages);
  if (option->FirstOnly && position != 0)
    messages.ErrorExit(ExitOptionError, "--" + std::string(option->Name) + " must be the first option");

  switch (option->Id) {
    case LongOptionId::Jobs:
      settings.Jobs = static_cast<uint16_t>(hasValue ? OptionInteger(value, 1, MaxJobs, argument, messages)
                                                     : std::clamp(ProcessorsAvailable(), 1, MaxJobs));
      break;
    case LongOptionId::Threads:
      settings.Threads = static_cast<uint16_t>(OptionInteger(value, 1, MaxThreads, argument, messages));
      break;
    case LongOptionId::MaxPixels:
      settings.MaxPixels = static_cast<uint32_t>(OptionLargeInteger(value, 1, LargestMaxPixels, argument, messages));
      break;
    case LongOptionId::MergeHistograms:
      // Like -hn without a name: nothing to name the sum by, so the usage.
      if (value.empty()) messages.ShowUsage();
      settings.MergeHistogramsFile = OptionFileName(UpperCase(value, rules), "KVT", true, rules);
      settings.MergeHistogramsFileWritten = OptionFileName(value, "kvt", true, rules);
      break;
    case LongOptionId::HistogramVersion:
      settings.HistogramVersion = OptionInteger(value, 1, LatestHistogramVersion, argument, messages);
      break;
    case LongOptionId::Help:
      messages.ShowHelp();
    case LongOptionId::Version:
      messages.ShowVersion();
  }
}

void ParseMergeArgument(const std::string& argument, Settings& settings, Messages& messages,
                        const NameRules& rules) {
  std::string upper = UpperCase(argument, rules);
  if (upper.empty() || (upper[0] != '-' && upper[0] != '+')) {
    settings.MergeInputs.push_back(OptionFileName(upper, "KVT", true, rules));
    settings.MergeInputsWritten.push_back(OptionFileName(argument, "kvt", true, rules));
    return;
  }
  if (upper == "-Q" || upper == "+Q") {
    settings.Quiet = true;
  } else if (upper == "-O" || upper == "+O") {
    settings.Overwrite = upper[0] == '+';
  } else if (argument.substr(0, argument.find('=')) == "--histogram-version") {
    ParseLongOption(argument, 1, settings, messages, rules);
  } else {
    const std::string& quoted = IsLongOption(argument) ? argument : upper;
    messages.ErrorExit(ExitOptionError,
                       "Only -q, +o and --histogram-version go with --merge-histograms: \"" + quoted + "\"");
  }
}
