/*
 * Writes the program's texts to the console and ends the program by throwing ProgramExit with an
 * exit code. Ordinary messages run from PrintMessage through CompleteLine, which brings up the
 * banner before the first text. The banner is printed by PrintMessage again, and BannerShown stops
 * that circle. Quiet suppresses messages, usage and error texts but not the exit codes, while help
 * and version are written regardless.
 */
#include "cli/messages.h"

#include <string>

#include "cli/long_options.h"
#include "platform/program_exit.h"

namespace {

// Empty entries print as blank lines. ShowVersion has its own copy of the version number, so the
// two have to be changed together.
constexpr std::string_view BannerLines[] = {
    "Huevat - Color Reduction/Promotion/Manipulation",
    "Version 1.33, provided as is, without any warranty",
    "GIF coding based on public LZW routines",
    "",
    "This program may be copied and passed on freely.",
    "Please send problem reports to the Huevat maintainers.",
    "",
};

// The part shown before the key prompt: 14 lines, or 21 with the banner ahead of it.
constexpr std::string_view UsagePage1[] = {
    "Usage: HUEVAT [<option>] [<option>] ...",
    "",
    "General options",
    "    -h,-?       Display this help",
    "    -i<file>    Name input file (TGA/DIS/PCX/GIF/BMP/PNG/JPG; .TGA default)",
    "    -o[<type>]<file>  Name output file (TGA/DIS/PCX/GIF/PNG; .GIF default)",
    "                Types: (g): grayscale; (8): 256 colors; (16): HiColor;",
    "                       (24): TrueColor; (32): TrueColor+Alpha",
    "                Default: (8) for .PCX, .GIF & .PNG, (24) otherwise",
    "    -hn<file>   Save histogram into a new file (.KVT)",
    "    -ha<file>   Add histogram to file. Don't combine -hn/ha with -hr!",
    "    +/-o        Overwrite output file if it exists",
    "    +/-d        Display picture if up to 320x200",
    "    -q          Quiet operation",
};

// Shown after the prompt and followed directly by the lines of the long option table.
constexpr std::string_view UsagePage2[] = {
    "True color manipulations",
    "    -s<factor>  Shrink picture by <factor> times (1-100)",
    "    +/-m        Mirror picture",
    "    +/-f        Flip picture (TGA/BMP/PNG/JPG input only)",
    "    -cb<brig>   Brightness in % (-100..100)",
    "    -cc<cont>   Contrast in % (-100..100)",
    "    -cg[r][g][b]<gamma>  Gamma correction (0.01-10.0)",
    "    +vd +vc -v  Reduction 16M->256K colors (vd=Dither, vc=Cut off)",
    "                (for HiColor output: Reduction 16M->32K colors)",
    "256 color output",
    "    -c[<firstentry>,]<colors>  Maximum number of output colors (2-256),",
    "                               first palette entry to use (1-256)",
    "    -p<method>  Palette assignment (Dither, Light Dither, Nearest)",
    "    -e<max>     Dithering error limitation (1-256, -pd only)",
    "    -hr<file>   Read histogram (default ext: .KVT)",
    "",
    "Defaults: +d -s1 -m -v -c1,256 -pd -e12",
};

}  // namespace

void Messages::PrintMessage(std::string_view text) {
  // Tested before the open line is ended, so that Quiet does not even write a line break.
  if (Options.Quiet) return;
  // A line left open (a previewing pass's header) is ended, so that texts
  // never run into one another; after a carriage return the text overwrites.
  if (Con.Column() != 0) Con.EndLine();
  CompleteLine(text);
}

void Messages::CompleteLine(std::string_view text) {
  if (Options.Quiet) return;
  // If the banner is still due here while a line is open, its first PrintMessage ends that line,
  // and the text starts on a new one.
  ShowBanner();
  Con.Write(text);
  // A progress counter may have left text further right on this screen line.
  Con.ClearToEndOfLine();
  Con.EndLine();
}

void Messages::PrintMessageOnOwnLine(std::string_view text) { PrintMessage(text); }

void Messages::ShowBanner() {
  if (Options.Quiet || Options.NoBanner || BannerShown) return;
  // Set before printing, because each PrintMessage below comes back here through CompleteLine and
  // would otherwise recurse without end.
  BannerShown = true;
  for (std::string_view line : BannerLines) PrintMessage(line);
}

void Messages::ShowUsage() {
  // Under Quiet only the text is left out; the exception with ExitUsage is thrown all the same.
  if (!Options.Quiet) {
    for (std::string_view line : UsagePage1) PrintMessage(line);
    // Only someone at a terminal can page; a log or `| less` gets it whole.
    if (Con.IsTerminal() && Keys.IsTerminal()) {
      // Written directly and without a line end, so that the prompt can be wiped once a key is
      // pressed.
      Con.Write("Press any key for more...");
      Con.ClearToEndOfLine();
      // Drain the rest so no key (nor an extended key's second code) reaches
      // the program later.
      if (Keys.ReadKey() >= 0)
        while (Keys.KeyWaiting())
          if (Keys.ReadKey() < 0) break;
      // Goes back to the start of the line and clears it, so the second page takes the place of
      // the prompt.
      Con.Write("\r");
      Con.ClearToEndOfLine();
    }
    for (std::string_view line : UsagePage2) PrintMessage(line);
    for (const LongOption& option : LongOptions())
      for (std::string_view line : option.UsageLines)
        if (!line.empty()) PrintMessage(line);
    PrintMessage("");
  }
  throw ProgramExit(ExitUsage);
}

void Messages::ShowHelp() {
  // Goes around PrintMessage, which would add the banner and obey Quiet. There is no pause for a
  // key either.
  auto write = [this](std::string_view line) {
    Con.Write(line);
    Con.EndLine();
  };
  for (std::string_view line : UsagePage1) write(line);
  for (std::string_view line : UsagePage2) write(line);
  for (const LongOption& option : LongOptions())
    for (std::string_view line : option.UsageLines)
      if (!line.empty()) write(line);
  write("");
  throw ProgramExit(ExitOk);
}

void Messages::ShowVersion() {
  // Written directly for the same reasons as the help, so a script gets this one line alone.
  Con.Write("huevat 1.33\n");
  throw ProgramExit(ExitOk);
}

void Messages::ErrorExit(int code, std::string_view text) {
  if (!Options.Quiet) {
    // The banner comes first if it has not been shown, unless NoBanner is set.
    ShowBanner();
    Con.WriteErrorLine("Error: " + std::string(text));
  }
  // Thrown under Quiet too, where the code is the only sign of the error.
  throw ProgramExit(code);
}
