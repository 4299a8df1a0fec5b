/*
 * Runs ParseOptions on argument lists and checks the Settings it fills, the text it prints and the
 * exit code it ends with. Parse builds a Messages on the same Settings the parser writes to, and
 * ParseRun keeps the outcome for the checks. Success tables compare the whole record with defaults
 * plus the listed changes, so a side effect on another field also fails. Arguments take effect
 * from left to right and the first error or help request ends the run, which several tests rely
 * on. Errors end with code 2, the usage with 1, and --help and --version with 0.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/options.h"
#include "platform/processors.h"
#include "platform/program_exit.h"
#include "../support/test_support.h"

namespace {

using testing_support::RecordingSink;
using testing_support::ScriptedKeyboard;

// Use a fresh one for each parse: settings left by an earlier run would stay in the record, and
// the sink would still hold its text.
struct ParseRun {
  Settings Options;
  RecordingSink Sink;
  int Code = -1;  // -1: ParseOptions returned
};

// Messages gets run.Options, the very record being filled, so a -q among the arguments silences
// what comes after it. Settings made before a ProgramExit stay in the run and can be checked. The
// keyboard has no keys; none are needed, because the sink is not a terminal and the usage does not
// pause.
void Parse(ParseRun& run, const std::vector<std::string>& args, const NameRules& rules = DosNames) {
  Console console(run.Sink);
  ScriptedKeyboard keys;
  Messages messages(console, keys, run.Options);
  try {
    ParseOptions(args, run.Options, messages, rules);
  } catch (const ProgramExit& exit) {
    run.Code = exit.Code;
  }
}

// Expect starts from a default Settings and changes it to the wanted result, so a row names just
// the fields that differ. An empty function means that the arguments lead back to the defaults.
struct SettingCase {
  std::vector<std::string> Args;
  std::function<void(Settings&)> Expect;
};

TEST(ParseOptions, NoArgumentsKeepDefaults) {
  ParseRun run;
  Parse(run, {});
  EXPECT_EQ(run.Code, -1);
  EXPECT_TRUE(run.Options == Settings{});
  EXPECT_EQ(run.Sink.Out, "");
}

// Beside each DOS form the parser keeps the name as written, made the same
// way, for the messages: its case, "/" as the name helpers' separator, an
// added extension in lower case.
TEST(ParseOptions, NamesAsWrittenKeepTheirCase) {
  struct Case {
    std::string Arg;
    // A pointer to member lets each row choose the field it checks, so the same argument can
    // appear once for the DOS form and once for the form as written.
    std::string Settings::*Field;
    std::string Expected;
  } cases[] = {
      {"-iPhotos/Trip/Land", &Settings::InputSpec, "PHOTOS\\TRIP\\LAND.TGA"},
      {"-iPhotos/Trip/Land", &Settings::InputSpecWritten, "Photos\\Trip\\Land.tga"},
      {"-ipic.X.Tga", &Settings::InputSpecWritten, "pic.Tga"},
      {"-oOut", &Settings::OutputSpecWritten, "Out.gif"},
      {"-o(8)Dir/", &Settings::OutputSpec, "DIR\\*.GIF"},
      {"-o(8)Dir/", &Settings::OutputSpecWritten, "Dir\\*.gif"},
      {"-hrSeries", &Settings::HistogramReadFileWritten, "Series.kvt"},
      {"-hnH.x.Kvt", &Settings::HistogramWriteFileWritten, "H.Kvt"},
      {"-haAll", &Settings::HistogramWriteFileWritten, "All.kvt"},
  };
  for (const Case& c : cases) {
    ParseRun run;
    Parse(run, {c.Arg}, HostNames);
    // The member access binds tighter than ".*", so c.Field is taken first and then applied to the
    // parsed settings.
    EXPECT_EQ(run.Options.*c.Field, c.Expected) << c.Arg;
  }
}

// A later option replaces an earlier one where they share a field, as in "-c17,16" and "-c32",
// which keeps first entry 17 and changes the count to 32. Fields that an option does not touch
// stay set: "-o(g)" followed by "-o(16)" leaves both the gray flag and 16 bits.
TEST(ParseOptions, EachOptionSetsItsField) {
  // "$" introduces a hexadecimal number: "-s$10" is 16 and "-cb$64" is 100. In "-c17,16" the first
  // number is the palette entry and the second the count, while "-c16" is a count alone. A type in
  // brackets switches off OutputTypeFromExtension, even when an earlier -o had set it. An unknown
  // letter after -p changes nothing and is no error. Gamma takes color letters in any order and
  // repeated, so "-cgrrr1.5E-1" sets red to 0.15.
  const std::vector<SettingCase> cases = {
      {{"-ipic"}, [](Settings& s) { s.InputSpec = "PIC.TGA"; }},
      {{"-ipic.x.tga"}, [](Settings& s) { s.InputSpec = "PIC.TGA"; }},
      {{"-i"}, [](Settings& s) { s.InputSpec = ".TGA"; }},
      {{"-I*.gif"}, [](Settings& s) { s.InputSpec = "*.GIF"; }},
      {{"-id:/photos/pic"}, [](Settings& s) { s.InputSpec = "D:\\PHOTOS\\PIC.TGA"; }},
      {{"-idir.x/pic"}, [](Settings& s) { s.InputSpec = "DIR.X\\PIC.TGA"; }},
      {{"-ih\x84llo"}, [](Settings& s) { s.InputSpec = "H\x8E" "LLO.TGA"; }},
      {{"-oout"}, [](Settings& s) { s.OutputSpec = "OUT.GIF"; s.OutputTypeFromExtension = true; }},
      {{"-oa.b.tga"}, [](Settings& s) { s.OutputSpec = "A.B.TGA"; s.OutputTypeFromExtension = true; }},
      {{"-oout/*.pcx"}, [](Settings& s) { s.OutputSpec = "OUT\\*.PCX"; s.OutputTypeFromExtension = true; }},
      {{"-o(8)"}, [](Settings& s) { s.PalettedOutput = true; s.OutputSpec = ".GIF"; }},
      {{"-o(g)x.tga"}, [](Settings& s) { s.GrayOutput = true; s.OutputSpec = "X.TGA"; }},
      {{"-o(16)x"}, [](Settings& s) { s.OutputBits = 16; s.OutputSpec = "X.GIF"; }},
      {{"-o(32)x.dis"}, [](Settings& s) { s.OutputBits = 32; s.OutputSpec = "X.DIS"; }},
      {{"-o(16)", "-o(24)"}, [](Settings& s) { s.OutputSpec = ".GIF"; }},
      {{"-o(g)", "-o(16)"}, [](Settings& s) { s.GrayOutput = true; s.OutputBits = 16; s.OutputSpec = ".GIF"; }},
      {{"-o(8)", "-o(g)"}, [](Settings& s) { s.GrayOutput = s.PalettedOutput = true; s.OutputSpec = ".GIF"; }},
      {{"-oout", "-o(8)x"}, [](Settings& s) { s.PalettedOutput = true; s.OutputSpec = "X.GIF"; }},
      {{"+o"}, [](Settings& s) { s.Overwrite = true; }},
      {{"+o", "-o"}, [](Settings&) {}},
      {{"-d"}, [](Settings& s) {
         s.DisplayWanted = false;
         // Records that the user made a choice, apart from which one. The next row shows why both
         // fields exist: "-d" then "+d" brings DisplayWanted back to its default, but DisplayGiven
         // stays set.
         s.DisplayGiven = true;
       }},
      {{"-d", "+d"}, [](Settings& s) { s.DisplayGiven = true; }},
      {{"-q"}, [](Settings& s) { s.Quiet = true; }},
      {{"+q"}, [](Settings& s) { s.Quiet = true; }},
      {{"-s1"}, [](Settings&) {}},
      {{"-s100"}, [](Settings& s) { s.ShrinkFactor = 100; }},
      {{"+s 7"}, [](Settings& s) { s.ShrinkFactor = 7; }},
      {{"-s$10"}, [](Settings& s) { s.ShrinkFactor = 16; }},
      {{"-s+005"}, [](Settings& s) { s.ShrinkFactor = 5; }},
      {{"+m"}, [](Settings& s) { s.Mirror = true; }},
      {{"+m", "-m"}, [](Settings&) {}},
      {{"+f"}, [](Settings& s) { s.Flip = true; }},
      {{"-cb-100"}, [](Settings& s) { s.Brightness = -100; }},
      {{"-cb$64"}, [](Settings& s) { s.Brightness = 100; }},
      {{"-cc-$64"}, [](Settings& s) { s.Contrast = -100; }},
      {{"+cc37"}, [](Settings& s) { s.Contrast = 37; }},
      {{"-cg2"}, [](Settings& s) { s.Gamma[0] = s.Gamma[1] = s.Gamma[2] = 2.0L; }},
      {{"-cgbr2"}, [](Settings& s) { s.Gamma[0] = s.Gamma[2] = 2.0L; }},
      {{"-CGG0.5"}, [](Settings& s) { s.Gamma[1] = 0.5L; }},
      {{"-cgrrr1.5E-1"}, [](Settings& s) { s.Gamma[0] = 0.15L; }},
      {{"-cg0.01"}, [](Settings& s) { s.Gamma[0] = s.Gamma[1] = s.Gamma[2] = 0.01L; }},
      {{"-cg10.0"}, [](Settings& s) { s.Gamma[0] = s.Gamma[1] = s.Gamma[2] = 10.0L; }},
      {{"-cgr3", "-cgb4"}, [](Settings& s) { s.Gamma[0] = 3.0L; s.Gamma[2] = 4.0L; }},
      {{"+vd"}, [](Settings& s) { s.DepthReduction = DepthDither; }},
      {{"+vc"}, [](Settings& s) { s.DepthReduction = DepthCutOff; }},
      {{"+vd", "-v"}, [](Settings&) {}},
      {{"+vc", "-vx"}, [](Settings&) {}},
      {{"-pl"}, [](Settings& s) { s.AssignMethod = AssignLightDither; }},
      {{"+pn"}, [](Settings& s) { s.AssignMethod = AssignNearest; }},
      {{"-pn", "-pd"}, [](Settings&) {}},
      {{"-pn", "-px"}, [](Settings& s) { s.AssignMethod = AssignNearest; }},
      {{"-pl", "-p"}, [](Settings& s) { s.AssignMethod = AssignLightDither; }},
      {{"-e1"}, [](Settings& s) { s.ErrorLimit = 1; }},
      {{"-e256"}, [](Settings& s) { s.ErrorLimit = 256; }},
      {{"-c16"}, [](Settings& s) { s.MaxColors = 16; }},
      {{"-c1"}, [](Settings& s) { s.MaxColors = 1; }},
      {{"-c17,16"}, [](Settings& s) { s.FirstEntry = 17; s.MaxColors = 16; }},
      {{"-c17,16", "-c32"}, [](Settings& s) { s.FirstEntry = 17; s.MaxColors = 32; }},
      {{"-c256,$100"}, [](Settings& s) { s.FirstEntry = 256; s.MaxColors = 256; }},
      {{"-hrhist"}, [](Settings& s) { s.HistogramReadFile = "HIST.KVT"; }},
      {{"-hr/tmp/h.x.y"}, [](Settings& s) { s.HistogramReadFile = "\\TMP\\H.Y"; }},
      {{"-hnh.x.kvt"}, [](Settings& s) { s.HistogramWriteFile = "H.KVT"; s.HistogramNew = true; }},
      {{"-hah"}, [](Settings& s) { s.HistogramWriteFile = "H.KVT"; }},
      {{"-hna", "-hab"}, [](Settings& s) { s.HistogramWriteFile = "B.KVT"; s.HistogramNew = true; }},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args);
    Settings expected;
    c.Expect(expected);
    std::string label = ::testing::PrintToString(c.Args);
    EXPECT_EQ(run.Code, -1) << label << " " << run.Sink.Err;
    // The whole record, so a case also shows that nothing else changed; the
    // names as written have a test of their own.
    expected.InputSpecWritten = run.Options.InputSpecWritten;
    expected.OutputSpecWritten = run.Options.OutputSpecWritten;
    expected.HistogramReadFileWritten = run.Options.HistogramReadFileWritten;
    expected.HistogramWriteFileWritten = run.Options.HistogramWriteFileWritten;
    // Compared as a condition, so a failure shows the arguments of the row but not the field that
    // differs.
    EXPECT_TRUE(run.Options == expected) << label;
    // A parse that succeeds must print nothing at all, not even the banner.
    EXPECT_EQ(run.Sink.Out + run.Sink.Err, "") << label;
  }
}

struct ErrorCase {
  std::vector<std::string> Args;
  std::string Text;
};

TEST(ParseOptions, LongOptionsAreMatchedAsTyped) {
  // The rows sit on the limits of each range. "$FFFE0001" is 4294836225 in hexadecimal, the
  // largest pixel count allowed; it is more than a signed 32-bit number can hold. A repeated
  // option counts as it was last given, so "--jobs=3" and "--jobs=2" leave 2, and 268435456 pixels
  // is the default and leaves the record unchanged.
  const std::vector<SettingCase> cases = {
      {{"--jobs=1"}, [](Settings&) {}},
      {{"--jobs=1024"}, [](Settings& s) { s.Jobs = 1024; }},
      {{"--jobs=$10", "-s2"}, [](Settings& s) { s.Jobs = 16; s.ShrinkFactor = 2; }},
      {{"--max-pixels=1"}, [](Settings& s) { s.MaxPixels = 1; }},
      {{"--max-pixels=4294836225"}, [](Settings& s) { s.MaxPixels = 4294836225u; }},
      {{"--max-pixels=$FFFE0001"}, [](Settings& s) { s.MaxPixels = 4294836225u; }},
      {{"--max-pixels=268435456"}, [](Settings&) {}},
      {{"--threads=4", "--max-pixels=9"}, [](Settings& s) { s.Threads = 4; s.MaxPixels = 9; }},
      {{"--threads=3"}, [](Settings& s) { s.Threads = 3; }},
      {{"-ia", "--jobs=3", "--jobs=2"},
       [](Settings& s) { s.InputSpec = "A.TGA"; s.InputSpecWritten = "a.tga"; s.Jobs = 2; }},
      {{"--merge-histograms=all", "a", "b/c.x.kvt"},
       [](Settings& s) {
         // After --merge-histograms the plain arguments are inputs. They go through the same name
         // rules as other files: "b/c.x.kvt" loses its middle part and becomes B\C.KVT, and "a"
         // gets the default extension.
         s.MergeHistogramsFile = "ALL.KVT";
         s.MergeHistogramsFileWritten = "all.kvt";
         s.MergeInputs = {"A.KVT", "B\\C.KVT"};
         s.MergeInputsWritten = {"a.kvt", "b\\c.kvt"};
       }},
      {{"--merge-histograms=Sum.his", "*", "-q", "+o"},
       [](Settings& s) {
         // A typed extension is kept, so Sum.his does not turn into .KVT. The wildcard is stored
         // as a pattern with the extension added; the parser does not expand it.
         s.MergeHistogramsFile = "SUM.HIS";
         s.MergeHistogramsFileWritten = "Sum.his";
         s.MergeInputs = {"*.KVT"};
         s.MergeInputsWritten = {"*.kvt"};
         s.Quiet = s.Overwrite = true;
       }},
      {{"-ia", "--histogram-version=2", "-hab"},
       [](Settings& s) {
         s.InputSpec = "A.TGA";
         s.InputSpecWritten = "a.tga";
         s.HistogramWriteFile = "B.KVT";
         s.HistogramWriteFileWritten = "b.kvt";
         s.HistogramVersion = 2;
       }},
      {{"--histogram-version=2", "--histogram-version=1"}, [](Settings& s) { s.HistogramVersion = 1; }},
      {{"--merge-histograms=all", "--histogram-version=2", "x", "-q"},
       [](Settings& s) {
         // The permitted options may stand before, between or after the inputs without ending the
         // list.
         s.MergeHistogramsFile = "ALL.KVT";
         s.MergeHistogramsFileWritten = "all.kvt";
         s.MergeInputs = {"X.KVT"};
         s.MergeInputsWritten = {"x.kvt"};
         s.HistogramVersion = 2;
         s.Quiet = true;
       }},
      {{"--merge-histograms=all", "+o", "-o", "x"},
       [](Settings& s) {
         // Here "-o" alone is the overwrite switch and names no output: it takes back "+o", so
         // neither Overwrite nor an output name is expected.
         s.MergeHistogramsFile = "ALL.KVT";
         s.MergeHistogramsFileWritten = "all.kvt";
         s.MergeInputs = {"X.KVT"};
         s.MergeInputsWritten = {"x.kvt"};
       }},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args);
    Settings expected;
    c.Expect(expected);
    std::string label = ::testing::PrintToString(c.Args);
    EXPECT_EQ(run.Code, -1) << label << " " << run.Sink.Err;
    EXPECT_TRUE(run.Options == expected) << label;
    EXPECT_EQ(run.Sink.Out + run.Sink.Err, "") << label;
  }
}

TEST(ParseOptions, JobsAloneTakesTheProcessorsOfTheProcess) {
  REQUIRE_TOOLS("nproc");
  ParseRun run;
  Parse(run, {"--jobs"});
  EXPECT_EQ(run.Code, -1);
  // Both sides of this check come from ProcessorsAvailable, so it shows just that the parser uses
  // it; the comparison with nproc below tests the number itself.
  EXPECT_EQ(run.Options.Jobs, ProcessorsAvailable());
  EXPECT_GE(ProcessorsAvailable(), 1);
  auto nproc = testing_support::RunCommand("nproc");  // counts the affinity mask too
  // The command ends its output with a newline, so one is added to the expected text.
  EXPECT_EQ(std::to_string(ProcessorsAvailable()) + "\n", nproc.Out);
}

TEST(ParseOptions, LongOptionErrors) {
  // Long options are quoted as typed and letters in upper case, so "-d" shows up as "-D" but
  // "--JOBS=2" keeps its form. "--jobs=" is an error although "--jobs" alone is allowed: an equals
  // sign demands a number. The value of twenty nines does not fit into 64 bits and must be
  // refused, not wrapped into the range. In merge mode an unsuitable option gets the merge
  // message, even if it is a valid option elsewhere.
  const std::vector<ErrorCase> cases = {
      {{"--jobs=0"}, "Parameter out of range (1-1024): '--jobs=0'"},
      {{"--jobs=1025"}, "Parameter out of range (1-1024): '--jobs=1025'"},
      {{"--jobs="}, "Parameter out of range (1-1024): '--jobs='"},
      {{"--jobs=2x"}, "Parameter out of range (1-1024): '--jobs=2x'"},
      {{"--max-pixels=0"}, "Parameter out of range (1-4294836225): '--max-pixels=0'"},
      {{"--max-pixels=4294836226"}, "Parameter out of range (1-4294836225): '--max-pixels=4294836226'"},
      {{"--max-pixels=99999999999999999999"}, "Parameter out of range (1-4294836225): '--max-pixels=99999999999999999999'"},
      {{"--max-pixels=-5"}, "Parameter out of range (1-4294836225): '--max-pixels=-5'"},
      {{"--max-pixels="}, "Parameter out of range (1-4294836225): '--max-pixels='"},
      {{"--max-pixels"}, "Parameter out of range (1-4294836225): '--max-pixels'"},
      {{"--JOBS=2"}, "Unknown option \"--JOBS=2\""},
      {{"--Jobs"}, "Unknown option \"--Jobs\""},
      {{"--job=2"}, "Unknown option \"--job=2\""},
      {{"--jobs2"}, "Unknown option \"--jobs2\""},
      {{"--merge"}, "Unknown option \"--merge\""},
      {{"--colours=16"}, "Unknown option \"--colours=16\""},
      {{"-ia", "--merge-histograms=all", "b"}, "--merge-histograms must be the first option"},
      {{"--merge-histograms=all", "a", "-d"}, "Only -q, +o and --histogram-version go with --merge-histograms: \"-D\""},
      {{"--merge-histograms=all", "a", "-ib"}, "Only -q, +o and --histogram-version go with --merge-histograms: \"-IB\""},
      {{"--merge-histograms=all", "--jobs=2"}, "Only -q, +o and --histogram-version go with --merge-histograms: \"--jobs=2\""},
      {{"--histogram-version=0"}, "Parameter out of range (1-2): '--histogram-version=0'"},
      {{"--histogram-version=3"}, "Parameter out of range (1-2): '--histogram-version=3'"},
      {{"--histogram-version"}, "Parameter out of range (1-2): '--histogram-version'"},
      {{"-ia", "--histogram-version=v2"}, "Parameter out of range (1-2): '--histogram-version=v2'"},
      {{"--merge-histograms=all", "a", "--histogram-version=9"}, "Parameter out of range (1-2): '--histogram-version=9'"},
      {{"--merge-histograms=all", "a", "--histogram-versions=2"},
       "Only -q, +o and --histogram-version go with --merge-histograms: \"--histogram-versions=2\""},
      {{"--merge-histograms=all", "--merge-histograms=b"},
       "Only -q, +o and --histogram-version go with --merge-histograms: \"--merge-histograms=b\""},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args);
    std::string label = ::testing::PrintToString(c.Args);
    EXPECT_EQ(run.Code, 2) << label;
    // Standard error is compared as a whole, so a second message after the first error would fail
    // too.
    EXPECT_EQ(run.Sink.Err, "Error: " + c.Text + "\n") << label;
  }
}

// Each long option sets exactly what its letter sets; a long option's value
// may follow "=" or come as the next argument.
TEST(ParseOptions, LongOptionsSetWhatTheirLettersSet) {
  // The type and the output name may come in either order: "--type 8" before --output and
  // "--type=g" after it both end up as the bracketed form. A type given earlier also survives a
  // new name, so "-o(8)x.tga" followed by "--output y.tga" equals "-o(8)y.tga". Of several types
  // the last one counts.
  struct Case {
    std::vector<std::string> Long;
    std::vector<std::string> Letters;
  } cases[] = {
      {{"--input", "pic"}, {"-ipic"}},
      {{"--input=Dir/Pic.x.Tga"}, {"-iDir/Pic.x.Tga"}},
      {{"--output", "out.tga"}, {"-oout.tga"}},
      {{"--output=x"}, {"-ox"}},
      {{"--type", "8", "--output", "x.tga"}, {"-o(8)x.tga"}},
      {{"--output", "x.tga", "--type=g"}, {"-o(g)x.tga"}},
      {{"--type", "16", "--output=x"}, {"-o(16)x"}},
      {{"--type=32", "--type", "24", "--output", "x"}, {"-o(32)x", "-o(24)x"}},
      {{"-o(8)x.tga", "--output", "y.tga"}, {"-o(8)y.tga"}},
      {{"-ox.tga", "--output", "y.pcx"}, {"-oy.pcx"}},
      {{"--colors", "64"}, {"-c64"}},
      {{"--first-entry=17", "--colors", "16"}, {"-c17,16"}},
      {{"--method", "light"}, {"-pl"}},
      {{"--method=nearest"}, {"-pn"}},
      {{"-pn", "--method", "dither", "-s2"}, {"-pd", "-s2"}},
      {{"--error-limit", "4"}, {"-e4"}},
      {{"--shrink=3"}, {"-s3"}},
      {{"--mirror", "--flip"}, {"+m", "+f"}},
      {{"--brightness", "-100", "--contrast=37"}, {"-cb-100", "-cc37"}},
      {{"--gamma", "2"}, {"-cg2"}},
      {{"--gamma-red", "1.5", "--gamma-blue=0.5", "--gamma-green", "0.01"}, {"-cgr1.5", "-cgb0.5", "-cgg0.01"}},
      {{"--depth", "dither"}, {"+vd"}},
      {{"--depth=cut"}, {"+vc"}},
      {{"+vd", "--depth", "none", "-s2"}, {"-v", "-s2"}},
      {{"--histogram-new", "Series"}, {"-hnSeries"}},
      {{"--histogram-add=all.x.kvt"}, {"-haall.x.kvt"}},
      {{"--histogram-read", "dir/h"}, {"-hrdir/h"}},
      {{"--force"}, {"+o"}},
      {{"--no-preview"}, {"-d"}},
      {{"--no-preview", "--preview"}, {"+d"}},
      {{"--quiet"}, {"-q"}},
  };
  for (const Case& c : cases) {
    ParseRun byName, byLetter;
    // Both runs use the host rules, so long names are not cut and a difference can come just from
    // the options.
    Parse(byName, c.Long, HostNames);
    Parse(byLetter, c.Letters, HostNames);
    std::string label = ::testing::PrintToString(c.Long);
    EXPECT_EQ(byName.Code, -1) << label << " " << byName.Sink.Err;
    // The letters are checked for errors as well; otherwise two parses that failed in the same way
    // would pass as equal.
    EXPECT_EQ(byLetter.Code, -1) << label << " " << byLetter.Sink.Err;
    byName.Options.TypeGiven = byLetter.Options.TypeGiven = false;  // the parser's own bookkeeping
    EXPECT_TRUE(byName.Options == byLetter.Options) << label;
    // Guards against a pair in which neither side does anything. This is why rows that return to a
    // default, such as "--method dither", carry an extra "-s2": without it the record would equal
    // the defaults and fail here.
    EXPECT_NE(byName.Options, Settings{}) << label;
  }
}

TEST(ParseOptions, InputListAndStandardStreams) {
  const std::vector<SettingCase> cases = {
      {{"--input", "a", "--input=b/*.png"},
       [](Settings& s) {
         // The first --input fills InputSpec and further ones go to MoreInputs. MoreInputsWritten
         // runs parallel to it, with the name as typed at the same index.
         s.InputSpec = "A.TGA";
         s.InputSpecWritten = "a.tga";
         s.MoreInputs = {"B\\*.PNG"};
         s.MoreInputsWritten = {"b\\*.png"};
       }},
      // -i names the whole list; --input adds to it.
      {{"--input", "a", "--input", "b", "-ic"}, [](Settings& s) { s.InputSpec = "C.TGA"; s.InputSpecWritten = "c.tga"; }},
      {{"-ia", "--", "-x", "b.gif", "--force"},
       [](Settings& s) {
         // After "--" even "-x" and "--force" are file names. They get the default extension like
         // other inputs, and --force must not switch Overwrite on.
         s.InputSpec = "A.TGA";
         s.InputSpecWritten = "a.tga";
         s.MoreInputs = {"-X.TGA", "B.GIF", "--FORCE.TGA"};
         s.MoreInputsWritten = {"-x.tga", "b.gif", "--force.tga"};
       }},
      {{"--input", "-", "--output", "-"},
       [](Settings& s) {
         // An input of "-" stays bare, but the output name becomes "-.GIF", so the extension can
         // still decide the format. OutputToStandardOutput, not the name, says where the data
         // goes.
         s.InputSpec = s.InputSpecWritten = "-";
         s.OutputSpec = "-.GIF";
         s.OutputSpecWritten = "-";
         s.OutputToStandardOutput = s.OutputTypeFromExtension = true;
       }},
      {{"--output", "-", "--output-format", "png", "--input-format=.tga"},
       [](Settings& s) {
         // The format replaces the extension although it comes after --output. A leading dot is
         // dropped and the text is stored in upper case, so ".tga" becomes TGA.
         s.OutputSpec = "-.PNG";
         s.OutputSpecWritten = "-";
         s.OutputFormat = "PNG";
         s.InputFormat = "TGA";
         s.OutputToStandardOutput = s.OutputTypeFromExtension = true;
       }},
      // The letters keep their meaning: a file named "-".
      {{"-i-", "-o-"},
       [](Settings& s) {
         // The extension is added to both forms here, and OutputToStandardOutput stays false. That
         // flag is what separates this output from the one of "--output -".
         s.InputSpec = "-.TGA";
         s.InputSpecWritten = "-.tga";
         s.OutputSpec = "-.GIF";
         s.OutputSpecWritten = "-.gif";
         s.OutputTypeFromExtension = true;
       }},
      {{"--keep-going", "--no-banner", "--background", "#FF8001"},
       [](Settings& s) {
         // The digits are taken in pairs as red, green and blue: FF is 255, 80 is 128 and 01 is 1.
         // The next row leaves out the "#" and uses small letters, and both are accepted.
         s.KeepGoing = s.NoBanner = s.HasBackground = true;
         s.Background[0] = 255;
         s.Background[1] = 128;
         s.Background[2] = 1;
       }},
      {{"--background=00ff00"}, [](Settings& s) { s.HasBackground = true; s.Background[1] = 255; }},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args, HostNames);
    Settings expected;
    c.Expect(expected);
    std::string label = ::testing::PrintToString(c.Args);
    EXPECT_EQ(run.Code, -1) << label << " " << run.Sink.Err;
    // Cleared as in the comparison of long options and letters, so that rows with an output name
    // need not mention it.
    run.Options.TypeGiven = false;
    EXPECT_TRUE(run.Options == expected) << label;
  }
}

TEST(ParseOptions, LongOptionValueErrors) {
  // The message repeats the option as it was given: "--colors 0" with a blank, "--colors=300" with
  // the equals sign, and the name alone when no argument follows. Colors need exactly six
  // hexadecimal digits, so five digits and a stray "g" are both refused. "-c" followed by "64"
  // fails at "-c", before the number is looked at. Plain file names are refused too unless "--"
  // comes first.
  const std::vector<ErrorCase> cases = {
      {{"--colors", "0"}, "Parameter out of range (1-256): '--colors 0'"},
      {{"--colors=300"}, "Parameter out of range (1-256): '--colors=300'"},
      {{"--colors"}, "Parameter out of range (1-256): '--colors'"},
      {{"--shrink", "101"}, "Parameter out of range (1-100): '--shrink 101'"},
      {{"--brightness=-101"}, "Parameter out of range (-100-100): '--brightness=-101'"},
      {{"--gamma", "20"}, "Parameter out of range (0.01-10.0): '--gamma 20'"},
      {{"--type", "12"}, "Unkown output file type (allowed: g/8/16/32/24)"},
      {{"--method=fast"}, "Unknown option \"--method=fast\""},
      {{"--depth", "x"}, "Unknown option \"--depth x\""},
      {{"--background=#12345"}, "Parameter out of range (#000000-#FFFFFF): '--background=#12345'"},
      {{"--background", "#12345g"}, "Parameter out of range (#000000-#FFFFFF): '--background #12345g'"},
      {{"--output-format", "gif2"}, "Unknown option \"--output-format gif2\""},
      {{"--force=1"}, "Unknown option \"--force=1\""},
      // A value after a blank belongs to long options only.
      {{"-c", "64"}, "Parameter out of range (1-256): '-C'"},
      {{"face.png", "face.gif"}, "Options must begin with \"+\" or \"-\": \"FACE.PNG\""},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args);
    std::string label = ::testing::PrintToString(c.Args);
    EXPECT_EQ(run.Code, 2) << label;
    EXPECT_EQ(run.Sink.Err, "Error: " + c.Text + "\n") << label;
  }
}

TEST(ParseOptions, MergeWithoutAFileNameShowsTheUsage) {
  // The vector type is spelled out in both elements because nested braces alone would leave the
  // loop with no type to deduce. The two cases are a missing name and an empty one after the
  // equals sign.
  for (std::vector<std::string> args : {std::vector<std::string>{"--merge-histograms"},
                                        std::vector<std::string>{"--merge-histograms=", "a"}}) {
    ParseRun run;
    Parse(run, args);
    // The usage ends with code 1, unlike the code 2 of a wrong value.
    EXPECT_EQ(run.Code, 1) << ::testing::PrintToString(args);
    EXPECT_NE(run.Sink.Out.find("    --merge-histograms=<file> <file>...  "), std::string::npos);
  }
}

TEST(ParseOptions, ArgumentIsCutBeforeItIsLookedAt) {
  std::string name(90, 'a');
  ParseRun dos;
  Parse(dos, {"-i" + name}, DosNames);
  // The argument of 92 characters is first cut to 79, which leaves 77 letters after "-i". Adding
  // ".TGA" makes 81, and a second cut to 79 leaves ".T".
  EXPECT_EQ(dos.Options.InputSpec, std::string(77, 'A') + ".T");  // 79 characters

  ParseRun host;
  Parse(host, {"-i" + name}, HostNames);
  EXPECT_EQ(host.Options.InputSpec, std::string(90, 'A') + ".TGA");

  ParseRun cutNumber;  // the stray character lies beyond the cut
  // "-s", 76 zeros and the 5 make exactly 79 characters, so the "x" is the 80th and is gone before
  // the number is read. Left in, it would make the parameter an error.
  Parse(cutNumber, {"-s" + std::string(76, '0') + "5x"}, DosNames);
  EXPECT_EQ(cutNumber.Code, -1);
  EXPECT_EQ(cutNumber.Options.ShrinkFactor, 5);
}

TEST(ParseOptions, HostUpperCasesAsciiOnly) {
  ParseRun run;
  // The literal is split so that the "a" of "ais" is not read as part of the hex escape.
  Parse(run, {"-ofran\xC3\xA7" "ais.tga"}, HostNames);
  EXPECT_EQ(run.Options.OutputSpec, "FRAN\xC3\xA7" "AIS.TGA");
}

TEST(ParseOptions, ErrorsEndWithCodeTwoAndExactText) {
  // Several numbers would pass if they were cut to fewer bits before the range check: 65537 leaves
  // 1 in 16 bits, 4294967297 and $100000001 leave 1 in 32 bits, and 65436 becomes -100 as a signed
  // 16-bit value. The range has to be checked on the full number. For -o the message tells how far
  // the parser got: "-o(1" is no known type yet, while "-o(16" is one and lacks just the bracket.
  // A blank after a number is an error, although one before it is accepted.
  const std::vector<ErrorCase> cases = {
      {{"/q"}, "Options must begin with \"+\" or \"-\": \"/Q\""},
      {{"pic.tga"}, "Options must begin with \"+\" or \"-\": \"PIC.TGA\""},
      {{""}, "Options must begin with \"+\" or \"-\": \"\""},
      {{"-"}, "Nihil option"},
      {{"+"}, "Nihil option"},
      {{"-z"}, "Unknown option \"-Z\""},
      {{"+xyz"}, "Unknown option \"+XYZ\""},
      {{"-1"}, "Unknown option \"-1\""},
      {{"+vx"}, "\"d\" or \"q\" expected: +VX"},
      {{"+v"}, "\"d\" or \"q\" expected: +V"},
      {{"-o(12)x"}, "Unkown output file type (allowed: g/8/16/32/24)"},
      {{"-o("}, "Unkown output file type (allowed: g/8/16/32/24)"},
      {{"-o(1"}, "Unkown output file type (allowed: g/8/16/32/24)"},
      {{"-o(x)"}, "Unkown output file type (allowed: g/8/16/32/24)"},
      {{"-o(g"}, "')' expected"},
      {{"-o(8x)"}, "')' expected"},
      {{"-o(16"}, "')' expected"},
      {{"-o(32]"}, "')' expected"},
      {{"-s0"}, "Parameter out of range (1-100): '-S0'"},
      {{"-s101"}, "Parameter out of range (1-100): '-S101'"},
      {{"-s"}, "Parameter out of range (1-100): '-S'"},
      {{"-s1x"}, "Parameter out of range (1-100): '-S1X'"},
      {{"-s65537"}, "Parameter out of range (1-100): '-S65537'"},
      {{"-s4294967297"}, "Parameter out of range (1-100): '-S4294967297'"},
      {{"-s$100000001"}, "Parameter out of range (1-100): '-S$100000001'"},
      {{"-s$"}, "Parameter out of range (1-100): '-S$'"},
      {{"-s-"}, "Parameter out of range (1-100): '-S-'"},
      {{"-s5 "}, "Parameter out of range (1-100): '-S5 '"},
      {{"-s1.0"}, "Parameter out of range (1-100): '-S1.0'"},
      {{"-cb65436"}, "Parameter out of range (-100-100): '-CB65436'"},
      {{"-cb101"}, "Parameter out of range (-100-100): '-CB101'"},
      {{"-cc-101"}, "Parameter out of range (-100-100): '-CC-101'"},
      {{"-c0"}, "Parameter out of range (1-256): '-C0'"},
      {{"-c257"}, "Parameter out of range (1-256): '-C257'"},
      {{"-c,16"}, "Parameter out of range (1-256): '-C,16'"},
      {{"-c1,257"}, "Parameter out of range (1-256): '-C1,257'"},
      {{"-c1,2,3"}, "Parameter out of range (1-256): '-C1,2,3'"},
      {{"-e0"}, "Parameter out of range (1-256): '-E0'"},
      {{"-e257"}, "Parameter out of range (1-256): '-E257'"},
      {{"-cgr"}, "Parameter out of range (0.01-10.0): '-CGR'"},
      {{"-cg20"}, "Parameter out of range (0.01-10.0): '-CG20'"},
      {{"-cg0.009"}, "Parameter out of range (0.01-10.0): '-CG0.009'"},
      {{"-cg10.001"}, "Parameter out of range (0.01-10.0): '-CG10.001'"},
      {{"-cgx2"}, "Parameter out of range (0.01-10.0): '-CGX2'"},
      {{"-cg2e"}, "Parameter out of range (0.01-10.0): '-CG2E'"},
      {{"-s5", "-z"}, "Unknown option \"-Z\""},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args);
    std::string label = ::testing::PrintToString(c.Args);
    // The last row sets a valid option first, so this also shows that earlier successes do not
    // soften the code.
    EXPECT_EQ(run.Code, 2) << label;
    EXPECT_EQ(run.Sink.Err, "Error: " + c.Text + "\n") << label;
  }
}

TEST(ParseOptions, ErrorPrintsBannerOnStdout) {
  ParseRun run;
  Parse(run, {"-s0"});
  // Searching backwards from position 0 can match at the very start alone, so the banner must be
  // the first thing printed.
  EXPECT_EQ(run.Sink.Out.rfind("Huevat - Color Reduction/Promotion/Manipulation\n", 0), 0u);
  EXPECT_EQ(run.Sink.Out.find("Error"), std::string::npos);
}

// The two numbers are stored one after the other and not as a pair: "-c5," leaves FirstEntry at 5
// although the missing count ends the parse, and MaxColors keeps its default.
TEST(ParseOptions, FirstEntryIsStoredBeforeTheCountIsRead) {
  ParseRun run;
  Parse(run, {"-c5,"});
  EXPECT_EQ(run.Code, 2);
  EXPECT_EQ(run.Sink.Err, "Error: Parameter out of range (1-256): '-C5,'\n");
  EXPECT_EQ(run.Options.FirstEntry, 5);
  EXPECT_EQ(run.Options.MaxColors, 256);
}

TEST(ParseOptions, HelpShowsUsageWithCodeOne) {
  // "-h" asks for help unless a valid histogram option is made of it, so "-hr" without a file name
  // and "-hx" show the usage instead of an error. In the last row the usage ends the parse before
  // the faulty "/bad" is reached.
  const std::vector<std::vector<std::string>> cases = {
      {"-?"}, {"+?x"}, {"-h"}, {"-hr"}, {"-hx"}, {"-hxyz"}, {"-h?"}, {"-?", "/bad"},
  };
  for (const auto& args : cases) {
    ParseRun run;
    Parse(run, args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(run.Code, 1) << label;
    EXPECT_NE(run.Sink.Out.find("Usage: HUEVAT [<option>] [<option>] ...\n"), std::string::npos) << label;
    EXPECT_EQ(run.Sink.Err, "") << label;
  }
}

TEST(ParseOptions, OptionsBeforeHelpHaveTakenEffect) {
  ParseRun run;
  // Of the two factors just the one before the help request may be stored; a result of 7 would
  // mean that the parser had read on.
  Parse(run, {"-s5", "-?", "-s7"});
  EXPECT_EQ(run.Code, 1);
  EXPECT_EQ(run.Options.ShrinkFactor, 5);
}

TEST(ParseOptions, QuietBeforeFaultOrHelpPrintsNothing) {
  // The codes are those of the same faults without -q. "+q" counts like "-q".
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"-q", "-s0"}, 2}, {{"-q", "-?"}, 1}, {{"+q", "/x"}, 2}, {{"-q", "-hr"}, 1},
  };
  for (const auto& [args, code] : cases) {
    ParseRun run;
    Parse(run, args);
    EXPECT_EQ(run.Code, code) << ::testing::PrintToString(args);
    EXPECT_EQ(run.Sink.Out + run.Sink.Err, "") << ::testing::PrintToString(args);
  }
}

TEST(ParseOptions, QuietAfterFaultComesTooLate) {
  ParseRun run;
  // The error is printed and thrown while the first argument is handled, so the -q behind it has
  // not been read yet.
  Parse(run, {"-s0", "-q"});
  EXPECT_EQ(run.Code, 2);
  EXPECT_EQ(run.Sink.Err, "Error: Parameter out of range (1-100): '-S0'\n");
}

}  // namespace

namespace {

// What -h shows after its banner: the usage text --help must print alone.
std::string UsageOfDashH() {
  ParseRun run;
  Parse(run, {"-h"});
  EXPECT_EQ(run.Code, 1);
  size_t start = run.Sink.Out.find("Usage: HUEVAT");
  // Reports a missing usage but does not stop; substr would then throw std::out_of_range, which
  // fails the calling test as well. The fatal ASSERT form cannot be used in a function that
  // returns a value.
  EXPECT_NE(start, std::string::npos);
  return run.Sink.Out.substr(start);
}

}  // namespace

TEST(ParseOptions, HelpAndVersionAreTakenInArgumentOrder) {
  const std::string usage = UsageOfDashH();
  // The newline, the indentation and the trailing blank tie the match to an entry of its own in
  // the option list, not to a mention inside some other line.
  EXPECT_NE(usage.find("\n    --help "), std::string::npos);
  EXPECT_NE(usage.find("\n    --version "), std::string::npos);
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Out;  // whole standard output
  };
  // The first of the two requests decides, and nothing after it is read: "-s0" behind --help
  // raises no error, and --version followed by --help prints the version alone.
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage},
      {{"-q", "--help", "-s0"}, 0, usage},  // asked for, so shown under -q too
      {{"--version"}, 0, "huevat 1.33\n"},
      {{"-q", "--version", "--help"}, 0, "huevat 1.33\n"},
      {{"--help", "--version"}, 0, usage},
  };
  for (const auto& c : cases) {
    ParseRun run;
    Parse(run, c.Args);
    std::string label = ::testing::PrintToString(c.Args);
    EXPECT_EQ(run.Code, c.Code) << label;
    // The whole stream is compared, so the banner that -h prints in front of the usage must be
    // absent here.
    EXPECT_EQ(run.Sink.Out, c.Out) << label;
    EXPECT_EQ(run.Sink.Err, "") << label;
  }
  // Whatever comes first wins: an error, the design's -h (code 1), or -?.
  ParseRun bad;
  Parse(bad, {"-s0", "--help"});
  EXPECT_EQ(bad.Code, 2);
  ParseRun dashH;
  Parse(dashH, {"-?", "--version"});
  EXPECT_EQ(dashH.Code, 1);
  // The usage shown for "-?" has the banner, which words the version differently, so this text can
  // come just from --version.
  EXPECT_EQ(dashH.Sink.Out.find("huevat 1.33"), std::string::npos);
}

TEST(ParseOptions, HelpAndVersionTakeNoValue) {
  // With a value, or in other than small letters, these are unknown options: they end with code 2
  // and are quoted exactly as typed.
  for (std::string arg : {"--help=1", "--version=2", "--HELP", "--Version"}) {
    ParseRun run;
    Parse(run, {arg});
    EXPECT_EQ(run.Code, 2) << arg;
    EXPECT_EQ(run.Sink.Err, "Error: Unknown option \"" + arg + "\"\n") << arg;
  }
}
