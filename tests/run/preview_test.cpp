// The preview as the line pass drives it, through a recording display.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two colours: red pixels left, blue pixels right, 2 x 2.
    WriteFileBytes(Dir / "in.tga", MakeTga(2, 2, 2, 24, 0x20, {0, 0, 252, 252, 0, 0, 0, 0, 252, 252, 0, 0}));
  }
  TempDir Dir;
};

TEST_F(PreviewTest, ShowsEveryLineWithTheOutputPaletteThenWaitsAndLeaves) {
  RecordingDisplay display;
  ScriptedKeyboard keys;
  // The one key answers the single "wait" in the log; the empty queue below shows that it was
  // taken.
  keys.Keys = {' '};
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.gif")},
                             {.Display = &display, .Keys = &keys});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(display.Log, (std::vector<std::string>{"enter", "dac", "line 0", "line 1", "wait", "leave"}));
  EXPECT_TRUE(keys.Keys.empty());
  // The screen holds the file's indexes; the registers hold the file's palette.
  Bytes gif = ReadFileBytes(Dir / "out.gif");
  // The registers hold 6-bit values and the file holds four times as much: 63 becomes 252. The
  // table starts at 13, after the 6-byte signature and the 7-byte screen descriptor.
  for (int c = 0; c < 768; ++c) ASSERT_EQ(display.Dac[c] * 4, gif[13 + c]) << c;
  EXPECT_NE(display.Screen[0], display.Screen[1]);
  // A screen row is 320 bytes, so offset 320 is the pixel below offset 0, and both are red. Offset
  // 2 lies right of the two-pixel picture and stays 0.
  EXPECT_EQ(display.Screen[0], display.Screen[320]);
  EXPECT_EQ(display.Screen[2], 0);
  // The previewing pass prints its header but no counter.
  std::string out = Shown(Dir / "out.gif");
  EXPECT_NE(result.Out.find("\nWriting " + out + "\nHistogram filled 0%\nNumber of colors: 2\n"), std::string::npos)
      << result.Out;
}

TEST_F(PreviewTest, PaletteOffsetReachesScreenAndRegistersAlike) {
  RecordingDisplay display;
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.gif"), "-c100,2"}, {.Display = &display});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  for (int i = 0; i < 2; ++i) {
    uint8_t index = display.Screen[i];
    // The option counts entries from 1: two colours from entry 100 on are the indexes 99 and 100.
    // Which of them gets red is left open.
    EXPECT_TRUE(index == 99 || index == 100);
    // A register takes three bytes, so index 99 starts at byte 297.
    Bytes colour(display.Dac.begin() + 3 * index, display.Dac.begin() + 3 * index + 3);
    EXPECT_EQ(colour, i == 0 ? (Bytes{63, 0, 0}) : (Bytes{0, 0, 63}));
  }
  // Entry 0 lies outside the requested range and holds the white fill.
  EXPECT_EQ(Bytes(display.Dac.begin(), display.Dac.begin() + 3), (Bytes{63, 63, 63}));
}

TEST_F(PreviewTest, WithoutADisplayTheConversionGoesOn) {
  auto loud = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.gif")});
  EXPECT_EQ(loud.ExitCode, 0);
  // The message stands on its own line after the begun header.
  EXPECT_NE(loud.Out.find("Writing " + Shown(Dir / "out.gif") + "\nVGA not detected!\n"), std::string::npos)
      << loud.Out;
  EXPECT_TRUE(fs::exists(Dir / "out.gif"));
  auto quiet = RunInProcess({"-q", "-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out2.gif")});
  EXPECT_EQ(quiet.ExitCode, 0);
  // Joining both streams checks that the missing display is not reported on either of them.
  EXPECT_EQ(quiet.Out + quiet.Err, "");
  EXPECT_TRUE(fs::exists(Dir / "out2.gif"));
}

TEST_F(PreviewTest, TrueColourFileOutputAndLargePicturesAreNotPreviewed) {
  RecordingDisplay display;
  auto trueColour = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.tga")}, {.Display = &display});
  EXPECT_EQ(trueColour.ExitCode, 0);
  // 321 pixels are one more than a screen row holds, so this is the narrowest picture that is too
  // wide.
  WriteFileBytes(Dir / "wide.tga", MakeTga(2, 321, 1, 24, 0x20, std::vector<uint8_t>(321 * 3, 0)));
  auto wide = RunInProcess({"-i" + Arg(Dir / "wide.tga"), "-o" + Arg(Dir / "wide.gif")}, {.Display = &display});
  EXPECT_EQ(wide.ExitCode, 0);
  // Both runs share this display, so one empty log covers the two cases.
  EXPECT_TRUE(display.Log.empty());
}

}  // namespace

namespace {

// Three pictures of different sizes and colours, each previewed.
TEST(PreviewJobs, SeveralWorkersShowThePreviewsOneAtATimeInBatchOrder) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    // The pictures measure 3x2, 4x3 and 5x4, so a preview shown out of turn changes the number of
    // "line" entries.
    const uint16_t width = static_cast<uint16_t>(3 + i), height = static_cast<uint16_t>(2 + i);
    Bytes pixels;
    // The cast wraps large sums: the last red byte of the third picture is 80 + 140 + 171 = 391,
    // stored as 135.
    for (int p = 0; p < width * height; ++p)
      for (int c = 0; c < 3; ++c) pixels.push_back(static_cast<uint8_t>(40 * i + 70 * c + 9 * p));
    WriteFileBytes(dir / ("p" + std::to_string(i) + ".tga"), MakeTga(2, width, height, 24, 0x20, pixels));
  }
  RecordingDisplay oneDisplay, threeDisplay;
  ScriptedKeyboard oneKeys, threeKeys;
  // One key for each of the three waits; a missing or extra wait would show in the log or in the
  // keys left over.
  oneKeys.Keys = threeKeys.Keys = {' ', ' ', ' '};
  fs::create_directory(dir / "one");
  fs::create_directory(dir / "three");
  auto byOne = RunInProcess({"-i" + Arg(dir / "p*.tga"), "-o" + Arg(dir / "one" / "*.gif"), "+d", "--jobs=1"},
                            {.Display = &oneDisplay, .Keys = &oneKeys});
  auto byThree = RunInProcess({"-i" + Arg(dir / "p*.tga"), "-o" + Arg(dir / "three" / "*.gif"), "+d", "--jobs=3"},
                              {.Display = &threeDisplay, .Keys = &threeKeys});
  ASSERT_EQ(byOne.ExitCode, 0) << byOne.Err;
  ASSERT_EQ(byThree.ExitCode, 0) << byThree.Err;
  // The single-worker run is the reference, so it is checked first: two empty logs would also be
  // equal.
  EXPECT_EQ(std::count(oneDisplay.Log.begin(), oneDisplay.Log.end(), "wait"), 3);
  EXPECT_EQ(threeDisplay.Log, oneDisplay.Log);
  EXPECT_EQ(threeDisplay.Dac, oneDisplay.Dac);
  EXPECT_EQ(threeDisplay.Screen, oneDisplay.Screen);
  EXPECT_TRUE(threeKeys.Keys.empty());
  // Makes the two outputs comparable: "three/" and "one/" both become "OUT", and the text is cut
  // at the last "processed", before the elapsed time, which differs between runs. The loop ends
  // because "OUT" contains neither prefix.
  auto names = [](std::string text, const std::string& prefix) {
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.replace(at, prefix.size(), "OUT");
    return text.substr(0, text.rfind("processed"));
  };
  EXPECT_EQ(names(byThree.Out, "three/"), names(byOne.Out, "one/"));
  for (int i = 0; i < 3; ++i) {
    const std::string n = "p" + std::to_string(i) + ".gif";
    // The number of workers must not change the files either.
    EXPECT_EQ(ReadFileBytes(dir / "three" / n), ReadFileBytes(dir / "one" / n));
  }
}

}  // namespace
