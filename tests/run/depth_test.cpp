// Depth reduction as the batch decides it per picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// A 4 x 1 picture whose values are not multiples of 4 or 8.
const Bytes Pixels = {130, 131, 133, 255, 254, 3, 5, 6, 7, 200, 201, 202};

class DepthTest : public ::testing::Test {
 protected:
  Bytes Convert(std::vector<std::string> options, const std::string& type = "") {
    WriteFileBytes(Dir / "in.tga", MakeTga(2, 4, 1, 24, 0x20, Pixels));
    std::vector<std::string> args = {"-q", "-i" + Arg(Dir / "in.tga"), "-o" + type + Arg(Dir / "out.tga"), "+o"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(RunInProcess(args).ExitCode, 0);
    Bytes out = ReadFileBytes(Dir / "out.tga");
    return Bytes(out.begin() + 18, out.end());
  }
  TempDir Dir;
};

TEST_F(DepthTest, CutOffKeepsSixBitsAndIsDroppedForHiColour) {
  EXPECT_EQ(Convert({"+vc"}), (Bytes{128, 128, 132, 252, 252, 0, 4, 4, 4, 200, 200, 200}));
  // 16-bit output drops the same low bits itself, so cut-off changes nothing there.
  EXPECT_EQ(Convert({"+vc"}, "(16)"), Convert({}, "(16)"));
}

TEST_F(DepthTest, DitherRoundsToTheMaskAndCarriesTheError) {
  Bytes sixBits = Convert({"+vd"});
  for (uint8_t value : sixBits) EXPECT_EQ(value % 4, 0);
  // For 16-bit output the dither works on five bits, and so differs from plain packing.
  EXPECT_NE(Convert({"+vd"}, "(16)"), Convert({}, "(16)"));
}

TEST_F(DepthTest, PalettedInputTurnsDitheringOffForTheRestOfTheBatch) {
  fs::create_directory(Dir / "in");
  fs::create_directory(Dir / "out");
  WriteFileBytes(Dir / "in" / "b.tga", MakeTga(2, 4, 1, 24, 0x20, Pixels));
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "in" / "b.tga"), "-o" + Arg(Dir / "in" / "a.gif"), "-d"}).ExitCode, 0);
  auto result = RunInProcess({"-i" + Arg(Dir / "in" / "*.*"), "-o" + Arg(Dir / "out" / "*.tga"), "+vd", "-d"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out.find("predithering"), std::string::npos) << result.Out;
  Bytes out = ReadFileBytes(Dir / "out" / "b.tga");
  EXPECT_EQ(Bytes(out.begin() + 18, out.end()), Pixels);
}

// -o(16)x -o(g)y: the first picture is dithered to five bits, as the 16 says;
// once its grey writer is made, the bits are 8 and later pictures get six.
TEST_F(DepthTest, AGreyWriterChangesTheMaskOfTheFollowingPictures) {
  fs::create_directory(Dir / "in");
  fs::create_directory(Dir / "batch");
  Bytes other = Pixels;
  std::reverse(other.begin(), other.end());
  WriteFileBytes(Dir / "in" / "a.tga", MakeTga(2, 4, 1, 24, 0x20, Pixels));
  WriteFileBytes(Dir / "in" / "b.tga", MakeTga(2, 4, 1, 24, 0x20, other));
  auto grey = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-q", "-d", "+vd", "+o"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(RunInProcess(all).ExitCode, 0);
  };
  grey({"-i" + Arg(Dir / "in" / "*.tga"), "-o(16)x", "-o(g)" + Arg(Dir / "batch") + "/*.tga"});
  grey({"-i" + Arg(Dir / "in" / "a.tga"), "-o(16)x", "-o(g)" + Arg(Dir / "five.tga")});
  grey({"-i" + Arg(Dir / "in" / "b.tga"), "-o(g)" + Arg(Dir / "six.tga")});
  grey({"-i" + Arg(Dir / "in" / "b.tga"), "-o(16)x", "-o(g)" + Arg(Dir / "b_five.tga")});
  EXPECT_EQ(ReadFileBytes(Dir / "batch" / "a.tga"), ReadFileBytes(Dir / "five.tga"));
  EXPECT_EQ(ReadFileBytes(Dir / "batch" / "b.tga"), ReadFileBytes(Dir / "six.tga"));
  // The two masks give different bytes here, so the comparison above means something.
  EXPECT_NE(ReadFileBytes(Dir / "b_five.tga"), ReadFileBytes(Dir / "six.tga"));
}

}  // namespace
