// One palette for a series: histogram files over batches and runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "../support/run_support.h"
#include "run/state.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Colour = std::array<uint8_t, 3>;  // red, green, blue as the GIF stores them

namespace {

const Bytes Red = {0, 0, 252};  // blue, green, red
const Bytes Green = {0, 252, 0};
const Bytes Blue = {252, 0, 0};

// Four copies of the pixel fill the 2x2 picture, so a file adds exactly one colour to a histogram.
Bytes OneColourTga(const Bytes& bgr) {
  Bytes data;
  for (int i = 0; i < 4; ++i) data.insert(data.end(), bgr.begin(), bgr.end());
  return MakeTga(2, 2, 2, 24, 0x20, data);
}

// The colours of a GIF's table before the white fill.
std::set<Colour> GifColours(const fs::path& path) {
  Bytes gif = ReadFileBytes(path);
  std::set<Colour> colours;
  for (int entry = 0; entry < 256; ++entry) {
    // The table starts at offset 13 with three bytes per entry, so entry 1 is read from 16, 17 and
    // 18.
    Colour c = {gif[13 + 3 * entry], gif[14 + 3 * entry], gif[15 + 3 * entry]};
    // The first white entry counts as the start of the fill. A picture that itself contains this
    // white would lose the entries after it, so the fixtures use other colours.
    if (c == Colour{252, 252, 252}) break;
    colours.insert(c);
  }
  return colours;
}

// The same colours as `Red`, `Green` and `Blue` above, but in the GIF's byte order: `Red` ends in
// 252 and `R` begins with it.
const Colour R = {252, 0, 0}, G = {0, 252, 0}, B = {0, 0, 252};

class SeriesTest : public ::testing::Test {
 protected:
  // The names give the batch its order, red, green, blue, on which the growing palettes in the
  // tests depend.
  void SetUp() override {
    fs::create_directory(Dir / "in");
    fs::create_directory(Dir / "out");
    WriteFileBytes(Dir / "in" / "a.tga", OneColourTga(Red));
    WriteFileBytes(Dir / "in" / "b.tga", OneColourTga(Green));
    WriteFileBytes(Dir / "in" / "c.tga", OneColourTga(Blue));
  }
  // Every run starts with `-d`, which keeps the preview off. The list is taken by value, so the
  // insertion doesn't reach the caller.
  InProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "-d");
    return RunInProcess(args);
  }
  std::string In(const std::string& name) { return "-i" + Arg(Dir / "in" / name); }
  std::string Out(const std::string& name) { return "-o" + Arg(Dir / "out" / name); }
  TempDir Dir;
};

TEST_F(SeriesTest, NewHistogramGathersTheWholeBatch) {
  auto result = Run({In("*.tga"), Out("*.gif"), "-hn" + Arg(Dir / "series")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // Each palette is built from the pictures so far.
  EXPECT_EQ(GifColours(Dir / "out" / "a.gif"), (std::set<Colour>{R}));
  EXPECT_EQ(GifColours(Dir / "out" / "b.gif"), (std::set<Colour>{R, G}));
  // c.tga itself holds only blue; red and green can only have come through the histogram.
  EXPECT_EQ(GifColours(Dir / "out" / "c.gif"), (std::set<Colour>{R, G, B}));
  // Four bytes are the version tag alone, so a longer file must hold counts as well.
  EXPECT_EQ(ReadFileBytes(Dir / "series.kvt").size() > 4, true);
  EXPECT_NE(result.Out.find("Saving histogram...Ok.\n"), std::string::npos);
  // Every later picture reads the file saved by the one before it.
  size_t reads = 0;
  // Each search starts one character after the last hit. The first picture begins a new histogram
  // and reads nothing, so three pictures make two reads.
  for (size_t at = result.Out.find("Reading histogram...\n"); at != std::string::npos;
       at = result.Out.find("Reading histogram...\n", at + 1))
    ++reads;
  EXPECT_EQ(reads, 2u) << result.Out;

  // The saved histogram gives every picture of another batch the same palette.
  auto shared = Run({In("*.tga"), Out("*.gif"), "+o", "-hr" + Arg(Dir / "series")});
  ASSERT_EQ(shared.ExitCode, 0) << shared.Err;
  Bytes a = ReadFileBytes(Dir / "out" / "a.gif");
  Bytes c = ReadFileBytes(Dir / "out" / "c.gif");
  // 13 to 781 is the whole 768-byte colour table. The first and last pictures are compared because
  // their palettes differed most in the run before.
  EXPECT_EQ(Bytes(a.begin() + 13, a.begin() + 781), Bytes(c.begin() + 13, c.begin() + 781));
  EXPECT_EQ(GifColours(Dir / "out" / "a.gif"), (std::set<Colour>{R, G, B}));
}

TEST_F(SeriesTest, AddedHistogramGrowsAcrossRuns) {
  // With no file yet, `-ha` starts a new histogram; the second run finds the file and adds to it.
  auto first = Run({In("a.tga"), Out("a.gif"), "-ha" + Arg(Dir / "series")});
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_NE(first.Out.find("New histogram\n"), std::string::npos);
  auto second = Run({In("b.tga"), Out("b.gif"), "-ha" + Arg(Dir / "series")});
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  EXPECT_NE(second.Out.find("Reading histogram...\n"), std::string::npos);
  // b.tga is purely green, so red here proves that the first run's counts were carried over.
  EXPECT_EQ(GifColours(Dir / "out" / "b.gif"), (std::set<Colour>{R, G}));
}

TEST_F(SeriesTest, MissingReadFileSkipsEveryPictureOfTheBatch) {
  auto result = Run({In("*.tga"), Out("*.gif"), "-hr" + Arg(Dir / "none")});
  // No picture was written: every one counts as skipped, and the run ends
  // with the input problem's code.
  EXPECT_EQ(result.ExitCode, 4);
  EXPECT_NE(result.Out.find("\n0 files processed, 3 files skipped in "), std::string::npos) << result.Out;
  std::string missing = Shown(Dir / "none.kvt") + " not found!\n";
  size_t first = result.Out.find(missing);
  ASSERT_NE(first, std::string::npos);
  // The search goes on behind the first hit: the message must come again for a later picture, so
  // the batch did not stop at the first one.
  EXPECT_NE(result.Out.find(missing, first + 1), std::string::npos);
  EXPECT_TRUE(fs::is_empty(Dir / "out"));
  // True-colour output without preview never reads the file.
  auto trueColour = Run({In("a.tga"), Out("a.tga"), "-hr" + Arg(Dir / "none")});
  EXPECT_EQ(trueColour.ExitCode, 0);
  EXPECT_EQ(trueColour.Out.find("not found"), std::string::npos);
}

TEST_F(SeriesTest, PendingHistogramIsSavedWhenTheBatchEndsWithAnError) {
  // The zeros fill up a file of 60 bytes, so it is not refused merely for being almost empty.
  Bytes badBmp(60, 0);
  badBmp[14] = 12;  // the old 12-byte header
  WriteFileBytes(Dir / "in" / "z.bmp", badBmp);
  // True-colour output counts in one pass, so the histogram is still pending when Z.BMP fails.
  auto failed = Run({In("*.*"), Out("*.dis"), "-hn" + Arg(Dir / "series")});
  EXPECT_EQ(failed.ExitCode, 4);
  EXPECT_NE(failed.Out.find("Saving histogram...Ok.\n"), std::string::npos) << failed.Out;
  auto shared = Run({In("a.tga"), Out("a.gif"), "-hr" + Arg(Dir / "series")});
  ASSERT_EQ(shared.ExitCode, 0) << shared.Err;
  // The input is only red, so the other two colours must come from the file saved after the error.
  EXPECT_EQ(GifColours(Dir / "out" / "a.gif"), (std::set<Colour>{R, G, B}));
}

TEST_F(SeriesTest, FailedSaveKeepsTheHistogramAndEndsWithExitFive) {
  // The directory "missing" is never created, so the histogram file can't be opened for writing.
  std::string unwritable = Arg(Dir / "missing" / "series");
  auto result = Run({In("*.tga"), Out("*.gif"), "-hn" + unwritable});
  EXPECT_EQ(result.ExitCode, 5);
  EXPECT_NE(result.Out.find("Can't create " + Shown(Dir / "missing" / "series.kvt") + "!"), std::string::npos)
      << result.Out;
  // The histogram stayed in memory: later pictures still see the earlier ones.
  EXPECT_EQ(GifColours(Dir / "out" / "c.gif"), (std::set<Colour>{R, G, B}));
}

TEST_F(SeriesTest, SaveFailingMidwayLeavesThePreviousFileIntact) {
  // A small file system of its own that the photograph's histogram cannot fit in.
  fs::create_directory(Dir / "small");
  if (RunCommand("mount -t tmpfs -o size=16k tmpfs " + Arg(Dir / "small")).ExitCode != 0)
    GTEST_SKIP() << "needs to mount a small file system (root)";
  // The destructor unmounts on every way out of the test, including a failed ASSERT, and before
  // the fixture's `Dir` is destroyed. It is declared only after the mount succeeded, so the
  // skipped case has nothing to undo.
  struct Unmount {
    fs::path Path;
    ~Unmount() { RunCommand("umount " + Path.string()); }
  } unmount{Dir / "small"};
  // A histogram of one colour fits into the 16k and becomes the previous file that must survive.
  ASSERT_EQ(Run({In("a.tga"), Out("a.gif"), "-hn" + Arg(Dir / "small" / "series")}).ExitCode, 0);
  Bytes previous = ReadFileBytes(Dir / "small" / "series.kvt");

  fs::copy_file(SourceDir() + "/samples/astronaut.tga", Dir / "in" / "photo.tga");
  // `-ha` reads that file first and adds the photograph, so the save that runs out of space is
  // aimed at the very file it was read from.
  auto result = Run({In("photo.tga"), Out("photo.gif"), "-ha" + Arg(Dir / "small" / "series")});
  EXPECT_EQ(result.ExitCode, 5);
  EXPECT_NE(result.Out.find("Saving histogram...Disk error!\n"), std::string::npos) << result.Out;
  EXPECT_EQ(ReadFileBytes(Dir / "small" / "series.kvt"), previous);
  // Nothing half-written left; the lock's companion stays by design.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(Dir / "small")) left.insert(entry.path().filename().string());
  // Comparing the full listing also catches a temporary file under a name the test does not know.
  EXPECT_EQ(left, (std::set<std::string>{"series.kvt", ".series.kvt.huevat-lock"}));
}

TEST_F(SeriesTest, DamagedReadFileIsRefusedAndNothingIsWritten) {
  auto saved = Run({In("a.tga"), Out("a.gif"), "-hn" + Arg(Dir / "series")});
  ASSERT_EQ(saved.ExitCode, 0);
  Bytes kvt = ReadFileBytes(Dir / "series.kvt");
  // The four tag bytes before it stay as they were, so the refusal comes from the length and not
  // from the version check.
  kvt[4] = 0xFF;  // the first plane's packed length beyond any plane
  kvt[5] = 0x7F;
  WriteFileBytes(Dir / "series.kvt", kvt);
  auto result = Run({In("b.tga"), Out("b.gif"), "-hr" + Arg(Dir / "series")});
  EXPECT_EQ(result.ExitCode, 4);
  EXPECT_NE(result.Out.find("Histogram file corrupt!\n"), std::string::npos) << result.Out;
  EXPECT_FALSE(fs::exists(Dir / "out" / "b.gif"));
}

TEST_F(SeriesTest, LaterVersionIsRefusedWithItsOwnMessage) {
  struct Case {
    const char* Tag;
    std::string Message;
  };
  const Case cases[] = {
      {"KVT3", "Need later version of Huevat to read this histogram!\n"},
      {"KVT9", "Need later version of Huevat to read this histogram!\n"},
      // Version 2 is read: zeros after its header are damage.
      {"KVT2", "Histogram file corrupt!\n"},
  };
  for (const Case& c : cases) {
    Bytes kvt(200, 0);
    // Copies the four letters without the terminator; the other 196 bytes stay zero.
    std::copy_n(c.Tag, 4, kvt.begin());
    WriteFileBytes(Dir / "later.kvt", kvt);
    auto result = Run({In("a.tga"), Out("a.gif"), "-hr" + Arg(Dir / "later")});
    EXPECT_EQ(result.ExitCode, 4) << c.Tag << result.Err;
    // Searching for both texts as one shows that the message follows the "Reading" line directly.
    EXPECT_NE(result.Out.find("Reading histogram...\n" + c.Message), std::string::npos) << c.Tag << result.Out;
    EXPECT_FALSE(fs::exists(Dir / "out" / "a.gif")) << c.Tag;
  }
}

TEST_F(SeriesTest, QuietSeriesWritesNothing) {
  auto saved = Run({"-q", In("*.tga"), Out("*.gif"), "-hn" + Arg(Dir / "series")});
  EXPECT_EQ(saved.ExitCode, 0);
  EXPECT_EQ(saved.Out, "");
  EXPECT_TRUE(fs::exists(Dir / "series.kvt"));
  auto missing = Run({"-q", In("a.tga"), Out("x.gif"), "-hr" + Arg(Dir / "none")});
  EXPECT_EQ(missing.ExitCode, 4);
  // With `-q` the missing file is no longer named here, and the exit code still tells of the
  // failure.
  EXPECT_EQ(missing.Out, "");
}

}  // namespace

TEST(HistogramSave, EndsALineBegunElsewhereButCompletesItsOwn) {
  testing_support::TempDir dir;
  struct Case {
    std::string Before;
    std::string Out;
  } cases[] = {
      {"Reading PIC.TGA", "Reading PIC.TGA\nSaving histogram...Ok.\n"},  // a previewing pass's open header
      {"  16 Lines\r", "  16 Lines\rSaving histogram...Ok.\n"},          // a counter is overwritten
  };
  for (const Case& c : cases) {
    testing_support::RecordingSink sink;
    testing_support::ScriptedKeyboard keys;
    testing_support::RecordingDisplay display;
    // The clock always returns 1000, so the output can't depend on the time.
    RunEnvironment environment{sink, keys, display, [] { return uint32_t{1000}; }};
    Console console(sink);
    RunState state(environment, console);
    state.ParsedOptions.HistogramWriteFile = testing_support::DosName(dir / "H.KVT");
    HistogramAllocate(state.Hist);
    // The banner is shown and then cleared away, so the sink afterwards holds only `Before` and
    // what the save prints.
    state.Msg.ShowBanner();
    sink.Out.clear();
    // The text goes through the console and not straight to the sink, so that the console knows
    // how the line stands: an open header gets a line break before the message, a line ended by a
    // carriage return does not.
    console.Write(c.Before);
    SaveHistogram(state);
    EXPECT_EQ(sink.Out, c.Out);
    EXPECT_FALSE(state.Batch.HistogramSavePending);
    // Pairs with `HistogramAllocate` above. Only EXPECT checks stand between the two, so a failed
    // check does not skip the release.
    HistogramRelease(state.Hist);
  }
}
