/*
 * Checks the exact text, the stream and the exit code of everything Messages prints for the
 * command line. A Fixture ties a Messages to a recording sink, a scripted keyboard and a Settings
 * record; a test drives Messages through it and then compares the recorded streams with the
 * literal banner and usage pages below. ShowUsage and ErrorExit end by throwing ProgramExit, so
 * those calls go through ExitCodeOf, which turns the exception into a number. Streams and settings
 * belong to one Fixture, so no test sees the output of another.
 */
#include "cli/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../support/test_support.h"
#include "platform/program_exit.h"

namespace {

using testing_support::RecordingSink;
using testing_support::ScriptedKeyboard;

// Typed out here instead of taken from the code under test, so a change of wording has to be made
// in both places. The empty last line is part of it: the first message follows directly after.
const std::string Banner =
    "Huevat - Color Reduction/Promotion/Manipulation\n"
    "Version 1.33, provided as is, without any warranty\n"
    "GIF coding based on public LZW routines\n"
    "\n"
    "This program may be copied and passed on freely.\n"
    "Please send problem reports to the Huevat maintainers.\n"
    "\n";

// The split between the two pages matters: on a terminal the pause prompt comes between them,
// elsewhere they are printed as one text.
const std::string UsagePage1 =
    "Usage: HUEVAT [<option>] [<option>] ...\n"
    "\n"
    "General options\n"
    "    -h,-?       Display this help\n"
    "    -i<file>    Name input file (TGA/DIS/PCX/GIF/BMP/PNG/JPG; .TGA default)\n"
    "    -o[<type>]<file>  Name output file (TGA/DIS/PCX/GIF/PNG; .GIF default)\n"
    "                Types: (g): grayscale; (8): 256 colors; (16): HiColor;\n"
    "                       (24): TrueColor; (32): TrueColor+Alpha\n"
    "                Default: (8) for .PCX, .GIF & .PNG, (24) otherwise\n"
    "    -hn<file>   Save histogram into a new file (.KVT)\n"
    "    -ha<file>   Add histogram to file. Don't combine -hn/ha with -hr!\n"
    "    +/-o        Overwrite output file if it exists\n"
    "    +/-d        Display picture if up to 320x200\n"
    "    -q          Quiet operation\n";

// The option tests search the usage output for pieces of this page, such as the --merge-histograms
// line with its indentation and trailing blanks, so a new layout can break them as well.
const std::string UsagePage2 =
    "True color manipulations\n"
    "    -s<factor>  Shrink picture by <factor> times (1-100)\n"
    "    +/-m        Mirror picture\n"
    "    +/-f        Flip picture (TGA/BMP/PNG/JPG input only)\n"
    "    -cb<brig>   Brightness in % (-100..100)\n"
    "    -cc<cont>   Contrast in % (-100..100)\n"
    "    -cg[r][g][b]<gamma>  Gamma correction (0.01-10.0)\n"
    "    +vd +vc -v  Reduction 16M->256K colors (vd=Dither, vc=Cut off)\n"
    "                (for HiColor output: Reduction 16M->32K colors)\n"
    "256 color output\n"
    "    -c[<firstentry>,]<colors>  Maximum number of output colors (2-256),\n"
    "                               first palette entry to use (1-256)\n"
    "    -p<method>  Palette assignment (Dither, Light Dither, Nearest)\n"
    "    -e<max>     Dithering error limitation (1-256, -pd only)\n"
    "    -hr<file>   Read histogram (default ext: .KVT)\n"
    "\n"
    "Defaults: +d -s1 -m -v -c1,256 -pd -e12\n"
    "    --input <file>  Add an input to the list (wildcards; \"-\": standard input)\n"
    "    --          Every argument after it is an input name\n"
    "    --input-format <ext>  Format of standard input (needed for TGA/DIS)\n"
    "    --output <file>  Name output file, as -o (\"-\": standard output)\n"
    "    --output-format <ext>  Format of standard output (GIF default)\n"
    "    --type g|8|16|24|32  Output type, as -o(<type>)\n"
    "    --colors <n>  Maximum number of output colors (1-256)\n"
    "    --first-entry <n>  First palette entry to use (1-256)\n"
    "    --method dither|light|nearest  Palette assignment\n"
    "    --error-limit <max>  Dithering error limitation (1-256)\n"
    "    --shrink <factor>  Shrink picture by <factor> times (1-100)\n"
    "    --mirror    Mirror picture (+m)\n"
    "    --flip      Flip picture (+f)\n"
    "    --brightness <n>  Brightness in % (-100..100)\n"
    "    --contrast <n>  Contrast in % (-100..100)\n"
    "    --gamma <gamma>  Gamma correction (0.01-10.0)\n"
    "    --gamma-red <gamma>  Gamma correction of red only\n"
    "    --gamma-green <gamma>  Gamma correction of green only\n"
    "    --gamma-blue <gamma>  Gamma correction of blue only\n"
    "    --depth dither|cut|none  Reduction 16M->256K colors (+vd +vc -v)\n"
    "    --histogram-new <file>  Save histogram into a new file (-hn)\n"
    "    --histogram-add <file>  Add histogram to file (-ha)\n"
    "    --histogram-read <file>  Read histogram (-hr)\n"
    "    --force     Overwrite output file if it exists (+o)\n"
    "    --no-preview  Display no picture (-d; for scripts)\n"
    "    --preview   Display picture if up to 320x200 (+d)\n"
    "    --quiet     Quiet operation (-q)\n"
    "    --no-banner  Leave the banner out; every message stays\n"
    "    --keep-going  Skip a picture that cannot be read and go on (exit code 4)\n"
    "    --background=#RRGGBB  Put pixels with alpha over this color first\n"
    "    --jobs[=N]  Convert N pictures at once (1-1024; alone: all processors)\n"
    "    --threads=N  Use N threads for one picture (1-256; default: the\n"
    "                processors, shared among the --jobs)\n"
    "    --max-pixels=N  Convert pictures of up to N pixels (1-4294836225;\n"
    "                default 268435456 = 16384 x 16384)\n"
    "    --merge-histograms=<file> <file>...  Add up histograms into <file> (.KVT)\n"
    "                Only as first option; -q, +o and --histogram-version may follow\n"
    "    --histogram-version=N  Count and save histograms of version N (1-2)\n"
    "                2: exact counts up to 2^44 pixels, no limit of colors\n"
    "    --help      Display this help on standard output (exit code 0)\n"
    "    --version   Display the version\n"
    "\n";

// Ends in a carriage return, not a newline, so the next page starts on the prompt's own line and
// writes over it.
const std::string Pause = "Press any key for more...\r";

// Members are initialized in the order they are declared, so the sink has to stand above the
// console, and both the console and the keyboard above Msg, which is built from them. Tests set
// Quiet and Terminal after Msg exists and expect the change to take effect.
struct Fixture {
  Settings Options;
  RecordingSink Sink;
  Console Con{Sink};
  ScriptedKeyboard Keys;
  Messages Msg{Con, Keys, Options};
};

// A return value of -1 means the action came back normally. A test that expects code 1 therefore
// also fails when ShowUsage returns instead of ending the program. Exceptions of other types pass
// through.
template <class Action>
int ExitCodeOf(Action action) {
  try {
    action();
  } catch (const ProgramExit& exit) {
    return exit.Code;
  }
  return -1;
}

// Every line ends with the clear sequence on a terminal.
std::string OnTerminal(const std::string& text) {
  std::string result;
  for (char c : text) {
    // The sequence erases from the cursor to the end of the line, so it must come before the line
    // end: "A\n" becomes "A", ESC [ K, newline. After a carriage return the cursor would be in
    // column one, and the text just written would be wiped.
    if (c == '\n' || c == '\r') result += "\x1b[K";
    result += c;
  }
  return result;
}

TEST(Messages, BannerPrecedesFirstMessageOnly) {
  Fixture f;
  f.Msg.PrintMessage("First");
  f.Msg.PrintMessage("Second");
  // The first PrintMessage has already brought the banner out, so this call must add nothing.
  f.Msg.ShowBanner();
  EXPECT_EQ(f.Sink.Out, Banner + "First\nSecond\n");
  EXPECT_TRUE(f.Msg.BannerShown);
}

TEST(Messages, EveryLineClearsRestOfScreenLineOnTerminal) {
  Fixture f;
  f.Sink.Terminal = true;
  f.Msg.PrintMessage("Text");
  EXPECT_EQ(f.Sink.Out, OnTerminal(Banner + "Text\n"));
}

TEST(Messages, AMessageEndsABegunLineButOverwritesAfterACarriageReturn) {
  Fixture f;
  // Leaves the line open: the next message has to end it before the banner starts.
  f.Con.Write("Reading PIC.TGA");
  f.Msg.PrintMessage("VGA not detected!");
  // The previous message closed its line, so no empty line may appear here.
  f.Msg.PrintMessageOnOwnLine("Next");
  // After the carriage return the cursor is at the start of the line, so "Over" follows at once,
  // with no newline in between.
  f.Con.Write("  16 Lines\r");
  f.Msg.PrintMessage("Over");
  EXPECT_EQ(f.Sink.Out, "Reading PIC.TGA\n" + Banner + "VGA not detected!\nNext\n  16 Lines\rOver\n");
}

TEST(Messages, UsageAsFirstOutputStartsWithBanner) {
  Fixture f;
  f.Sink.Terminal = true;
  f.Keys.Keys = {' '};
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ShowUsage(); }), 1);
  // The prompt is cleared twice: once before its carriage return like other lines, and once more
  // after the key, which wipes the prompt before page two is written.
  EXPECT_EQ(f.Sink.Out, OnTerminal(Banner + UsagePage1 + Pause) + "\x1b[K" + OnTerminal(UsagePage2));
  EXPECT_EQ(f.Sink.Err, "");
}

TEST(Messages, UsagePausesOnlyWhenKeysAndOutputAreBothATerminal) {
  struct Case {
    bool OutTerminal;
    bool KeysTerminal;
    bool Pauses;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    Fixture f;
    f.Sink.Terminal = c.OutTerminal;
    f.Keys.Terminal = c.KeysTerminal;
    // A key is waiting in each case, so a read count of 0 shows that it was left alone and not
    // that there was nothing to read.
    f.Keys.Keys = {'a'};
    EXPECT_EQ(ExitCodeOf([&] { f.Msg.ShowUsage(); }), 1);
    EXPECT_EQ(f.Sink.Out.find("Press any key") != std::string::npos, c.Pauses);
    EXPECT_EQ(f.Keys.Reads, c.Pauses ? 1 : 0);
    // Without a terminal there are no clear sequences, so the two pages can be compared as plain
    // text.
    if (!c.OutTerminal) {
      EXPECT_EQ(f.Sink.Out, Banner + UsagePage1 + UsagePage2);
    }
  }
}

TEST(Messages, UsageAfterBannerDoesNotRepeatIt) {
  Fixture f;
  f.Sink.Terminal = true;
  f.Msg.ShowBanner();
  // Empties only the record; Messages still knows that the banner is out.
  f.Sink.Out.clear();
  f.Keys.Keys = {' '};
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ShowUsage(); }), 1);
  EXPECT_EQ(f.Sink.Out, OnTerminal(UsagePage1) + "Press any key for more...\x1b[K\r\x1b[K" + OnTerminal(UsagePage2));
}

TEST(Messages, PauseConsumesEveryWaitingKey) {
  // The zero in the second list must be drained like other codes, and the empty list covers a
  // keyboard with nothing waiting.
  const std::vector<std::vector<int>> cases = {{'a', 'b'}, {0, 59}, {'x'}, {}};
  for (const auto& keys : cases) {
    Fixture f;
    f.Sink.Terminal = true;
    f.Keys.Keys = keys;
    EXPECT_EQ(ExitCodeOf([&] { f.Msg.ShowUsage(); }), 1);
    EXPECT_TRUE(f.Keys.Keys.empty());
    // The pause reads once in any case and then takes what is left: two waiting keys give 2 reads,
    // an empty list still gives 1.
    EXPECT_EQ(f.Keys.Reads, std::max<int>(1, static_cast<int>(keys.size())));
  }
}

// The banner stays on standard output, so a redirected error stream holds just the error line.
TEST(Messages, ErrorGoesToStderrAfterBannerOnStdout) {
  Fixture f;
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ErrorExit(5, "Can't create output file"); }), 5);
  EXPECT_EQ(f.Sink.Out, Banner);
  EXPECT_EQ(f.Sink.Err, "Error: Can't create output file\n");
}

TEST(Messages, ErrorEndsABegunStdoutLine) {
  Fixture f;
  f.Msg.ShowBanner();
  f.Con.Write("Reading PIC.TGA");
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ErrorExit(4, "Bad input"); }), 4);
  // The newline that closes the begun line goes to standard output, where the line was started,
  // and not in front of the error text.
  EXPECT_EQ(f.Sink.Out, Banner + "Reading PIC.TGA\n");
  EXPECT_EQ(f.Sink.Err, "Error: Bad input\n");
}

TEST(Messages, QuietSilencesEverythingCodesUnchanged) {
  Fixture f;
  f.Options.Quiet = true;
  // The waiting key must still be unread at the end, which shows that a quiet usage does not
  // pause.
  f.Keys.Keys = {'a'};
  f.Msg.ShowBanner();
  f.Msg.PrintMessage("Text");
  f.Msg.PrintMessageOnOwnLine("Text");
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ShowUsage(); }), 1);
  // Quiet drops the text but hands the code through, so scripts can still tell the outcomes apart.
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ErrorExit(2, "Nihil option"); }), 2);
  EXPECT_EQ(ExitCodeOf([&] { f.Msg.ErrorExit(255, "User break"); }), 255);
  EXPECT_EQ(f.Sink.Out + f.Sink.Err, "");
  EXPECT_EQ(f.Keys.Reads, 0);
}

}  // namespace
