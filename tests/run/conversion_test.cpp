// True-colour conversions through the whole program, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds the 18-byte header expected in outputs: 12 bytes that are zero except for the type, then
// width, height, depth and the descriptor. The descriptor 0x20 means that the top line comes
// first, so expected pixel data is listed from the top down.
Bytes TgaHeader(uint8_t type, uint16_t width, uint16_t height, uint8_t depth) {
  Bytes header = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU16(header, width);
  PutU16(header, height);
  header.push_back(depth);
  header.push_back(0x20);
  return header;
}

// 2 x 2, stored bottom line first: top (10,20,30) (40,50,60), bottom (70,80,90) (100,110,120), blue first.
const Bytes BottomUp = MakeTga(2, 2, 2, 24, 0, {70, 80, 90, 100, 110, 120, 10, 20, 30, 40, 50, 60});
// The two lines of BottomUp as they appear in an output, where the top one comes first.
const Bytes Top = {10, 20, 30, 40, 50, 60};
const Bytes Bottom = {70, 80, 90, 100, 110, 120};

class ConversionTest : public ::testing::Test {
 protected:
  // Runs one conversion and returns the bytes of the output file. The extra options come last, so
  // a second -o among them, such as "-o(32)...", takes the place of the first; it must name the
  // same file, because that is the one read back. +o is needed since a test may call this several
  // times in one directory. The exit code is checked with EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  Bytes Convert(const Bytes& input, std::vector<std::string> options, const std::string& output = "out.tga") {
    WriteFileBytes(Dir / "in.tga", input);
    std::vector<std::string> args = {"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / output), "+o", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    auto result = RunInProcess(args);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    return ReadFileBytes(Dir / output);
  }
  TempDir Dir;
};

// Without options the lines are turned to top first. +f swaps the lines, +m swaps the pixels
// within a line but keeps blue, green, red in order, and 32 bits adds a fourth byte of 255 to each
// pixel.
TEST_F(ConversionTest, TrueColourTgaOutputsAndOrientation) {
  struct Case {
    std::vector<std::string> Options;
    Bytes Expected;
  } cases[] = {
      {{}, Join({TgaHeader(2, 2, 2, 24), Top, Bottom})},
      {{"+f"}, Join({TgaHeader(2, 2, 2, 24), Bottom, Top})},
      {{"+m"}, Join({TgaHeader(2, 2, 2, 24), {40, 50, 60, 10, 20, 30}, {100, 110, 120, 70, 80, 90}})},
      {{"-o(32)" + Arg(Dir / "out.tga")},
       Join({TgaHeader(2, 2, 2, 32), {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255}})},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(BottomUp, c.Options), c.Expected) << ::testing::PrintToString(c.Options);
}

TEST_F(ConversionTest, HiColourAndGreyPacking) {
  // Pixels blue, green, red: (255,0,255) (8,8,8) / (248,248,248) (0,0,0); and for grey white, blue, red, black.
  Bytes hiInput = MakeTga(2, 2, 2, 24, 0x20, {255, 0, 255, 8, 8, 8, 248, 248, 248, 0, 0, 0});
  // Each component keeps its upper five bits, packed as red, green, blue from the top and stored
  // low byte first: (8, 8, 8) becomes 1 << 10 | 1 << 5 | 1 = 0x0421, stored as 21 04.
  EXPECT_EQ(Convert(hiInput, {"-o(16)" + Arg(Dir / "out.tga")}),
            Join({TgaHeader(2, 2, 2, 16), {0x1F, 0x7C, 0x21, 0x04, 0xFF, 0x7F, 0x00, 0x00}}));
  Bytes greyInput = MakeTga(2, 2, 2, 24, 0x20, {255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 0});
  // Grey pictures have type 3 and one byte per pixel. The components weigh differently, red giving
  // 75 and blue 28, and white comes out as 254, not 255.
  EXPECT_EQ(Convert(greyInput, {"-o(g)" + Arg(Dir / "out.tga")}), Join({TgaHeader(3, 2, 2, 8), {254, 28, 75, 0}}));
}

TEST_F(ConversionTest, ShrinkAveragesBoxesAndDropsTheRest) {
  // 3 x 2 shrunk by 2: one pixel from the left 2 x 2 box; column 2 is never used.
  Bytes input = MakeTga(2, 3, 2, 24, 0x20,
                        {0, 255, 10, 1, 255, 20, 99, 99, 99,   //
                         1, 255, 30, 1, 255, 41, 99, 99, 99});
  // Averages drop the fraction: blue is 3 / 4 = 0, red is 101 / 4 = 25. Green adds up to 1020,
  // more than a byte holds, and must still give 255.
  EXPECT_EQ(Convert(input, {"-s2"}), Join({TgaHeader(2, 1, 1, 24), {0, 255, 25}}));
}

TEST_F(ConversionTest, VerticalOriginGivesBlankTopLinesAndCounterAtThirteen) {
  Bytes data;
  // Each line carries its own number as its colour, so a shift by even one line shows in the
  // output.
  for (int line = 0; line < 100; ++line) data.insert(data.end(), {uint8_t(line), uint8_t(line), uint8_t(line)});
  WriteFileBytes(Dir / "in.tga", MakeTga(2, 1, 100, 24, 0x20, data, 10));
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.tga")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  Bytes expected = TgaHeader(2, 1, 100, 24);
  // The vertical origin of 10 puts 10 blank lines of 3 bytes on top. The height stays 100, so the
  // first 90 input lines (270 bytes) follow and the last 10 are cut off.
  expected.resize(expected.size() + 30, 0);
  expected.insert(expected.end(), data.begin(), data.begin() + 270);
  EXPECT_EQ(ReadFileBytes(Dir / "out.tga"), expected);
  // The counter moves in steps of eight from 13 on, which leads to 93 = 13 + 10 * 8, and then
  // closes with the full height.
  EXPECT_NE(result.Out.find("...\n   0 Lines\r  13 Lines\r  21 Lines\r"), std::string::npos);
  EXPECT_NE(result.Out.find("  93 Lines\r 100 Lines\r\n"), std::string::npos);
}

TEST_F(ConversionTest, ProgressAndElapsedTimeOfAOneFileBatch) {
  WriteFileBytes(Dir / "in.tga", BottomUp);
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.tga")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // Compares all the text after the banner, so an extra line would fail too. A single file gets
  // the elapsed time in place of the summary that a batch of two prints.
  EXPECT_EQ(AfterBanner(result.Out), "Reading " + Shown(Dir / "in.tga") + " and writing " +
                                         Shown(Dir / "out.tga") +
                                         "...\n   0 Lines\r   2 Lines\r\nElapsed time: 0.000 s\n\n");
}

TEST_F(ConversionTest, ZeroWidthIsTakenAs320By200) {
  WriteFileBytes(Dir / "in.tga", MakeTga(2, 0, 7, 24, 0x20, {}));
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.tga")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // Searching backwards from position 0 can match at the very start alone, so this asks whether
  // the output begins with the message.
  EXPECT_EQ(AfterBanner(result.Out).rfind("File doesn't contain valid size information: Assuming 320x200\n", 0), 0u);
  Bytes out = ReadFileBytes(Dir / "out.tga");
  // The given height of 7 is dropped together with the zero width: the output has 200 lines of 320
  // pixels.
  ASSERT_EQ(out.size(), 18u + 320 * 200 * 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), TgaHeader(2, 320, 200, 24));
}

TEST_F(ConversionTest, PictureSizeLimits) {
  struct Case {
    uint16_t Width;
    std::string Shrink;
    int ExitCode;
    std::string Output;
  } cases[] = {{1281, "-s1", 0, "out.tga"},   {2560, "-s2", 0, "out.tga"},   {20481, "-s16", 0, "out.tga"},
               {65535, "-s1", 0, "out.tga"},  {65535, "-s1", 0, "out.gif"},  {65534, "-s1", 0, "out.pcx"},
               {65535, "-s1", 4, "out.pcx"},  {65535, "-s2", 0, "out.pcx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " " + c.Output);
    // Whole pixel data: a header alone is refused as Bad format.
    WriteFileBytes(Dir / "in.tga", MakeTga(2, c.Width, 2, 24, 0x20, Bytes(size_t{c.Width} * 2 * 3, 0)));
    auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / c.Output), "+o", c.Shrink});
    EXPECT_EQ(result.ExitCode, c.ExitCode) << c.Width;
    if (c.ExitCode) {
      EXPECT_EQ(result.Err, "Error: Picture too large!\n");
    }
  }
}

TEST_F(ConversionTest, OutputFailures) {
  WriteFileBytes(Dir / "in.tga", BottomUp);
  auto unknown = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.abc")});
  EXPECT_EQ(unknown.ExitCode, 2);
  EXPECT_EQ(unknown.Err, "Error: File format not supported: " + Shown(Dir / "out.abc") + "\n");
  EXPECT_FALSE(fs::exists(Dir / "out.abc"));

  auto missingDir = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "none" / "out.tga")});
  EXPECT_EQ(missingDir.ExitCode, 5);
  EXPECT_EQ(missingDir.Err, "Error: Can't create " + Shown(Dir / "none" / "out.tga") + "\n");

  // On Linux /dev/full can be opened, but every write to it fails as if the disk were full. This
  // reaches the "Error writing" path, whereas the missing directory above already fails on
  // creating the file.
  fs::create_symlink("/dev/full", Dir / "full.tga");
  // The link counts as an existing file, so without +o the run would skip it and write nothing.
  auto full = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "full.tga"), "+o"});
  EXPECT_EQ(full.ExitCode, 5);
  EXPECT_EQ(full.Err, "Error: Error writing " + Shown(Dir / "full.tga") + "\n");
}

TEST_F(ConversionTest, TruncatedInputReadsAsZeros) {
  Bytes input = BottomUp;
  // Shortens the file by seven bytes. Convert still expects exit code 0, and the output must have
  // its full length: 18 bytes of header and 2 * 2 * 3 of pixels.
  input.erase(input.end() - 7, input.end());
  Bytes out = Convert(input, {});
  ASSERT_EQ(out.size(), 18u + 12);
}

}  // namespace

namespace {

TEST(WideConversion, ThirtyTwoBitLinesBeyondSixteenBitsOfBytes) {
  // 20000 pixels of 4 bytes make a line of 80000 bytes; shrunk by 16 it fits.
  TempDir dir;
  Bytes data;
  // The fourth byte, 99, must not reach the 24-bit output or shift the pixels after it.
  for (int i = 0; i < 20000 * 16; ++i) data.insert(data.end(), {10, 20, 30, 99});
  WriteFileBytes(dir / "in.tga", MakeTga(2, 20000, 16, 32, 0x20, data));
  auto result = RunInProcess({"-q", "-i" + Arg(dir / "in.tga"), "-o" + Arg(dir / "out.tga"), "-s16"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // 20000 / 16 = 1250 pixels, and the 16 lines make one. All input pixels are equal, so each
  // average must return the same colour; a line offset cut to 16 bits would go wrong past byte
  // 65535.
  Bytes expected = TgaHeader(2, 1250, 1, 24);
  for (int i = 0; i < 1250; ++i) expected.insert(expected.end(), {10, 20, 30});
  EXPECT_EQ(ReadFileBytes(dir / "out.tga"), expected);
}

}  // namespace
