/*
 * Turns the program's arguments into a Settings record. ParseOptions walks them in order and
 * passes each one to the merge list, the plain input names, the long options or, upper-cased, an
 * OptionParser built for that argument alone. The parser chooses by the second character and
 * writes checked values straight into Settings, so a repeated option overwrites the value set
 * before. Numbers pass through ReadNumber or ReadReal and then a range check, file names through
 * OptionFileName. All of it relies on ErrorExit and ShowUsage not returning.
 */
#include "cli/options.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cli/long_options.h"
#include "cli/names.h"
#include "platform/files.h"
#include "platform/program_exit.h"

namespace {

// Reads one classic option. Position 1 is the sign, 2 the option letter, and 3 the start of what
// belongs to it. Letters are compared in upper case only, so the argument must be upper-cased
// beforehand.
class OptionParser {
 public:
  OptionParser(const std::string& argument, const std::string& written, Settings& settings, Messages& messages,
               const NameRules& rules)
      : Arg(argument), Written(written), Options(settings), Msg(messages), Rules(rules) {}

  void Parse();

 private:
  // The character at 1-based position pos, or 0 beyond the end.
  char At(size_t pos) const { return pos <= Arg.size() ? Arg[pos - 1] : '\0'; }
  // Past the end this is an empty view, so an option without its value, such as "-S", reaches the
  // number check as empty text and gets the range error.
  std::string_view From(size_t pos) const {
    return pos <= Arg.size() ? std::string_view(Arg).substr(pos - 1) : std::string_view();
  }

  int32_t Integer(std::string_view text, int32_t lo, int32_t hi) const;
  long double Real(std::string_view text) const;
  std::string FileName(std::string_view text, std::string_view ext, bool keepLastDot) const;
  // The DOS form of the file name from pos on, and beside it the form as
  // written, made the same way.
  void FileNames(size_t pos, std::string_view ext, bool keepLastDot, std::string& dosForm, std::string& written) const;
  void OutputFile();
  void ColorCount();
  void Gamma();
  void Histogram();

  // References, not copies: both strings must outlive the parser, which holds because ParseOptions
  // uses it within a single loop pass.
  const std::string& Arg;
  const std::string& Written;  // the argument before upper-casing, cut alike
  Settings& Options;
  Messages& Msg;
  const NameRules& Rules;
};

// Decimal, or "$" and hex digits, after leading blanks and an optional sign;
// nothing may follow. Empty when the text is no number or its magnitude
// passes limit.
std::optional<int64_t> ReadNumber(std::string_view text, int64_t positiveLimit, int64_t negativeLimit) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // The sign is taken off here and applied again at the end, so the limits are compared with the
  // magnitude.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  // Refuses empty text, a lone sign and a lone "$".
  if (i == text.size()) return std::nullopt;
  const int64_t limit = negative ? negativeLimit : positiveLimit;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else
      return std::nullopt;
    // For "$1F" the value goes from 1 to 1 * 16 + 15 = 31.
    value = value * base + digit;
    // Checking after each digit keeps value within limit, so the next step cannot overflow as long
    // as limit * 16 + 15 fits in 64 bits.
    if (value > limit) return std::nullopt;
  }
  return negative ? -value : value;
}

// Empty also when the number overflows 32 bits.
std::optional<int32_t> ReadInteger(std::string_view text) {
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  std::optional<int64_t> value = ReadNumber(text, int64_t{INT32_MAX}, -int64_t{INT32_MIN});
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// Digits with an optional fraction and exponent, after leading blanks and an
// optional sign; nothing may follow.
std::optional<long double> ReadReal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t start = i;
  // Moves the shared index past a run of digits and tells whether there was at least one.
  auto digits = [&]() {
    size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > first;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (!digits()) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A dot needs digits on both sides, so "5." fails here and ".5" already failed above.
    if (!digits()) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtold needs a terminated string, which a view does not promise. The checks above have
  // already kept out other forms it accepts, such as "inf", "nan" and hex.
  std::string number(text.substr(start));
  return std::strtold(number.c_str(), nullptr);
}

// The error quotes the whole argument as Arg holds it, so "-s200" is reported as "-S200".
int32_t OptionParser::Integer(std::string_view text, int32_t lo, int32_t hi) const {
  return OptionInteger(text, lo, hi, Arg, Msg);
}

long double OptionParser::Real(std::string_view text) const { return OptionGamma(text, Arg, Msg); }

std::string OptionParser::FileName(std::string_view text, std::string_view ext, bool keepLastDot) const {
  return OptionFileName(text, ext, keepLastDot, Rules);
}


void OptionParser::FileNames(size_t pos, std::string_view ext, bool keepLastDot, std::string& dosForm,
                             std::string& written) const {
  // Upper-casing keeps the length, so both texts split at the same places.
  std::string_view text = From(pos);
  // substr throws when asked to start beyond the end, so a missing name becomes an empty view
  // instead.
  std::string_view writtenText =
      pos <= Written.size() ? std::string_view(Written).substr(pos - 1) : std::string_view();
  std::string lowerExt(ext);
  // This shift is right only for the letters A to Z, so ext must be given in upper case without
  // digits: "TGA" becomes "tga".
  for (char& c : lowerExt) c = static_cast<char>(c - 'A' + 'a');
  dosForm = FileName(text, ext, keepLastDot);
  written = FileName(writtenText, lowerExt, keepLastDot);
}

// The type in brackets is optional. In "-O(16)OUT.TGA" close is 6, the place of the closing
// bracket, and the name starts at 7; without brackets it starts at 3.
void OptionParser::OutputFile() {
  size_t fileStart = 3;
  if (At(3) == '(') {
    size_t close;
    if (At(4) == 'G') {
      Options.GrayOutput = true;
      close = 5;
    } else if (At(4) == '8') {
      Options.PalettedOutput = true;
      close = 5;
    } else if (At(4) == '1' && At(5) == '6') {
      Options.OutputBits = 16;
      close = 6;
    } else if (At(4) == '2' && At(5) == '4') {
      Options.OutputBits = 24;
      close = 6;
    } else if (At(4) == '3' && At(5) == '2') {
      Options.OutputBits = 32;
      close = 6;
    } else {
      Msg.ErrorExit(ExitOptionError, "Unkown output file type (allowed: g/8/16/32/24)");
    }
    if (At(close) != ')') Msg.ErrorExit(ExitOptionError, "')' expected");
    fileStart = close + 1;
  }
  // The directory check must see the name as given, before FileName can add an extension to it.
  Options.OutputSpec = FileName(OutputIntoDirectory(From(fileStart)), "GIF", false);
  std::string_view written =
      fileStart <= Written.size() ? std::string_view(Written).substr(fileStart - 1) : std::string_view();
  Options.OutputSpecWritten = FileName(OutputIntoDirectory(written), "gif", false);
  Options.OutputTypeFromExtension = fileStart == 3;
  if (fileStart == 3) Options.TypeGiven = false;  // the extension chooses again
}

// Takes either a count or "first,count". In "-C17,240" the comma has index 4, so the two
// characters from index 2 give the first entry 17 and the rest gives 240.
void OptionParser::ColorCount() {
  size_t comma = Arg.find(',');
  if (comma == std::string::npos) {
    Options.MaxColors = static_cast<uint16_t>(Integer(From(3), 1, 256));
    return;
  }
  // The first entry takes effect even when the count after it is refused.
  Options.FirstEntry = static_cast<uint16_t>(Integer(std::string_view(Arg).substr(2, comma - 2), 1, 256));
  Options.MaxColors = static_cast<uint16_t>(Integer(std::string_view(Arg).substr(comma + 1), 1, 256));
}

// Channel letters may precede the number: "-CGRB1.5" sets red and blue to 1.5 and leaves green
// alone, while "-CG2.2" names no channel and sets all three.
void OptionParser::Gamma() {
  bool selected[3] = {false, false, false};
  bool any = false;
  size_t pos = 4;
  for (;; ++pos) {
    char c = At(pos);
    int channel = c == 'R' ? 0 : c == 'G' ? 1 : c == 'B' ? 2 : -1;
    if (channel < 0) break;
    selected[channel] = any = true;
  }
  // The number is checked before any channel is written.
  long double value = Real(From(pos));
  for (int channel = 0; channel < 3; ++channel)
    if (selected[channel] || !any) Options.Gamma[channel] = value;
}

void OptionParser::Histogram() {
  // Sign, H and mode letter make three characters; at least one more is needed for the name.
  if (Arg.size() < 4) Msg.ShowUsage();
  switch (At(3)) {
    case 'R':
      FileNames(4, "KVT", true, Options.HistogramReadFile, Options.HistogramReadFileWritten);
      break;
    case 'N':
      FileNames(4, "KVT", true, Options.HistogramWriteFile, Options.HistogramWriteFileWritten);
      Options.HistogramNew = true;
      break;
    case 'A':
      FileNames(4, "KVT", true, Options.HistogramWriteFile, Options.HistogramWriteFileWritten);
      break;
    default:
      Msg.ShowUsage();
  }
}

// Dispatches on the option letter. Options stored as plus take their value from the sign, while
// for most others either sign does the same.
void OptionParser::Parse() {
  // An empty argument (possible on this host) is refused like any other
  // argument without a sign.
  if (At(1) != '+' && At(1) != '-')
    Msg.ErrorExit(ExitOptionError, "Options must begin with \"+\" or \"-\": \"" + Arg + "\"");
  if (Arg.size() == 1) Msg.ErrorExit(ExitOptionError, "Nihil option");
  bool plus = At(1) == '+';
  switch (At(2)) {
    case '?':
      Msg.ShowUsage();
    case 'H':
      Histogram();
      break;
    case 'I':
      FileNames(3, "TGA", true, Options.InputSpec, Options.InputSpecWritten);
      Options.MoreInputs.clear();  // -i names the whole list
      Options.MoreInputsWritten.clear();
      break;
    case 'O':
      // The bare letter is the overwrite switch; with more text after it the same letter names the
      // output.
      if (Arg.size() == 2)
        Options.Overwrite = plus;
      else
        OutputFile();
      break;
    case 'D':
      Options.DisplayWanted = plus;
      // DisplayWanted starts out true, so without this flag an explicit +D could not be told from
      // the default.
      Options.DisplayGiven = true;
      break;
    case 'Q':
      Options.Quiet = true;
      break;
    case 'S':
      Options.ShrinkFactor = static_cast<uint16_t>(Integer(From(3), 1, 100));
      break;
    case 'M':
      Options.Mirror = plus;
      break;
    case 'F':
      Options.Flip = plus;
      break;
    case 'C':
      // B, C and G are tried first; anything else after the C must be a colour count. "-CB-20"
      // hands "-20" to the number check and sets the brightness to -20.
      if (At(3) == 'B')
        Options.Brightness = static_cast<int16_t>(Integer(From(4), -100, 100));
      else if (At(3) == 'C')
        Options.Contrast = static_cast<int16_t>(Integer(From(4), -100, 100));
      else if (At(3) == 'G')
        Gamma();
      else
        ColorCount();
      break;
    case 'V':
      // With a minus sign the rest of the argument is not looked at.
      if (!plus)
        Options.DepthReduction = DepthNone;
      else if (At(3) == 'D')
        Options.DepthReduction = DepthDither;
      else if (At(3) == 'C')
        Options.DepthReduction = DepthCutOff;
      else
        Msg.ErrorExit(ExitOptionError, "\"d\" or \"q\" expected: " + Arg);
      break;
    case 'P':
      if (At(3) == 'D')
        Options.AssignMethod = AssignDither;
      else if (At(3) == 'L')
        Options.AssignMethod = AssignLightDither;
      else if (At(3) == 'N')
        Options.AssignMethod = AssignNearest;
      break;
    case 'E':
      Options.ErrorLimit = static_cast<uint16_t>(Integer(From(3), 1, 256));
      break;
    default:
      Msg.ErrorExit(ExitOptionError, "Unknown option \"" + Arg + "\"");
  }
}

}  // namespace

// Overflowing text such as "1E9999" reads as infinity and fails the upper bound, so it needs no
// check of its own.
long double OptionGamma(std::string_view text, const std::string& argument, Messages& messages) {
  std::optional<long double> value = ReadReal(text);
  if (!value || !(*value >= 0.01L && *value <= 10.0L))
    messages.ErrorExit(ExitOptionError, "Parameter out of range (0.01-10.0): '" + argument + "'");
  return *value;
}

// An output that ends in a separator or names an existing directory means
// "into that directory": every picture keeps its own name there.
std::string OutputIntoDirectory(std::string_view text) {
  // Works on a copy with backslashes: "OUT/" gives "OUT\*", and so does "OUT" when that directory
  // exists. Any other text, empty included, comes back unchanged, slashes and all.
  std::string name(text);
  for (char& c : name)
    if (c == '/') c = '\\';
  if (!name.empty() && name.back() == '\\') return name + "*";
  if (!name.empty() && DirectoryExists(name)) return name + "\\*";
  return std::string(text);
}

int32_t OptionInteger(std::string_view text, int32_t lo, int32_t hi, const std::string& argument,
                      Messages& messages) {
  std::optional<int32_t> value = ReadInteger(text);
  // The empty case must be tested first, and ErrorExit must not return, because the value is read
  // without a further check.
  if (!value || *value < lo || *value > hi)
    messages.ErrorExit(ExitOptionError,
                       "Parameter out of range (" + NumberText(lo) + "-" + NumberText(hi) + "): '" + argument + "'");
  return *value;
}

// The cap of hi + 1 stops reading just past the range, so hi must be below the 64-bit maximum, and
// a lo under -(hi + 1) could not be reached.
int64_t OptionLargeInteger(std::string_view text, int64_t lo, int64_t hi, const std::string& argument,
                           Messages& messages) {
  // Past hi, and so past 32 bits, is out of range all the same.
  std::optional<int64_t> value = ReadNumber(text, hi + 1, hi + 1);
  if (!value || *value < lo || *value > hi)
    messages.ErrorExit(ExitOptionError,
                       "Parameter out of range (" + std::to_string(lo) + "-" + std::to_string(hi) + "): '" + argument + "'");
  return *value;
}

std::string OptionFileName(std::string_view text, std::string_view ext, bool keepLastDot, const NameRules& rules) {
  std::string name(text);
  // Unix paths on the command line; the name helpers know only backslashes.
  for (char& c : name)
    if (c == '/') c = '\\';
  if (keepLastDot) name = KeepLastDot(name, rules);
  name = DefaultExtension(name, ext, rules);
  // The cut comes last because an added extension can push the name past the limit.
  if (name.size() > rules.PathLength) name.resize(rules.PathLength);
  return name;
}

void ParseOptions(const std::vector<std::string>& args, Settings& settings, Messages& messages,
                  const NameRules& rules) {
  // Once set, this stays set: every later argument goes to ParseMergeArgument, even "--" or one
  // that starts with a sign.
  bool merging = false;
  bool namesOnly = false;  // after a bare "--" every argument is an input name
  for (size_t i = 0; i < args.size(); ++i) {
    // Long options are matched as typed: case-sensitive, before upper-casing.
    std::string raw = args[i];
    if (raw.size() > rules.PathLength) raw.resize(rules.PathLength);
    if (merging) {
      ParseMergeArgument(raw, settings, messages, rules);
      continue;
    }
    if (namesOnly) {
      AddInputName(raw, settings, rules);
      continue;
    }
    if (raw == "--") {
      namesOnly = true;
      continue;
    }
    // What is not a long option goes to the classic parser, which refuses a bare file name for its
    // missing sign.
    if (IsLongOption(raw)) {
      // A value after a blank belongs to the long option before it.
      const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
      if (ParseLongOption(raw, next, i, settings, messages, rules)) ++i;
      merging = !settings.MergeHistogramsFile.empty();
      continue;
    }
    std::string argument = UpperCase(args[i], rules);
    std::string written = args[i];
    if (argument.size() > rules.PathLength) argument.resize(rules.PathLength);
    // Both forms must have the same length, since the parser uses one position for the two.
    if (written.size() > argument.size()) written.resize(argument.size());
    OptionParser(argument, written, settings, messages, rules).Parse();
  }
  // Runs once after the last argument, when all options are known, and also when there were none.
  FinishLongOptions(settings, rules);
}
