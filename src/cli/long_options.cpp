/*
 * Turns "--" arguments into changes to a Settings object, using one table that also supplies the
 * usage lines shown by Messages. ParseLongOption splits an argument at its first "=", looks the
 * name up in the table, fetches the value if the entry takes one, and then switches on the entry's
 * Id. Arguments that follow a merge request go through ParseMergeArgument instead, which hands
 * only the histogram version back to ParseLongOption. FinishLongOptions belongs after the last
 * argument, because the output name and its format may come in either order. Bad input leaves by
 * an exception from Messages, so code after such a call can rely on the value.
 */
#include "cli/long_options.h"

#include <algorithm>

#include "cli/names.h"
#include "cli/options.h"
#include "platform/processors.h"
#include "platform/program_exit.h"

namespace {

// Has to stay within uint16_t, the type Settings.Jobs is cast to. The usage line in the table
// repeats the number.
constexpr int MaxJobs = 1024;
using enum LongOptionId;
// Short names for the Value column, so that a table row fits on a line.
constexpr LongOptionValue NoValue = LongOptionValue::None;
constexpr LongOptionValue Takes = LongOptionValue::Required;
constexpr int MaxThreads = 256;
constexpr int LatestHistogramVersion = 2;

// Columns are name, Id, kind of value, FirstOnly and the two usage lines. Ranges in the usage
// lines are plain text: a limit changed in ParseLongOption has to be changed here too. Row order
// matters only for the usage text, as the lookup goes by name.
constexpr LongOption Table[] = {
    {"input", Input, Takes, false,
     {"    --input <file>  Add an input to the list (wildcards; \"-\": standard input)",
      "    --          Every argument after it is an input name"}},
    {"input-format", InputFormat, Takes, false,
     {"    --input-format <ext>  Format of standard input (needed for TGA/DIS)", ""}},
    {"output", Output, Takes, false,
     {"    --output <file>  Name output file, as -o (\"-\": standard output)", ""}},
    {"output-format", OutputFormat, Takes, false,
     {"    --output-format <ext>  Format of standard output (GIF default)", ""}},
    {"type", Type, Takes, false, {"    --type g|8|16|24|32  Output type, as -o(<type>)", ""}},
    {"colors", Colors, Takes, false, {"    --colors <n>  Maximum number of output colors (1-256)", ""}},
    {"first-entry", FirstEntry, Takes, false, {"    --first-entry <n>  First palette entry to use (1-256)", ""}},
    {"method", Method, Takes, false, {"    --method dither|light|nearest  Palette assignment", ""}},
    {"error-limit", ErrorLimit, Takes, false, {"    --error-limit <max>  Dithering error limitation (1-256)", ""}},
    {"shrink", Shrink, Takes, false, {"    --shrink <factor>  Shrink picture by <factor> times (1-100)", ""}},
    {"mirror", Mirror, NoValue, false, {"    --mirror    Mirror picture (+m)", ""}},
    {"flip", Flip, NoValue, false, {"    --flip      Flip picture (+f)", ""}},
    {"brightness", Brightness, Takes, false, {"    --brightness <n>  Brightness in % (-100..100)", ""}},
    {"contrast", Contrast, Takes, false, {"    --contrast <n>  Contrast in % (-100..100)", ""}},
    {"gamma", Gamma, Takes, false, {"    --gamma <gamma>  Gamma correction (0.01-10.0)", ""}},
    {"gamma-red", GammaRed, Takes, false, {"    --gamma-red <gamma>  Gamma correction of red only", ""}},
    {"gamma-green", GammaGreen, Takes, false, {"    --gamma-green <gamma>  Gamma correction of green only", ""}},
    {"gamma-blue", GammaBlue, Takes, false, {"    --gamma-blue <gamma>  Gamma correction of blue only", ""}},
    {"depth", Depth, Takes, false, {"    --depth dither|cut|none  Reduction 16M->256K colors (+vd +vc -v)", ""}},
    {"histogram-new", HistogramNew, Takes, false, {"    --histogram-new <file>  Save histogram into a new file (-hn)", ""}},
    {"histogram-add", HistogramAdd, Takes, false, {"    --histogram-add <file>  Add histogram to file (-ha)", ""}},
    {"histogram-read", HistogramRead, Takes, false, {"    --histogram-read <file>  Read histogram (-hr)", ""}},
    {"force", Force, NoValue, false, {"    --force     Overwrite output file if it exists (+o)", ""}},
    {"no-preview", NoPreview, NoValue, false, {"    --no-preview  Display no picture (-d; for scripts)", ""}},
    {"preview", Preview, NoValue, false, {"    --preview   Display picture if up to 320x200 (+d)", ""}},
    {"quiet", Quiet, NoValue, false, {"    --quiet     Quiet operation (-q)", ""}},
    {"no-banner", NoBanner, NoValue, false, {"    --no-banner  Leave the banner out; every message stays", ""}},
    {"keep-going", KeepGoing, NoValue, false,
     {"    --keep-going  Skip a picture that cannot be read and go on (exit code 4)", ""}},
    {"background", Background, Takes, false,
     {"    --background=#RRGGBB  Put pixels with alpha over this color first", ""}},
    {"jobs", Jobs, LongOptionValue::Optional, false,
     {"    --jobs[=N]  Convert N pictures at once (1-1024; alone: all processors)", ""}},
    {"threads", Threads, Takes, false,
     {"    --threads=N  Use N threads for one picture (1-256; default: the",
      "                processors, shared among the --jobs)"}},
    {"max-pixels", MaxPixels, Takes, false,
     {"    --max-pixels=N  Convert pictures of up to N pixels (1-4294836225;",
      "                default 268435456 = 16384 x 16384)"}},
    {"merge-histograms", MergeHistograms, Takes, true,
     {"    --merge-histograms=<file> <file>...  Add up histograms into <file> (.KVT)",
      "                Only as first option; -q, +o and --histogram-version may follow"}},
    {"histogram-version", HistogramVersion, Takes, false,
     {"    --histogram-version=N  Count and save histograms of version N (1-2)",
      "                2: exact counts up to 2^44 pixels, no limit of colors"}},
    {"help", Help, NoValue, false,
     {"    --help      Display this help on standard output (exit code 0)", ""}},
    {"version", Version, NoValue, false, {"    --version   Display the version", ""}},
};

// Does not return: ErrorExit throws. OneOf and FormatName rely on this to go on only with a good
// value.
[[noreturn]] void Unknown(const std::string& argument, Messages& messages) {
  messages.ErrorExit(ExitOptionError, "Unknown option \"" + argument + "\"");
}

// Changes a-z only, whatever the name rules say, because it serves type and format words and not
// file names.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// One of the words a value may be; its index, else the unknown-option error.
size_t OneOf(std::string_view value, std::initializer_list<std::string_view> words, const std::string& quoted,
             Messages& messages) {
  // The index is used directly in an array at the call, so the words and that array must be in the
  // same order. The comparison is exact: "dither" gives 0, but "Dither" is an error.
  size_t index = 0;
  for (std::string_view word : words) {
    if (word == value) return index;
    ++index;
  }
  Unknown(quoted, messages);
}

// #RRGGBB (the "#" may be left out).
void ReadBackground(std::string_view value, Settings& settings, const std::string& quoted, Messages& messages) {
  // Both "#FF8000" and "FF8000" leave the same six digits to check.
  if (value.starts_with('#')) value.remove_prefix(1);
  // std::stoi alone would accept a sign or a leading blank and throw its own exception on other
  // text, so each character is checked first. An empty value fails on its length.
  bool ok = value.size() == 6 && std::all_of(value.begin(), value.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  if (!ok) messages.ErrorExit(ExitOptionError, "Parameter out of range (#000000-#FFFFFF): '" + quoted + "'");
  // Two digits for each channel: "FF8000" gives 255, 128 and 0 in Background[0] to [2].
  for (int c = 0; c < 3; ++c)
    settings.Background[c] = static_cast<uint8_t>(std::stoi(std::string(value.substr(2 * c, 2)), nullptr, 16));
  // A separate flag, since 0, 0, 0 is a valid color and cannot stand for "not given".
  settings.HasBackground = true;
}

// A picture format named by its extension: letters and digits, at most 3.
std::string FormatName(std::string_view value, const std::string& quoted, Messages& messages) {
  // One leading dot is dropped, so ".png" and "png" both give "PNG", while "jpeg" has four
  // characters and is refused.
  if (value.starts_with('.')) value.remove_prefix(1);
  bool ok = !value.empty() && value.size() <= 3 && std::all_of(value.begin(), value.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            });
  if (!ok) Unknown(quoted, messages);
  return UpperAscii(value);
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const LongOption> LongOptions() { return Table; }

// A bare "--" passes as well. The caller has to handle it before ParseLongOption, where its empty
// name matches no entry and ends in the unknown-option error.
bool IsLongOption(std::string_view argument) { return argument.starts_with("--"); }

// Keeps each name in two forms, one upper-cased and one as typed, each with the default extension
// in matching case.
void AddInputName(std::string_view name, Settings& settings, const NameRules& rules) {
  std::string dosForm, written;
  // "-" is tested first so that it is stored bare and gets no default extension.
  if (name == StandardStreamName) {
    dosForm = written = std::string(StandardStreamName);
  } else {
    dosForm = OptionFileName(UpperCase(name, rules), "TGA", true, rules);
    written = OptionFileName(name, "tga", true, rules);
  }
  // An empty InputSpec means no input has been named yet. The first name goes there and later ones
  // to MoreInputs. Both forms are stored together, so an index means the same input in MoreInputs
  // and MoreInputsWritten.
  if (settings.InputSpec.empty()) {
    settings.InputSpec = dosForm;
    settings.InputSpecWritten = written;
  } else {
    settings.MoreInputs.push_back(dosForm);
    settings.MoreInputsWritten.push_back(written);
  }
}

// Call it after all arguments are parsed: with "--output - --output-format png" the format is not
// yet known when the output is seen.
void FinishLongOptions(Settings& settings, const NameRules&) {
  if (settings.OutputSpec != StandardStreamName) return;
  // The format of standard output is named apart, and its name takes that
  // extension so that everything that goes by the extension follows it.
  std::string format = settings.OutputFormat.empty() ? "GIF" : settings.OutputFormat;
  // The flag keeps what OutputSpec loses on the next line, where "-" becomes for example "-.PNG".
  // As OutputSpec then differs from "-", a second call changes nothing.
  settings.OutputToStandardOutput = true;
  settings.OutputSpec = std::string(StandardStreamName) + "." + format;
  settings.OutputSpecWritten = std::string(StandardStreamName);
}

bool ParseLongOption(const std::string& raw, const std::string* next, size_t position, Settings& settings,
                     Messages& messages, const NameRules& rules) {
  // The argument must have at least two characters, which IsLongOption ensures; substr would throw
  // on a shorter one.
  std::string_view body = std::string_view(raw).substr(2);
  // Only the first "=" splits, so "--input=a=b.tga" has the value "a=b.tga". Without one, the name
  // is the whole rest.
  size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  bool hasValue = equals != std::string_view::npos;
  // hasValue is kept apart from value because "--jobs=" and "--jobs" both have an empty value but
  // mean different things.
  std::string_view value = hasValue ? body.substr(equals + 1) : std::string_view();

  const LongOption* option = nullptr;
  for (const LongOption& entry : Table)
    if (entry.Name == name) option = &entry;
  // A value given to an option that takes none, as in "--mirror=1", is reported as an unknown
  // option.
  if (!option || (hasValue && option->Value == LongOptionValue::None)) Unknown(raw, messages);
  if (option->FirstOnly && position != 0)
    messages.ErrorExit(ExitOptionError, "--" + std::string(option->Name) + " must be the first option");

  // The text errors quote: the option and its value as they were typed.
  std::string argument = raw;
  bool tookNext = false;
  // The next argument is taken whatever it starts with, which is what lets "--brightness -20" and
  // "--input -" work. At the end of the arguments value stays empty, and the case below has to
  // deal with that.
  if (option->Value == LongOptionValue::Required && !hasValue && next) {
    value = *next;
    hasValue = tookNext = true;
    argument = raw + " " + *next;
  }
  // The casts at the calls lose nothing as long as the bounds passed here fit the target field.
  auto integer = [&](int32_t lo, int32_t hi) { return OptionInteger(value, lo, hi, argument, messages); };
  // A name option without its name shows the usage, as -hn alone does.
  auto needName = [&]() {
    if (!hasValue || value.empty()) messages.ShowUsage();
  };

  // Each case only stores into settings or leaves by an exception; nothing is opened or converted
  // here.
  switch (option->Id) {
    case Input:
      needName();
      AddInputName(value, settings, rules);
      break;
    case Output:
      needName();
      // A type named on its own (--type, -o(<type>)) holds, whichever of
      // it and this option came first.
      settings.TypeGiven = settings.TypeGiven || (!settings.OutputTypeFromExtension && !settings.OutputSpec.empty());
      // "-" is stored bare because FinishLongOptions compares OutputSpec with exactly that text.
      if (value == StandardStreamName) {
        settings.OutputSpec = settings.OutputSpecWritten = std::string(StandardStreamName);
      } else {
        settings.OutputSpec = OptionFileName(OutputIntoDirectory(UpperCase(value, rules)), "GIF", false, rules);
        settings.OutputSpecWritten = OptionFileName(OutputIntoDirectory(value), "gif", false, rules);
      }
      // After "--type 24 --output a.gif" TypeGiven is true, so the extension does not choose the
      // type. After two plain --output options it is still false, because the first one set
      // OutputTypeFromExtension to true.
      settings.OutputTypeFromExtension = !settings.TypeGiven;
      break;
    case Type: {
      // Upper-cased so that "g" and "G" are the same; the digits are unaffected.
      const std::string type = UpperAscii(value);
      if (type == "G")
        settings.GrayOutput = true;
      else if (type == "8")
        settings.PalettedOutput = true;
      else if (type == "16" || type == "24" || type == "32")
        settings.OutputBits = static_cast<uint8_t>(std::stoi(type));
      else
        messages.ErrorExit(ExitOptionError, "Unkown output file type (allowed: g/8/16/32/24)");
      // TypeGiven protects the type from a later --output, and the next line takes it back from an
      // earlier one.
      settings.TypeGiven = true;
      settings.OutputTypeFromExtension = false;
      break;
    }
    case Colors:
      // 256 is allowed and would not fit in a byte, hence the 16-bit field.
      settings.MaxColors = static_cast<uint16_t>(integer(1, 256));
      break;
    case FirstEntry:
      settings.FirstEntry = static_cast<uint16_t>(integer(1, 256));
      break;
    case Method: {
      // In the order of the words below: "light" has index 1 and picks AssignLightDither.
      constexpr AssignMethodKind methods[] = {AssignDither, AssignLightDither, AssignNearest};
      settings.AssignMethod = methods[OneOf(value, {"dither", "light", "nearest"}, argument, messages)];
      break;
    }
    case ErrorLimit:
      settings.ErrorLimit = static_cast<uint16_t>(integer(1, 256));
      break;
    case Shrink:
      settings.ShrinkFactor = static_cast<uint16_t>(integer(1, 100));
      break;
    case Mirror:
      settings.Mirror = true;
      break;
    case Flip:
      settings.Flip = true;
      break;
    case Brightness:
      settings.Brightness = static_cast<int16_t>(integer(-100, 100));
      break;
    case Contrast:
      settings.Contrast = static_cast<int16_t>(integer(-100, 100));
      break;
    case Gamma:
    case GammaRed:
    case GammaGreen:
    case GammaBlue: {
      long double gamma = OptionGamma(value, argument, messages);
      // --gamma sets all three channels. The others pick one by their distance from GammaRed, so
      // GammaGreen gives 1 and GammaBlue gives 2. This needs the three to stay next to each other,
      // in this order, in LongOptionId.
      for (int channel = 0; channel < 3; ++channel)
        if (option->Id == Gamma || static_cast<int>(option->Id) - static_cast<int>(GammaRed) == channel)
          settings.Gamma[channel] = gamma;
      break;
    }
    case Depth: {
      // In the order of the words below: "cut" has index 1 and picks DepthCutOff.
      constexpr DepthReductionKind kinds[] = {DepthDither, DepthCutOff, DepthNone};
      settings.DepthReduction = kinds[OneOf(value, {"dither", "cut", "none"}, argument, messages)];
      break;
    }
    case HistogramNew:
    case HistogramAdd:
    case HistogramRead: {
      needName();
      // New and add share one write file, so the later name replaces the earlier one. The
      // references let the same two assignments serve reading and writing.
      std::string& file = option->Id == HistogramRead ? settings.HistogramReadFile : settings.HistogramWriteFile;
      std::string& written =
          option->Id == HistogramRead ? settings.HistogramReadFileWritten : settings.HistogramWriteFileWritten;
      file = OptionFileName(UpperCase(value, rules), "KVT", true, rules);
      written = OptionFileName(value, "kvt", true, rules);
      if (option->Id == HistogramNew) settings.HistogramNew = true;
      break;
    }
    case Force:
      settings.Overwrite = true;
      break;
    case NoPreview:
    case Preview:
      // The later of the two options wins. DisplayGiven records that the choice was made on the
      // command line.
      settings.DisplayWanted = option->Id == Preview;
      settings.DisplayGiven = true;
      break;
    case Quiet:
      settings.Quiet = true;
      break;
    case InputFormat:
      settings.InputFormat = FormatName(value, argument, messages);
      break;
    case OutputFormat:
      settings.OutputFormat = FormatName(value, argument, messages);
      break;
    case KeepGoing:
      settings.KeepGoing = true;
      break;
    case NoBanner:
      settings.NoBanner = true;
      break;
    case Background:
      ReadBackground(value, settings, argument, messages);
      break;
    case Jobs:
      // A number counts only after "=": in "--jobs 4" the 4 is left as the next argument. Used
      // alone, the processor count is clamped, so 0 becomes 1 and 2000 becomes 1024, which fits
      // the cast.
      settings.Jobs = static_cast<uint16_t>(hasValue ? integer(1, MaxJobs) : std::clamp(ProcessorsAvailable(), 1, MaxJobs));
      break;
    case Threads:
      settings.Threads = static_cast<uint16_t>(integer(1, MaxThreads));
      break;
    case MaxPixels:
      // The documented maximum of 4294836225 is beyond int32_t, which ends at 2147483647, so
      // integer() cannot be used here. It still fits uint32_t.
      settings.MaxPixels = static_cast<uint32_t>(OptionLargeInteger(value, 1, LargestMaxPixels, argument, messages));
      break;
    case MergeHistograms:
      // Like -hn without a name: nothing to name the sum by, so the usage.
      if (value.empty()) messages.ShowUsage();
      // Stores only the file for the sum; the histograms to add arrive through ParseMergeArgument.
      settings.MergeHistogramsFile = OptionFileName(UpperCase(value, rules), "KVT", true, rules);
      settings.MergeHistogramsFileWritten = OptionFileName(value, "kvt", true, rules);
      break;
    case HistogramVersion:
      settings.HistogramVersion = static_cast<int>(integer(1, LatestHistogramVersion));
      break;
    case Help:
      // ShowHelp and ShowVersion throw, so neither case needs a break.
      messages.ShowHelp();
    case Version:
      messages.ShowVersion();
  }
  // When this is true the caller has to skip the next argument, or it would be read a second time.
  return tookNext;
}

void ParseMergeArgument(const std::string& argument, Settings& settings, Messages& messages,
                        const NameRules& rules) {
  // Upper-cased so that "-q" and "-Q" match alike; the typed form is still needed for the written
  // name and for long options.
  std::string upper = UpperCase(argument, rules);
  // Whatever does not start with "-" or "+" is a histogram name, an empty argument included. Both
  // lists grow together, so their indexes match.
  if (upper.empty() || (upper[0] != '-' && upper[0] != '+')) {
    settings.MergeInputs.push_back(OptionFileName(upper, "KVT", true, rules));
    settings.MergeInputsWritten.push_back(OptionFileName(argument, "kvt", true, rules));
    return;
  }
  if (upper == "-Q" || upper == "+Q") {
    settings.Quiet = true;
  } else if (upper == "-O" || upper == "+O") {
    // "+o" turns overwriting on and "-o" turns it off; for quiet, either sign turns it on.
    settings.Overwrite = upper[0] == '+';
  } else if (argument.substr(0, argument.find('=')) == "--histogram-version") {
    // Passing no next argument means the version has to be attached, as in
    // "--histogram-version=2". The position only matters for options that must come first, and
    // this one need not.
    ParseLongOption(argument, nullptr, 1, settings, messages, rules);
  } else {
    const std::string& quoted = IsLongOption(argument) ? argument : upper;
    messages.ErrorExit(ExitOptionError,
                       "Only -q, +o and --histogram-version go with --merge-histograms: \"" + quoted + "\"");
  }
}
