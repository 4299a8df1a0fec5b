#include "reduce/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "platform/stream.h"
#include "reduce/histogram_file.h"

namespace {

using Rgb = std::array<int, 3>;  // 8-bit red, green, blue

std::vector<uint8_t> Line(const std::vector<Rgb>& pixels) {
  std::vector<uint8_t> bytes;
  for (const Rgb& p : pixels) {
    // The colour is given red first, but the line is stored blue, green, red, the order
    // HistogramAddLine reads.
    bytes.push_back(static_cast<uint8_t>(p[2]));
    bytes.push_back(static_cast<uint8_t>(p[1]));
    bytes.push_back(static_cast<uint8_t>(p[0]));
  }
  return bytes;
}

void AddLine(Histogram& h, const std::vector<Rgb>& pixels) {
  const std::vector<uint8_t> bytes = Line(pixels);
  HistogramAddLine(h, bytes.data(), static_cast<uint16_t>(pixels.size()));
}

// count pixels of one colour, in lines of at most 1280.
void AddColor(Histogram& h, Rgb color, long count) {
  while (count > 0) {
    const long n = std::min(count, 1280L);
    AddLine(h, std::vector<Rgb>(n, color));
    count -= n;
  }
}

// Green and blue number the cell within a plane, from 0 to 4095, and the red level chooses the
// plane. A step of 1 thus moves along blue and a step of 64 along green.
uint16_t Cell(int green, int blue) { return static_cast<uint16_t>(green * 64 + blue); }

// GoogleTest builds a new fixture for each test, so a test starts with an empty version 1
// histogram.
class HistogramTest : public ::testing::Test {
 protected:
  HistogramTest() {
    HistogramAllocate(H);
    HistogramClear(H);
  }
  ~HistogramTest() override { HistogramRelease(H); }
  Histogram H;
};

struct QuantCase {
  Rgb Pixel;
  int Red, Green, Blue;  // expected levels
};

TEST_F(HistogramTest, PixelsFallIntoTheNearestSixBitCell) {
  // The expected levels follow (value + 2) / 4, capped at 63: 5 gives 1, 6 gives 2, 249 gives 62,
  // and 255 would give 64 without the cap.
  const QuantCase cases[] = {
      {{0, 0, 0}, 0, 0, 0},         {{1, 1, 1}, 0, 0, 0},          {{2, 2, 2}, 1, 1, 1},
      {{250, 250, 250}, 63, 63, 63}, {{255, 255, 255}, 63, 63, 63}, {{5, 6, 249}, 1, 2, 62},
      {{9, 130, 0}, 2, 33, 0},
  };
  for (const QuantCase& c : cases) {
    // Each case needs an empty histogram, since two of them fall into the same cell and the byte
    // is expected to be 1.
    HistogramClear(H);
    AddLine(H, {c.Pixel});
    SCOPED_TRACE(testing::Message() << c.Pixel[0] << "," << c.Pixel[1] << "," << c.Pixel[2]);
    EXPECT_EQ(H.Planes[c.Red][Cell(c.Green, c.Blue)], 1);
    EXPECT_EQ(CellCount(H, c.Red, Cell(c.Green, c.Blue)), 1u);
  }
}

TEST_F(HistogramTest, ClearEmptiesCellsTablesAndTotal) {
  // 300 pixels are enough to make an overflow entry, so the clearing has a table to empty as well
  // as a cell.
  AddColor(H, {8, 8, 8}, 300);
  H.HistogramTotal = 300;
  HistogramClear(H);
  EXPECT_EQ(H.HistogramTotal, 0);
  EXPECT_EQ(H.OverflowCount, 0);
  EXPECT_EQ(H.HighCountCount, 0);
  EXPECT_EQ(H.LookupHint, 0);
  EXPECT_EQ(H.Planes[2][Cell(2, 2)], 0);
}

TEST_F(HistogramTest, The128thPixelOfAColourMakesAnOverflowEntry) {
  const Rgb color = {20, 40, 60};  // levels 5, 10, 15
  AddColor(H, color, 127);
  EXPECT_EQ(H.Planes[5][Cell(10, 15)], 127);
  EXPECT_EQ(H.OverflowCount, 0);

  AddColor(H, color, 1);
  // The byte is now the mark 128 with low bits of 0; the 128 pixels themselves are in the entry's
  // counter.
  EXPECT_EQ(H.Planes[5][Cell(10, 15)], 128);
  ASSERT_EQ(H.OverflowCount, 1);
  EXPECT_EQ(H.Overflow[0].CellNumber, Cell(10, 15));
  // The red level sits in the low six bits and the counter of 128s starts at bit 7, so one wrap
  // adds 128.
  EXPECT_EQ(H.Overflow[0].Control, 5 + 128);
  EXPECT_EQ(CellCount(H, 5, Cell(10, 15)), 128u);

  AddColor(H, color, 300 - 128);
  EXPECT_EQ(H.Overflow[0].Control, 5 + 256);
  // 300 = 2 x 128 + 44: the counter is 2 and the byte is 128 + 44 = 172.
  EXPECT_EQ(H.Planes[5][Cell(10, 15)], 128 + 300 % 128);
  EXPECT_EQ(CellCount(H, 5, Cell(10, 15)), 300u);
}

TEST_F(HistogramTest, The65536thPixelOfAColourMakesAHighCountEntry) {
  AddColor(H, {12, 0, 4}, 65536);  // levels 3, 0, 1
  // The counter of 128s goes up to 511. 65536 = 512 x 128 therefore carries out of it, leaving
  // both byte and counter at zero beside a high count of 1.
  EXPECT_EQ(H.Planes[3][Cell(0, 1)], 128);
  ASSERT_EQ(H.OverflowCount, 1);
  EXPECT_EQ(H.Overflow[0].Control, 3 + 64);  // counter of 128s back at 0, high count present
  ASSERT_EQ(H.HighCountCount, 1);
  // The reference ties the high count to its overflow entry: 6214 for entry 0, and 4 more for each
  // entry after it.
  EXPECT_EQ(H.HighCounts[0].Reference, 6214);
  EXPECT_EQ(H.HighCounts[0].HighCount, 1);
  EXPECT_EQ(CellCount(H, 3, Cell(0, 1)), 65536u);
}

TEST_F(HistogramTest, PassingTwice65536MidLineStillCountsTheRestOfTheLine) {
  const Rgb a = {0, 0, 0};
  // 131071 = 65536 + 511 x 128 + 127, so the next pixel carries through all three stores at once.
  AddColor(H, a, 131071);
  ASSERT_EQ(CellCount(H, 0, 0), 131071u);
  AddLine(H, {a, {4, 0, 0}, {8, 0, 0}, a});
  EXPECT_EQ(H.HighCounts[0].HighCount, 2);
  EXPECT_EQ(CellCount(H, 0, 0), 131073u);
  EXPECT_EQ(CellCount(H, 1, 0), 1u);
  EXPECT_EQ(CellCount(H, 2, 0), 1u);
  // The second passing raises the existing entry; a new one would use up the table and split the
  // count.
  EXPECT_EQ(H.HighCountCount, 1);
}

TEST_F(HistogramTest, ACellAtTheLargestCountStaysThereAndTheTotalLosesTheExcess) {
  // A cell one below 65536 x 65536: high count 65535, counter 511, byte 255.
  H.Planes[7][Cell(1, 2)] = 255;
  // 0xFF80 fills the nine counter bits, giving 511 x 128 = 65408. With 127 from the byte and 65535
  // x 65536 that makes 2^32 - 1.
  H.Overflow[0] = {Cell(1, 2), static_cast<uint16_t>(7 | 64 | 0xFF80)};
  H.OverflowCount = 1;
  H.HighCounts[0] = {6214, 65535};
  H.HighCountCount = 1;
  H.HistogramTotal = 1000;
  ASSERT_EQ(CellCount(H, 7, Cell(1, 2)), 0xFFFFFFFFu);

  AddLine(H, {{28, 4, 8}, {28, 4, 12}});
  EXPECT_EQ(H.HighCounts[0].HighCount, 65535);
  // The pixel would make the cell 65536 x 65536. It is set to 65535 x 65536 instead, and the 65536
  // pixels it gives up leave the total too, which here becomes negative.
  EXPECT_EQ(H.HistogramTotal, 1000 - 65536);
  EXPECT_EQ(CellCount(H, 7, Cell(1, 2)), 65535u * 65536u);
  EXPECT_EQ(CellCount(H, 7, Cell(1, 3)), 1u);  // the line goes on
}

TEST_F(HistogramTest, EntriesOfEqualCellNumberAreToldApartByRed) {
  const Rgb a = {4, 8, 12};   // red level 1
  const Rgb b = {40, 8, 12};  // red level 10, same green and blue
  // Both colours have cell number 131, so a search by cell number alone would credit one colour's
  // wraps to the other.
  for (int i = 0; i < 260; ++i) AddLine(H, {a, b});
  // b wrapped last, so the lookup hint names b's entry when a wraps at 512.
  AddColor(H, a, 300);
  ASSERT_EQ(H.OverflowCount, 2);
  // 260 + 300 = 560 = 4 x 128 + 48, so the counter is 4. The other colour stays at 260 = 2 x 128 +
  // 4.
  EXPECT_EQ(H.Overflow[0].Control, 1 + 512);
  EXPECT_EQ(H.Overflow[1].Control, 10 + 256);
  EXPECT_EQ(CellCount(H, 1, Cell(2, 3)), 560u);
  EXPECT_EQ(CellCount(H, 10, Cell(2, 3)), 260u);
}

TEST_F(HistogramTest, CountingStopsAtThe10241stOverflowEntry) {
  // 10240 cells at 128 and one more at 127.
  std::vector<Rgb> line;
  for (int n = 0; n < 10241; ++n) {
    const Rgb color = {4 * (n / 4096), 4 * (n / 64 % 64), 4 * (n % 64)};
    // The last colour stops one pixel short of its escape, so the next pixel of it triggers the
    // entry under test.
    line.assign(n < 10240 ? 128 : 127, color);
    AddLine(H, line);
  }
  ASSERT_EQ(H.OverflowCount, 10240);
  EXPECT_FALSE(HistogramFull(H));
  // 10240 x 100 / 10241 is rounded down, so 100 is not shown before the table is full.
  EXPECT_EQ(HistogramFillPercent(H), 99);

  // The 10241st cell is (2, 32, 0); the two pixels after it must not count.
  AddLine(H, {{8, 128, 0}, {252, 252, 252}, {252, 252, 248}});
  EXPECT_EQ(H.OverflowCount, 10241);
  // The pixel that makes the last entry is itself counted; only what follows it in the line is
  // dropped.
  EXPECT_EQ(CellCount(H, 2, Cell(32, 0)), 128u);
  EXPECT_EQ(H.Planes[63][Cell(63, 63)], 0);
  EXPECT_EQ(H.Planes[63][Cell(63, 62)], 0);
  EXPECT_TRUE(HistogramFull(H));
  EXPECT_EQ(HistogramFillPercent(H), 100);

  // Nothing more may be appended to a full table.
  AddLine(H, {{252, 252, 252}});
  EXPECT_EQ(H.Planes[63][Cell(63, 63)], 0);
}

TEST_F(HistogramTest, CountingStopsAtThe500thHighCountEntry) {
  // 499 cells with a high count made directly, and one more cell at 65535.
  for (int n = 0; n < 500; ++n) {
    H.Planes[0][n] = 255;
    // Red is 0 and the counter 511 in all 500 entries. The first 499 stand for 65536 + 65535
    // pixels, and the last, without bit 64, for 65535.
    H.Overflow[n] = {static_cast<uint16_t>(n), static_cast<uint16_t>(0xFF80 | (n < 499 ? 64 : 0))};
    if (n < 499) H.HighCounts[n] = {static_cast<uint16_t>(6214 + 4 * n), 1};
  }
  H.OverflowCount = 500;
  H.HighCountCount = 499;
  EXPECT_FALSE(HistogramFull(H));

  // Cell 499 is green level 7, blue level 51.
  AddLine(H, {{0, 28, 204}, {252, 252, 252}});
  ASSERT_EQ(H.HighCountCount, 500);
  EXPECT_EQ(H.HighCounts[499].Reference, 6214 + 4 * 499);
  EXPECT_EQ(CellCount(H, 0, 499), 65536u);
  EXPECT_EQ(H.Planes[63][Cell(63, 63)], 0);
  EXPECT_TRUE(HistogramFull(H));
  EXPECT_EQ(HistogramFillPercent(H), 100);
}

struct ReplaceCase {
  const char* Name;
  std::function<void(Histogram& h, const Histogram& other)> Replace;
};

// Counting finds a wrapping cell's entry in whatever tables the histogram
// holds now: a's entry came first before and comes second now, and b's
// entry, first now, is the one the lookup hint names when a wraps.
TEST_F(HistogramTest, AWrappingCellFindsItsEntryInTablesReplacedSinceTheLastWrap) {
  const Rgb a = {4, 8, 12};    // levels 1, 2, 3
  const Rgb b = {40, 44, 48};  // levels 10, 11, 12
  const ReplaceCase cases[] = {
      {"copied", [](Histogram& h, const Histogram& other) { HistogramCopy(h, other); }},
      {"loaded",
       [](Histogram& h, const Histogram& other) {
         MemoryStream file;
         ASSERT_TRUE(WriteHistogramImage(file, other));
         MemoryStream stream(file.Bytes);
         ASSERT_EQ(ReadHistogramImage(stream, h), HistogramImageResult::Ok);
       }},
      {"cleared and counted again",
       [b, a](Histogram& h, const Histogram&) {
         HistogramClear(h);
         AddColor(h, b, 130);
         AddColor(h, a, 130);
       }},
  };
  Histogram other;
  HistogramAllocate(other);
  HistogramClear(other);
  AddColor(other, b, 130);
  AddColor(other, a, 130);
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HistogramClear(H);
    AddColor(H, a, 130);
    AddColor(H, b, 256);  // b wraps: its entry is looked up
    ASSERT_EQ(H.LookupHint, 1);
    c.Replace(H, other);
    ASSERT_EQ(H.OverflowCount, 2);
    AddColor(H, b, 126);
    AddColor(H, a, 126);
    EXPECT_EQ(CellCount(H, 10, Cell(11, 12)), 256u);
    EXPECT_EQ(CellCount(H, 1, Cell(2, 3)), 256u);
  }
  HistogramRelease(other);
}

// An entry made after a wrap has been looked up is found when its own cell
// wraps, and of two entries of one cell the first wins, even one whose
// cell byte is below 128.
TEST_F(HistogramTest, CountingAlwaysTakesTheFirstEntryOfACell) {
  const Rgb a = {4, 8, 12};  // levels 1, 2, 3
  AddColor(H, {40, 44, 48}, 130);
  AddColor(H, {80, 84, 88}, 256);  // looked up past the hint
  AddColor(H, a, 300);
  EXPECT_EQ(H.Overflow[2].Control, 1 + 256);
  EXPECT_EQ(CellCount(H, 1, Cell(2, 3)), 300u);

  // A stale entry of c before c's own: the stale one takes the 128s.
  HistogramClear(H);
  const Rgb c = {8, 12, 16};  // levels 2, 3, 4
  H.Planes[9][Cell(9, 9)] = 128;
  H.Overflow[0] = {Cell(9, 9), 9 + 128};
  H.Overflow[1] = {Cell(3, 4), 2 + 5 * 128};
  H.OverflowCount = 2;
  AddColor(H, c, 256);
  ASSERT_EQ(H.OverflowCount, 3);
  EXPECT_EQ(H.Overflow[1].Control, 2 + 6 * 128);
  EXPECT_EQ(H.Overflow[2].Control, 2 + 128);
  EXPECT_EQ(CellCount(H, 2, Cell(3, 4)), 6u * 128);
}

// Tables as a damaged or hand-made file may hold them: what ExactCounts
// gives, in either width, is what CellCount gives.
TEST_F(HistogramTest, ExactCountsAreCellCountsOfAnyTables) {
  AddColor(H, {12, 0, 4}, 131073);  // a high count
  AddColor(H, {20, 40, 60}, 300);
  AddLine(H, {{4, 8, 12}});
  H.Planes[4][100] = 0x85;  // an escape without an entry
  H.Planes[5][200] = 0x81;  // two entries: the first wins
  H.Planes[6][300] = 0x83;  // its entry claims a high count that is missing
  H.Planes[7][400] = 0x82;  // two high counts of its entry: the first wins
  H.Planes[8][500] = 20;    // below 128, with an entry all the same
  const OverflowEntry entries[] = {
      {200, 5 + 3 * 128}, {200, 5 + 9 * 128}, {300, 6 + 64 + 128}, {400, 7 + 64 + 256},
      {500, 8 + 128},     {5000, 4 + 128},    {100, 9 + 128},
  };
  for (const OverflowEntry& entry : entries) H.Overflow[H.OverflowCount++] = entry;
  const int of400 = H.OverflowCount - 4;
  H.HighCounts[H.HighCountCount++] = {static_cast<uint16_t>(6214 + 4 * of400 + 2), 9};
  H.HighCounts[H.HighCountCount++] = {static_cast<uint16_t>(6214 + 4 * of400), 3};
  H.HighCounts[H.HighCountCount++] = {static_cast<uint16_t>(6214 + 4 * of400), 4};
  H.HighCounts[H.HighCountCount++] = {static_cast<uint16_t>(6214 + 4 * 100), 5};

  std::vector<uint32_t> narrow(CubeCells, 7);
  std::vector<uint64_t> wide(CubeCells, 7);
  ExactCounts(H, narrow.data());
  ExactCounts(H, wide.data());
  for (int red = 0; red < HistogramPlanes; ++red)
    for (int cell = 0; cell < PlaneCells; ++cell) {
      const uint64_t count = CellCount(H, red, static_cast<uint16_t>(cell));
      ASSERT_EQ(narrow[CubeIndex(red, cell)], count) << red << " " << cell;
      ASSERT_EQ(wide[CubeIndex(red, cell)], count) << red << " " << cell;
    }
  EXPECT_EQ(narrow[CubeIndex(3, Cell(0, 1))], 131073u);
  EXPECT_EQ(narrow[CubeIndex(4, 100)], 5u);
  EXPECT_EQ(narrow[CubeIndex(5, 200)], 3u * 128 + 1);
  EXPECT_EQ(narrow[CubeIndex(6, 300)], 128u + 3);
  EXPECT_EQ(narrow[CubeIndex(7, 400)], (3u << 16) + 256 + 2);
  EXPECT_EQ(narrow[CubeIndex(8, 500)], 20u);
}

struct FillCase {
  uint16_t Overflow, HighCount;
  int Percent;
  bool Full;
};

TEST_F(HistogramTest, FillPercentIsTheFullerTable) {
  // The limits are 10241 and 500 entries. 5120 x 100 / 10241 gives 49 and 250 x 100 / 500 gives
  // 50, and the larger of the two is returned.
  const FillCase cases[] = {
      {0, 0, 0, false},     {5120, 250, 50, false},  {5120, 0, 49, false},   {0, 250, 50, false},
      {10240, 0, 99, false}, {10241, 0, 100, true},   {0, 499, 99, false},    {0, 500, 100, true},
  };
  for (const FillCase& c : cases) {
    H.OverflowCount = c.Overflow;
    H.HighCountCount = c.HighCount;
    SCOPED_TRACE(testing::Message() << c.Overflow << " / " << c.HighCount);
    EXPECT_EQ(HistogramFillPercent(H), c.Percent);
    EXPECT_EQ(HistogramFull(H), c.Full);
  }
}

TEST_F(HistogramTest, SumCellsWalksAlongBlueOrGreen) {
  AddColor(H, {8, 4, 0}, 3);     // (2, 1, 0)
  AddColor(H, {8, 4, 4}, 200);   // (2, 1, 1)
  AddColor(H, {8, 8, 0}, 70000); // (2, 2, 0)
  AddColor(H, {8, 4, 12}, 9);    // (2, 1, 3), beyond the runs below
  // The arguments after the start cell are the number of cells and the step. Blue 0, 1 and 2 at
  // green 1 hold 3 + 200 + 0.
  EXPECT_EQ(SumCells(H, 2, Cell(1, 0), 3, 1), 203u);
  // A step of 64 goes from green 1 to green 2 at blue 0: 3 + 70000, across a plain and an escaped
  // cell.
  EXPECT_EQ(SumCells(H, 2, Cell(1, 0), 2, 64), 70003u);
  EXPECT_EQ(SumCells(H, 2, Cell(0, 0), 3, 64), 70003u);
  EXPECT_EQ(SumCells(H, 3, Cell(1, 0), 3, 1), 0u);
}

// Version 2: a plain count a cell, however large, and the same quantisation.
TEST_F(HistogramTest, VersionTwoCountsEveryCellExactlyWithoutEscapes) {
  HistogramStart(H, 2);
  ASSERT_EQ(H.Version, 2);
  AddColor(H, {20, 40, 60}, 70000);  // levels 5, 10, 15: past 128 and 65536
  AddLine(H, {{1, 1, 1}, {0, 0, 0}, {2, 2, 2}, {255, 250, 251}, {20, 40, 60}});
  EXPECT_EQ(CellCount(H, 5, Cell(10, 15)), 70001u);
  EXPECT_EQ(CellCount(H, 0, 0), 2u);
  EXPECT_EQ(CellCount(H, 1, Cell(1, 1)), 1u);
  EXPECT_EQ(CellCount(H, 63, Cell(63, 63)), 1u);
  // CubeIndex turns red level and cell number into one index, as version 2 has a single array for
  // the whole cube.
  EXPECT_EQ(H.WideCounts[CubeIndex(5, Cell(10, 15))], 70001u);
  // Nothing goes to the version 1 store.
  EXPECT_EQ(H.OverflowCount, 0);
  EXPECT_EQ(H.Planes[5][Cell(10, 15)], 0);
  EXPECT_FALSE(HistogramFull(H));
  EXPECT_EQ(SumCells(H, 5, Cell(10, 14), 3, 1), 70001u);
  EXPECT_EQ(SumCells(H, 0, Cell(0, 0), 2, 64), 2u);

  // Counts beyond 32 bits stay exact.
  H.WideCounts[CubeIndex(5, Cell(10, 16))] = (uint64_t{3} << 40) + 7;
  EXPECT_EQ(SumCells(H, 5, Cell(10, 15), 2, 1), (uint64_t{3} << 40) + 70008);

  // Clearing empties the counts but keeps the version; only HistogramStart chooses another one.
  HistogramClear(H);
  EXPECT_EQ(H.Version, 2);
  EXPECT_EQ(CellCount(H, 5, Cell(10, 15)), 0u);
  EXPECT_EQ(H.HistogramTotal, 0);
  HistogramStart(H, 1);
  EXPECT_EQ(H.Version, 1);
  AddColor(H, {20, 40, 60}, 200);
  EXPECT_EQ(H.OverflowCount, 1);
  EXPECT_EQ(CellCount(H, 5, Cell(10, 15)), 200u);
}

struct WideFillCase {
  int64_t Total;
  int Percent;
  bool Full;
};

TEST_F(HistogramTest, VersionTwoFillIsTheTotalsShareOfTwoToTheFortyFour) {
  HistogramStart(H, 2);
  // The percentage is rounded down: 2^44 / 100 is 175921860444.16, so 175921860444 still gives 0
  // and one more gives 1. Even at 2^44 the histogram is not called full, since version 2 has no
  // table to run out of.
  const WideFillCase cases[] = {
      {0, 0, false},
      {int64_t{1} << 31, 0, false},
      {(int64_t{1} << 44) / 100, 0, false},
      {(int64_t{1} << 44) / 100 + 1, 1, false},
      {(int64_t{1} << 43), 50, false},
      {(int64_t{1} << 44) - 1, 99, false},
      {int64_t{1} << 44, 100, false},
  };
  for (const WideFillCase& c : cases) {
    H.HistogramTotal = c.Total;
    EXPECT_EQ(HistogramFillPercent(H), c.Percent) << c.Total;
    EXPECT_EQ(HistogramFull(H), c.Full) << c.Total;
  }
}

// Widening keeps every count as the escape tables held it, and the total.
TEST_F(HistogramTest, WideningKeepsEveryCountAndTheTotal) {
  AddColor(H, {20, 40, 60}, 300);     // an overflow entry
  AddColor(H, {12, 0, 4}, 131073);    // a high count
  AddColor(H, {40, 8, 12}, 5);        // a plain cell byte
  AddLine(H, {{4, 8, 12}, {4, 8, 12}});
  H.HistogramTotal = 300 + 131073 + 5 + 2;
  Histogram v1;
  HistogramAllocate(v1);
  // This copy stays in version 1 and is the reference for the cells after widening.
  HistogramCopy(v1, H);

  HistogramWiden(H);
  ASSERT_EQ(H.Version, 2);
  EXPECT_EQ(H.HistogramTotal, 300 + 131073 + 5 + 2);
  // Adding up the whole cube shows that no pixel was lost or put into a second cell, and that the
  // cells still agree with the total.
  uint64_t sum = 0;
  for (int red = 0; red < HistogramPlanes; ++red)
    for (int cell = 0; cell < PlaneCells; ++cell) {
      const uint16_t c = static_cast<uint16_t>(cell);
      ASSERT_EQ(CellCount(H, red, c), CellCount(v1, red, c)) << red << " " << cell;
      sum += CellCount(H, red, c);
    }
  EXPECT_EQ(sum, 300u + 131073 + 5 + 2);
  EXPECT_EQ(CellCount(H, 3, Cell(0, 1)), 131073u);

  // Widening again changes nothing; counting goes on in version 2.
  HistogramWiden(H);
  AddLine(H, {{12, 0, 4}});
  EXPECT_EQ(CellCount(H, 3, Cell(0, 1)), 131074u);

  // A copy takes the version with the counts, both ways.
  Histogram copy;
  HistogramAllocate(copy);
  HistogramCopy(copy, H);
  EXPECT_EQ(copy.Version, 2);
  EXPECT_EQ(CellCount(copy, 3, Cell(0, 1)), 131074u);
  // Copying version 1 over a version 2 histogram must bring back the tables too, because 131073
  // cannot be held by a cell byte alone.
  HistogramCopy(copy, v1);
  EXPECT_EQ(copy.Version, 1);
  EXPECT_EQ(CellCount(copy, 3, Cell(0, 1)), 131073u);
  EXPECT_EQ(copy.HighCountCount, 1);
  HistogramRelease(copy);
  HistogramRelease(v1);
}

}  // namespace

// The cells of eight pixels at a time (where the processor has AVX2) give
// the counts, the tables and their order of one pixel at a time: every
// component value at every position of the eight, lines of every length
// around the eights and the 1024-pixel pieces, and colours often enough
// for escapes, wraps and high counts.
TEST_F(HistogramTest, EightAtATimeCountsAsOneAtATime) {
  Histogram single;
  HistogramAllocate(single);
  HistogramClear(single);
  single.WideIndexes = false;
  std::vector<std::vector<Rgb>> lines;
  for (int shift = 0; shift < 8; ++shift) {
    std::vector<Rgb> line;
    for (int v = 0; v < 256 + shift; ++v) line.push_back({v % 256, (v * 7 + 3) % 256, 255 - v % 256});
    lines.push_back(line);
  }
  uint32_t seed = 5;
  auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  std::vector<Rgb> colours;
  for (int c = 0; c < 40; ++c) colours.push_back({int(next() % 256), int(next() % 256), int(next() % 256)});
  for (int n = 0; n < 900; ++n) {
    const int widths[] = {1, 7, 8, 9, 15, 16, 17, 1023, 1024, 1025, 2500};
    std::vector<Rgb> line(widths[next() % 11]);
    for (Rgb& p : line) p = colours[next() % (n < 600 ? 40 : 2)];
    lines.push_back(line);
  }
  for (const auto& line : lines) {
    AddLine(H, line);
    AddLine(single, line);
  }
  ASSERT_GT(single.HighCountCount, 0);
  for (int red = 0; red < HistogramPlanes; ++red)
    ASSERT_TRUE(std::equal(H.Planes[red], H.Planes[red] + PlaneCells, single.Planes[red])) << red;
  ASSERT_EQ(H.OverflowCount, single.OverflowCount);
  for (int i = 0; i < single.OverflowCount; ++i) {
    EXPECT_EQ(H.Overflow[i].CellNumber, single.Overflow[i].CellNumber) << i;
    EXPECT_EQ(H.Overflow[i].Control, single.Overflow[i].Control) << i;
  }
  ASSERT_EQ(H.HighCountCount, single.HighCountCount);
  for (int i = 0; i < single.HighCountCount; ++i) {
    EXPECT_EQ(H.HighCounts[i].Reference, single.HighCounts[i].Reference) << i;
    EXPECT_EQ(H.HighCounts[i].HighCount, single.HighCounts[i].HighCount) << i;
  }
  HistogramRelease(single);
}
