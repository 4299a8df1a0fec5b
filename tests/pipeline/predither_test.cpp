#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/kinds.h"
#include "pipeline/predither.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A line of pixels followed by sentinel bytes that must survive.
struct GuardedLine {
  explicit GuardedLine(const Bytes& pixels) : Data(pixels) { Data.insert(Data.end(), 6, 0xEE); }
  uint8_t* Line() { return Data.data(); }
  Bytes Pixels() const { return Bytes(Data.begin(), Data.end() - 6); }
  bool GuardsIntact() const { return std::all_of(Data.end() - 6, Data.end(), [](uint8_t b) { return b == 0xEE; }); }
  Bytes Data;
};

Bytes Gray(std::initializer_list<uint8_t> values) {
  Bytes line;
  for (uint8_t v : values) line.insert(line.end(), 3, v);
  return line;
}

class PreditherTest : public ::testing::Test {
 protected:
  void SetUp() override { Rows.Clear(); }
  ErrorRows Rows;
};

}  // namespace

TEST_F(PreditherTest, CutOffMasksEveryByte) {
  struct Case {
    uint8_t Mask;
    Bytes In;
    Bytes Out;
  };
  const Case cases[] = {
      {0xFC, {130, 255, 3}, {128, 252, 0}},
      {0xF8, {130, 255, 7}, {128, 248, 0}},
  };
  for (const Case& c : cases) {
    GuardedLine line(c.In);
    Predither(line.Line(), 1, 0, DepthCutOff, c.Mask, &Rows);
    EXPECT_EQ(line.Pixels(), c.Out) << "mask " << int(c.Mask);
    EXPECT_TRUE(line.GuardsIntact());
  }
}

TEST_F(PreditherTest, NoneLeavesTheLineWhateverTheMask) {
  for (uint8_t mask : {uint8_t{0xFC}, uint8_t{0xF8}}) {
    Bytes pixels = {1, 2, 3, 253, 254, 255};
    GuardedLine line(pixels);
    Predither(line.Line(), 2, 0, DepthNone, mask, &Rows);
    EXPECT_EQ(line.Pixels(), pixels);
  }
}

// One pixel, line 0: slot 0, parity (1 + 0) AND 1 = 1.
TEST_F(PreditherTest, SinglePixelSharesItsError) {
  struct Case {
    const char* What;
    uint8_t Mask;
    uint8_t Value;
    int16_t Carried;
    uint8_t Result;
    int16_t Right, Below, BelowLeft;  // current slot 1, next slot 0, next slot 1
  };
  const Case cases[] = {
      {"255 keeps the mask, no error", 0xFC, 255, 0, 252, 0, 0, 0},
      {"5 under 0xF8 becomes 0, passes 5", 0xF8, 5, 0, 0, 2, 2, 1},
      {"255 under 0xF8", 0xF8, 255, 0, 248, 0, 0, 0},
      // wanted 3 - 10 = -7, clamped to 0; e = -7: a = -2, b = -2, right -3
      {"negative carry below zero", 0xFC, 3, -10, 0, -3, -2, -2},
      // wanted 131, +2 = 133 -> 132, e = -1: a = 0, b = 0, right -1
      {"carry 1 rounds up", 0xFC, 130, 1, 132, -1, 0, 0},
  };
  for (const Case& c : cases) {
    Rows.Clear();
    for (int k = 0; k < 3; ++k) Rows.Rows[0][0][k] = c.Carried;
    GuardedLine line(Bytes(3, c.Value));
    Predither(line.Line(), 1, 0, DepthDither, c.Mask, &Rows);
    EXPECT_EQ(line.Pixels(), Bytes(3, c.Result)) << c.What;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(Rows.Rows[0][1][k], c.Right) << c.What;
      EXPECT_EQ(Rows.Rows[1][0][k], c.Below) << c.What;
      EXPECT_EQ(Rows.Rows[1][1][k], c.BelowLeft) << c.What;
    }
    EXPECT_TRUE(line.GuardsIntact());
  }
}

// Four pixels of 130, line 0, taken right to left:
//   slot 0 (pixel 3), p 0: 130 -> 132, e -2: below-left -1, below -1, right 0
//   slot 1 (pixel 2), p 1: 130 -> 132, e -2: below-left 0, below -1, right -1
//   slot 2 (pixel 1), p 0: 129 -> 128, e 1: right 1
//   slot 3 (pixel 0), p 1: 131 -> 132, e -1: right -1 into the spare slot
TEST_F(PreditherTest, UniformLineIsDitheredRightToLeft) {
  GuardedLine line(Gray({130, 130, 130, 130}));
  Rows.Rows[1][5] = {77, 77, 77};  // beyond the spare slot: never touched
  Predither(line.Line(), 4, 0, DepthDither, 0xFC, &Rows);
  EXPECT_EQ(line.Pixels(), Gray({132, 128, 132, 132}));
  EXPECT_TRUE(line.GuardsIntact());
  const int16_t below[] = {-1, -2, 0, 0};
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(Rows.Rows[1][slot][0], below[slot]) << slot;
  EXPECT_EQ(Rows.Rows[0][4][0], -1);
  EXPECT_EQ(Rows.Rows[1][5][0], 77);
}

TEST_F(PreditherTest, OddLineUsesRowOneAndClearsRowZero) {
  for (int slot = 0; slot < 3; ++slot) Rows.Rows[0][slot] = {50, 50, 50};  // stale, must be cleared
  Rows.Rows[1][0] = {-6, 0, 6};                                             // carried to the rightmost pixel
  // Pixel 1 (rightmost, slot 0, p = (2 + 1) AND 1 = 1): red 100 - 6 = 94 -> 96,
  // green 100 -> 100, blue 100 + 6 = 106 -> 108. Errors -2, 0, -2.
  GuardedLine line({100, 100, 100, 100, 100, 100});
  Predither(line.Line(), 2, 1, DepthDither, 0xFC, &Rows);
  Bytes pixels = line.Pixels();
  EXPECT_EQ(pixels[3], 108);  // blue
  EXPECT_EQ(pixels[4], 100);  // green
  EXPECT_EQ(pixels[5], 96);   // red
  // e -2, p 1: below-left ((-1) + 1) >> 1 = 0, below (-2 + 1) >> 1 = -1, right -1
  EXPECT_EQ(Rows.Rows[0][0][0], -1);
  EXPECT_EQ(Rows.Rows[0][0][1], 0);
  EXPECT_EQ(Rows.Rows[0][0][2], -1);
  EXPECT_EQ(Rows.Rows[1][1][0], -1);
  // The spare slot is not cleared, only added to: red gets the -1 of pixel 0
  // (99 -> 100, e -1, p 0: below-left -1); green had no error.
  EXPECT_EQ(Rows.Rows[0][2][0], 49);
  EXPECT_EQ(Rows.Rows[0][2][1], 50);
}

TEST_F(PreditherTest, LeftmostPixelIsReducedToo) {
  GuardedLine line(Gray({255, 1, 255}));
  Predither(line.Line(), 3, 0, DepthDither, 0xFC, &Rows);
  Bytes pixels = line.Pixels();
  for (uint8_t b : pixels) EXPECT_EQ(b & 3, 0);
  // Pixel 1: 1 + 2 = 3 -> 0, passing 1 to the left; pixel 0: 252 + 1 -> 252.
  EXPECT_EQ(pixels[3], 0);
  EXPECT_EQ(pixels[0], 252);
  EXPECT_TRUE(line.GuardsIntact());
}
