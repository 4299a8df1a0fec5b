// The preview as the line pass drives it, through a recording display.
#include <gtest/gtest.h>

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
  keys.Keys = {' '};
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.gif")},
                             {.Display = &display, .Keys = &keys});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(display.Log, (std::vector<std::string>{"enter", "dac", "line 0", "line 1", "wait", "leave"}));
  EXPECT_TRUE(keys.Keys.empty());
  // The screen holds the file's indexes; the registers hold the file's palette.
  Bytes gif = ReadFileBytes(Dir / "out.gif");
  for (int c = 0; c < 768; ++c) ASSERT_EQ(display.Dac[c] * 4, gif[13 + c]) << c;
  EXPECT_NE(display.Screen[0], display.Screen[1]);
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
    EXPECT_TRUE(index == 99 || index == 100);
    Bytes colour(display.Dac.begin() + 3 * index, display.Dac.begin() + 3 * index + 3);
    EXPECT_EQ(colour, i == 0 ? (Bytes{63, 0, 0}) : (Bytes{0, 0, 63}));
  }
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
  EXPECT_EQ(quiet.Out + quiet.Err, "");
  EXPECT_TRUE(fs::exists(Dir / "out2.gif"));
}

TEST_F(PreviewTest, TrueColourFileOutputAndLargePicturesAreNotPreviewed) {
  RecordingDisplay display;
  auto trueColour = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.tga")}, {.Display = &display});
  EXPECT_EQ(trueColour.ExitCode, 0);
  WriteFileBytes(Dir / "wide.tga", MakeTga(2, 321, 1, 24, 0x20, std::vector<uint8_t>(321 * 3, 0)));
  auto wide = RunInProcess({"-i" + Arg(Dir / "wide.tga"), "-o" + Arg(Dir / "wide.gif")}, {.Display = &display});
  EXPECT_EQ(wide.ExitCode, 0);
  EXPECT_TRUE(display.Log.empty());
}

}  // namespace
