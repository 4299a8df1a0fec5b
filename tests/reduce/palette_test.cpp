/*
 * Checks the building of a palette by splitting a 64 x 64 x 64 colour histogram into boxes, with
 * one palette entry for the mean of a box. The fixture counts pixels into H, Build runs
 * BuildPalette on it, and the tests then read Output, Builder and the progress text in Told. This
 * state lasts for a whole test, so a test with several cases resets the histogram before each
 * case, and Told where it is compared. Expected values pin rounding, ties and order exactly. Later
 * tests write the histogram's storage directly to reach escaped counts, wrapped sums and counts
 * beyond 32 bits.
 */
#include "reduce/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>


namespace {

using Levels = std::array<int, 3>;  // 6-bit red, green, blue

// Count must stay within 65535, because Add passes it on as a 16-bit line width.
struct Pixels {
  Levels Color;
  int Count;
};

class PaletteTest : public ::testing::Test {
 protected:
  PaletteTest() {
    HistogramAllocate(H);
    HistogramClear(H);
  }
  ~PaletteTest() override { HistogramRelease(H); }

  // Counts pixels of the given levels, and the total as the driver does.
  void Add(const std::vector<Pixels>& pixels) {
    // Each element becomes a line of its own. Bytes go in as blue, green, red, so the component
    // loop runs backwards, and a 6-bit level times 4 gives the 8-bit value: 63 becomes 252. The
    // total is raised here because counting a line leaves that to the caller.
    for (const Pixels& p : pixels) {
      std::vector<uint8_t> line;
      for (int i = 0; i < p.Count; ++i)
        for (int c = 2; c >= 0; --c) line.push_back(static_cast<uint8_t>(4 * p.Color[c]));
      HistogramAddLine(H, line.data(), static_cast<uint16_t>(p.Count));
      H.HistogramTotal += p.Count;
    }
  }

  // Builder and Output are overwritten by the next call, so a test reads them before it builds
  // again. firstEntry counts from 1.
  PaletteResult Build(uint16_t maxColors, uint16_t firstEntry = 1) {
    return BuildPalette(Builder, H, maxColors, firstEntry, Output, Out);
  }

  Levels Entry(int i) const { return {Output[i * 3], Output[i * 3 + 1], Output[i * 3 + 2]}; }
  std::vector<Levels> Entries(int n) const {
    std::vector<Levels> entries;
    for (int i = 0; i < n; ++i) entries.push_back(Entry(i));
    return entries;
  }
  // Entries past the colours in use must hold the top level, 63, in all three components, up to
  // the end of the 256-entry table.
  void ExpectUnusedWhite(int colorCount) const {
    for (int i = colorCount; i < 256; ++i) EXPECT_EQ(Entry(i), (Levels{63, 63, 63})) << "entry " << i;
  }

  Histogram H;
  PaletteBuilder Builder;
  Palette Output{};
  // The progress told, as "steps/colours" for each step, "break" and "end".
  std::string Told;
  // Appends to Told and never clears it. A step that splits raises the colour count and one that
  // closes a box leaves it, so "1/2 2/2" reads as a split followed by a closing.
  PaletteProgress Out = [this](PaletteEvent event, int steps, int colors) {
    if (!Told.empty()) Told += " ";
    if (event == PaletteEvent::Step) Told += std::to_string(steps) + "/" + std::to_string(colors);
    if (event == PaletteEvent::NoBoxLeft) Told += "break";
    if (event == PaletteEvent::Finished) Told += "end";
  };
};

TEST_F(PaletteTest, OneColourIsOneClosedBoxAfterOneStep) {
  for (int count : {1, 2}) {  // one pixel gives its slice back, two keep it
    SCOPED_TRACE(count);
    HistogramClear(H);
    Told.clear();
    Add({{{10, 20, 30}, count}});
    const PaletteResult result = Build(256);
    EXPECT_EQ(result.ColorCount, 1);
    EXPECT_EQ(result.PaletteOffset, 0);
    EXPECT_EQ(Builder.Steps, 1);
    EXPECT_EQ(Builder.OpenBoxes, 0);
    EXPECT_EQ(Entry(0), (Levels{10, 20, 30}));
    ExpectUnusedWhite(1);
    EXPECT_EQ(Told, "0/0 1/1 end");
    // Valid only after Build, as it reads the boxes left in Builder. High is exclusive: blue level
    // 30 alone gives Low 30 and High 31, hence a volume of 1.
    const GreatestBoxResult greatest = GreatestBox(Builder);
    EXPECT_EQ(greatest.Volume, 1);
    EXPECT_EQ(greatest.Low[0], 10);
    EXPECT_EQ(greatest.High[2], 31);
  }
}

TEST_F(PaletteTest, FewerColoursThanAllowedComeOutExactByFallingCount) {
  Add({{{1, 2, 3}, 5}, {{60, 2, 3}, 9}, {{1, 50, 3}, 2}, {{1, 2, 40}, 7}});
  const PaletteResult result = Build(256);
  EXPECT_EQ(result.ColorCount, 4);
  EXPECT_EQ(Entries(4), (std::vector<Levels>{{60, 2, 3}, {1, 2, 40}, {1, 2, 3}, {1, 50, 3}}));
  ExpectUnusedWhite(4);
  // Three splits and four single cells closed.
  EXPECT_EQ(Builder.Steps, 7);
  EXPECT_TRUE(Told.ends_with(" 7/4 end")) << Told;
  EXPECT_EQ(GreatestBox(Builder).Volume, 1);
}

// LevelCounts varies one axis while OnAxis holds the other two fixed. Expected is in palette
// order, the box with more pixels first, not in order of level.
struct SplitCase {
  const char* Name;
  int Axis;
  std::vector<std::pair<int, int>> LevelCounts;  // level on the axis, pixels
  std::vector<int> Expected;                     // palette levels on the axis
};

Levels OnAxis(int axis, int level) {
  Levels color = {5, 6, 7};
  color[axis] = level;
  return color;
}

TEST_F(PaletteTest, ASplitHalvesThePixelsOfTheBoxBySlices) {
  // Slices are added from the low end until half the pixels are reached, and the last one stays if
  // that is at least as close to half. For 2 5 1, half of 8 is 4: keeping level 11 gives 7, 3
  // away, while dropping it gives 2, 2 away, so it goes back. The upper box then has 6 pixels with
  // mean 67 / 6, rounded to 11, and sorts first. For 2 2 2, sums 2 and 4 are equally far from 3,
  // so level 11 stays and the mean 10.5 rounds to 11.
  const SplitCase cases[] = {
      {"3 and 1: the slice stays below", 0, {{10, 3}, {20, 1}}, {10, 20}},
      {"2 2 2: equal distances keep the slice below", 0, {{10, 2}, {11, 2}, {12, 2}}, {11, 12}},
      {"2 5 1: the slice goes back up", 0, {{10, 2}, {11, 5}, {12, 1}}, {11, 10}},
      {"2 5 1 along green", 1, {{10, 2}, {11, 5}, {12, 1}}, {11, 10}},
      {"2 5 1 along blue", 2, {{10, 2}, {11, 5}, {12, 1}}, {11, 10}},
      {"2 2 2 along blue", 2, {{10, 2}, {11, 2}, {12, 2}}, {11, 12}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HistogramClear(H);
    for (const auto& [level, count] : c.LevelCounts) Add({{OnAxis(c.Axis, level), count}});
    const PaletteResult result = Build(2);
    ASSERT_EQ(result.ColorCount, 2);
    EXPECT_EQ(Builder.Steps, 1);
    EXPECT_EQ(Entries(2), (std::vector<Levels>{OnAxis(c.Axis, c.Expected[0]), OnAxis(c.Axis, c.Expected[1])}));
  }
}

TEST_F(PaletteTest, OnEqualExtentsRedIsSplitBeforeGreenBeforeBlue) {
  // Red and green both span two levels. The second entry tells the axis: a split along red leaves
  // {11, 10, 0} alone above, one along green would leave {10, 11, 0}. The first entry is the same
  // either way, since 31 / 3 rounds to 10.
  Add({{{10, 10, 0}, 2}, {{11, 10, 0}, 1}, {{10, 11, 0}, 1}});
  Build(2);
  EXPECT_EQ(Entries(2), (std::vector<Levels>{{10, 10, 0}, {11, 10, 0}}));

  // The same pattern moved to green and blue, with red flat, settles the second half of the order.
  HistogramClear(H);
  Add({{{0, 10, 10}, 2}, {{0, 11, 10}, 1}, {{0, 10, 11}, 1}});
  Build(2);
  EXPECT_EQ(Entries(2), (std::vector<Levels>{{0, 10, 10}, {0, 11, 10}}));
}

TEST_F(PaletteTest, OfBoxesWithEqualPriorityTheLowerIndexIsSplit) {
  // The first split leaves two boxes of 2 pixels and volume 3 each.
  Add({{{10, 0, 0}, 1}, {{10, 0, 2}, 1}, {{40, 0, 0}, 1}, {{40, 0, 2}, 1}});
  // Box 0, at red 10, is split along blue and its upper half becomes box 2. Box 1, at red 40,
  // stays whole with mean blue 1 and comes first with its 2 pixels. Had box 1 been split instead,
  // the first entry would be {10, 0, 1}.
  const PaletteResult result = Build(3);
  ASSERT_EQ(result.ColorCount, 3);
  EXPECT_EQ(Builder.Steps, 2);
  // Equal counts: the quicksort puts box 2 before box 0.
  EXPECT_EQ(Entries(3), (std::vector<Levels>{{40, 0, 1}, {10, 0, 2}, {10, 0, 0}}));
}

struct SortCase {
  std::vector<int32_t> Keys;
  std::vector<int> Order;  // original positions, in sorted order
};

// Keys sort upwards and as signed numbers, so -1 comes before 5. The sort is not stable: two equal
// keys swap places, yet in 5 3 5 1 the two fives keep theirs. Palettes with equal counts depend on
// this, so another sorting method would change their entry order.
TEST(SortPalette, OrderOfEqualKeysFollowsTheExchanges) {
  const SortCase cases[] = {
      {{1}, {0}},       {{2, 1}, {1, 0}},         {{7, 7}, {1, 0}},
      {{7, 7, 7}, {2, 1, 0}}, {{5, 3, 5, 1}, {3, 1, 0, 2}}, {{-1, 5}, {0, 1}},
  };
  for (const SortCase& c : cases) {
    Palette palette{};
    std::vector<int32_t> keys = c.Keys;
    uint8_t sortedToIndex[256];
    const int n = static_cast<int>(keys.size());
    for (int i = 0; i < n; ++i) {
      // Each triple is marked with its original position, so the checks can tell that the colours
      // and the index table moved together with the keys.
      sortedToIndex[i] = static_cast<uint8_t>(i);
      palette[i * 3] = static_cast<uint8_t>(i);
      palette[i * 3 + 1] = static_cast<uint8_t>(10 + i);
      palette[i * 3 + 2] = static_cast<uint8_t>(20 + i);
    }
    // The last argument is the index of the last element, not a count.
    SortPalette(palette, keys.data(), sortedToIndex, 0, n - 1);
    for (int i = 0; i < n; ++i) {
      const int from = c.Order[i];
      SCOPED_TRACE(testing::Message() << "keys of size " << n << ", position " << i);
      EXPECT_EQ(sortedToIndex[i], from);
      EXPECT_EQ(keys[i], c.Keys[from]);
      EXPECT_EQ(palette[i * 3 + 1], 10 + from);
    }
  }
}

struct OffsetCase {
  int Colours;
  uint16_t MaxColors, FirstEntry;
  int ColorCount, Offset;
};

TEST_F(PaletteTest, PaletteOffsetKeepsTheColoursWithinTheTable) {
  // The offset is the first entry less 1, lowered where needed so that the colours end within 256
  // entries. Sixteen colours from entry 250 would start at 249 and run past the end, so they start
  // at 256 - 16 = 240. Four colours from 255 move from 254 to 252, while a single colour from 256
  // fits at 255.
  const OffsetCase cases[] = {
      {20, 16, 250, 16, 240}, {4, 256, 1, 4, 0}, {4, 256, 17, 4, 16}, {4, 256, 255, 4, 252}, {1, 256, 256, 1, 255},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Colours << " colours, -c" << c.MaxColors << ", first " << c.FirstEntry);
    HistogramClear(H);
    // Red levels 3 apart keep up to 20 colours distinct and within the cube, the highest being 57.
    for (int i = 0; i < c.Colours; ++i) Add({{{3 * i, 0, 0}, 1}});
    const PaletteResult result = Build(c.MaxColors, c.FirstEntry);
    EXPECT_EQ(result.ColorCount, c.ColorCount);
    EXPECT_EQ(result.PaletteOffset, c.Offset);
  }
}

TEST_F(PaletteTest, NeverMoreThan256Colours) {
  // Gives 300 different cells, filling red first and then moving up in green, so there are more
  // colours than table entries.
  for (int i = 0; i < 300; ++i) Add({{{i % 64, i / 64, 0}, 1 + i % 3}});
  // An empty PaletteProgress must be accepted and not called. Told belongs to the fixture's own
  // callback, so it stays empty here.
  const PaletteResult result = BuildPalette(Builder, H, 256, 1, Output, PaletteProgress());
  EXPECT_EQ(result.ColorCount, 256);
  EXPECT_EQ(result.PaletteOffset, 0);
  EXPECT_EQ(Told, "");  // quiet
}

struct MeanCase {
  const char* Name;
  std::vector<Pixels> Counted;
  Levels Expected;
};

// With a limit of one colour the palette is the mean of all pixels.
TEST_F(PaletteTest, OneColourAllowedGivesTheRoundedMeanOfAllPixels) {
  // Half a level rounds up: 21 / 2 = 10.5 gives 11, 31 / 3 = 10.33 gives 10 and 32 / 3 = 10.67
  // gives 11. No split takes place, so Steps stays 0 and the progress goes from the start straight
  // to the end.
  const MeanCase cases[] = {
      {"10 and 11 round half up", {{{10, 0, 0}, 1}, {{11, 0, 0}, 1}}, {11, 0, 0}},
      {"two 10s and an 11 round down", {{{10, 0, 0}, 2}, {{11, 0, 0}, 1}}, {10, 0, 0}},
      {"a 10 and two 11s round up", {{{0, 0, 10}, 1}, {{0, 0, 11}, 2}}, {0, 0, 11}},
      {"each component its own", {{{1, 2, 3}, 1}, {{3, 4, 5}, 1}}, {2, 3, 4}},
  };
  for (const MeanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HistogramClear(H);
    Told.clear();
    Add(c.Counted);
    const PaletteResult result = Build(1);
    EXPECT_EQ(result.ColorCount, 1);
    EXPECT_EQ(Builder.Steps, 0);
    EXPECT_EQ(Entry(0), c.Expected);
    ExpectUnusedWhite(1);
    EXPECT_EQ(Told, "0/0 end");
  }
}

TEST_F(PaletteTest, GreatestBoxGivesTheLargestVolume) {
  Add({{{10, 20, 30}, 1}, {{11, 22, 30}, 1}});
  Build(1);
  const GreatestBoxResult greatest = GreatestBox(Builder);
  // Even with no split the box is shrunk to the occupied cells: 2 levels of red, 3 of green and 1
  // of blue make 6. Green level 21 is empty but lies between two occupied ones, so it counts.
  EXPECT_EQ(greatest.Volume, 6);
  EXPECT_EQ((Levels{greatest.Low[0], greatest.Low[1], greatest.Low[2]}), (Levels{10, 20, 30}));
  EXPECT_EQ((Levels{greatest.High[0], greatest.High[1], greatest.High[2]}), (Levels{12, 23, 31}));
}

TEST_F(PaletteTest, AnEmptyHistogramBreaksOff) {
  const PaletteResult result = Build(256);
  // With no pixels there is no box to split, so the loop breaks off before its first step. One
  // black entry still comes out, and the box keeps the volume of the whole cube because there is
  // no occupied cell to shrink it to.
  EXPECT_EQ(Told, "0/0 break end");
  EXPECT_EQ(result.ColorCount, 1);
  EXPECT_EQ(Builder.Steps, 0);
  EXPECT_EQ(Entry(0), (Levels{0, 0, 0}));
  ExpectUnusedWhite(1);
  EXPECT_EQ(GreatestBox(Builder).Volume, 64 * 64 * 64);
}

struct ExcessCase {
  const char* Name;
  std::vector<Pixels> Counted;
  int32_t Total;
  int Steps;
  Levels Expected;
};

// A total that disagrees with the cells (a damaged histogram file) must
// keep every walk inside the cube.
TEST_F(PaletteTest, ATotalThatDisagreesWithTheCellsStaysInsideTheCube) {
  // With a total of 1000, half is 500, which the counted cells never reach, so the walk has to
  // stop at the edge of the box. The mean divides by the total, and 30 / 1000 rounds to 0, hence
  // black. In the last case 4 x 63 / 2 = 126 lies above the top level and is capped at 63.
  const ExcessCase cases[] = {
      {"total without cells", {}, 5, 0, {0, 0, 0}},
      {"one pixel, total 1000", {{{10, 20, 30}, 1}}, 1000, 1, {0, 0, 0}},
      {"both ends of red, total 1000", {{{0, 0, 0}, 1}, {{63, 0, 0}, 1}}, 1000, 1, {0, 0, 0}},
      {"total below the cells caps the mean", {{{63, 63, 63}, 4}}, 2, 1, {63, 63, 63}},
  };
  for (const ExcessCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HistogramClear(H);
    Add(c.Counted);
    // Set after Add, which has just raised the total to the true count.
    H.HistogramTotal = c.Total;
    const PaletteResult result = Build(256);
    EXPECT_EQ(result.ColorCount, 1);
    EXPECT_EQ(Builder.Steps, c.Steps);
    EXPECT_EQ(Entry(0), c.Expected);
  }
}

// A cell of a version 1 histogram as counting leaves it, with the total.
void Put(Histogram& h, Levels color, uint32_t count) {
  // Planes are chosen by red; within a plane green is the high part of the cell number and blue
  // the low part.
  const uint16_t cell = static_cast<uint16_t>(color[1] * 64 + color[2]);
  // Added as unsigned so that the huge counts of the wrapping case wrap at 32 bits instead of
  // overflowing a signed number.
  h.HistogramTotal = static_cast<int32_t>(static_cast<uint32_t>(h.HistogramTotal) + count);
  uint8_t& byte = h.Planes[color[0]][cell];
  if (count < 128) {
    byte = static_cast<uint8_t>(count);
    return;
  }
  // An escaped count is spread over two places: the low 7 bits stay in the byte under the 0x80
  // flag, and bits 7 to 15 go into the overflow entry above the red level. For 1000 at red 10 the
  // byte holds 0x80 | 104 and the control word 896 | 10, and 896 + 104 = 1000.
  byte = static_cast<uint8_t>(0x80 | (count & 0x7F));
  uint16_t control = static_cast<uint16_t>((count & 0xFF80) | color[0]);
  // Bits from 16 up need a further entry, announced by bit 6 of the control word, which red levels
  // up to 63 leave free. It is numbered from OverflowCount, so it must be written before the
  // increment below.
  if (count >= 65536) {
    control |= 64;
    h.HighCounts[h.HighCountCount++] = {static_cast<uint16_t>(6214 + 4 * h.OverflowCount),
                                        static_cast<uint16_t>(count >> 16)};
  }
  h.Overflow[h.OverflowCount++] = {cell, control};
}

struct TableCase {
  const char* Name;
  std::function<void(Histogram& h)> Fill;
  uint16_t MaxColors;
  std::vector<Levels> Expected;
  const char* Told;
  int64_t GreatestVolume;
};

// A version 1 histogram is read as its lookups read it: a cell is occupied
// by its byte, its count is that of its first entry, and the slice sums
// wrap at 32 bits.
TEST_F(PaletteTest, VersionOneCellsCountAsTheirLookupsCountThem) {
  // The volumes and colours expose how cells were read. In the first case 151632 is 52 x 54 x 54,
  // the box from red 12, green 10 and blue 10 to the far corner, so the uncounted escape still
  // holds the box open. In the second, 1000 pixels at each of red 10 and 20 give 15; using the
  // later entry would pull the mean to 10. In the third, 5 x 2^30 wraps to 2^30, and dividing the
  // unwrapped level sums by it gives 50, 25 and 27.
  const TableCase cases[] = {
      {"an escape without its entry is occupied and counts nothing",
       [](Histogram& h) {
         Put(h, {10, 10, 10}, 40);
         Put(h, {12, 10, 10}, 40);
         h.Planes[63][63 * 64 + 63] = 0x80;
       },
       256, {{12, 10, 10}, {10, 10, 10}}, "0/0 1/2 2/2 3/2 end", 151632},
      {"the first of two entries of a cell counts",
       [](Histogram& h) {
         Put(h, {10, 0, 0}, 1000);
         h.Overflow[h.OverflowCount++] = {0, 10 + 300 * 128};
         Put(h, {20, 0, 0}, 1000);
       },
       1, {{15, 0, 0}}, "0/0 end", 11},
      {"slice sums wrap at 32 bits",
       [](Histogram& h) {
         Put(h, {10, 5, 5}, 3u << 30);
         Put(h, {10, 5, 6}, 1u << 31);
         Put(h, {20, 5, 5}, 5);
         Put(h, {30, 5, 5}, 1u << 29);
       },
       256, {{50, 25, 27}, {30, 5, 5}, {20, 5, 5}}, "0/0 1/2 2/3 3/3 4/3 5/3 end", 2},
  };
  // A histogram of few escapes is read through its lookups, one of many
  // through the resolved cube: entries past the real ones, for cells that
  // hold no escape, take it there without changing a count.
  for (const bool padded : {false, true}) {
    for (const TableCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (padded ? ", with 100 more entries" : ""));
      HistogramClear(H);
      Told.clear();
      c.Fill(H);
      // Added after Fill, so the real entries remain the first for their cells. They name red 62,
      // where no case has a pixel.
      if (padded)
        for (uint16_t cell = 0; cell < 100; ++cell) H.Overflow[H.OverflowCount++] = {cell, 62 | 128};
      const PaletteResult result = Build(c.MaxColors);
      EXPECT_EQ(Entries(result.ColorCount), c.Expected);
      ExpectUnusedWhite(result.ColorCount);
      EXPECT_EQ(Told, c.Told);
      EXPECT_EQ(GreatestBox(Builder).Volume, c.GreatestVolume);
    }
  }
}

// Everything a construction leaves, for comparing two of them.
struct Construction {
  std::vector<uint8_t> Palette;
  PaletteResult Result;
  int Steps;
  std::string Told;
  std::vector<std::vector<int64_t>> Boxes;
  std::vector<int64_t> Greatest;
  bool operator==(const Construction& o) const {
    return Palette == o.Palette && Result.ColorCount == o.Result.ColorCount &&
           Result.PaletteOffset == o.Result.PaletteOffset && Steps == o.Steps && Told == o.Told &&
           Boxes == o.Boxes && Greatest == o.Greatest;
  }
};

Construction Construct(const Histogram& h, uint16_t maxColors, uint16_t firstEntry) {
  // Shared by all calls, so the steps, boxes and greatest box are copied into the result before
  // another construction overwrites them.
  static PaletteBuilder builder;
  Construction made;
  Palette palette{};
  made.Result = BuildPalette(builder, h, maxColors, firstEntry, palette,
                             [&](PaletteEvent event, int steps, int colors) {
                               made.Told += std::to_string(static_cast<int>(event)) + ":" + std::to_string(steps) +
                                            "/" + std::to_string(colors) + " ";
                             });
  made.Palette.assign(palette.begin(), palette.end());
  made.Steps = builder.Steps;
  for (int i = 0; i < builder.ColorCount; ++i) {
    const ColorBox& b = builder.Boxes[i];
    made.Boxes.push_back({b.Low[0], b.Low[1], b.Low[2], b.High[0], b.High[1], b.High[2], b.Count, b.Closed});
  }
  const GreatestBoxResult greatest = GreatestBox(builder);
  made.Greatest = {greatest.Low[0], greatest.Low[1], greatest.Low[2], greatest.High[0], greatest.High[1],
                   greatest.High[2], greatest.Volume};
  return made;
}

// Photograph-like lines: smooth gradients with noise, and a few large
// areas of one colour, so that cells pass 128 and 65536.
void CountPhotoLike(Histogram& h, uint32_t seed, int lines) {
  // Three bytes per pixel in the order blue, green, red, reused for every line.
  std::vector<uint8_t> line(3 * 1280);
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < 1280; ++x) {
      // Unsigned arithmetic wraps at 32 bits, so a seed always yields the same picture. The upper
      // 16 bits modulo 13, less 6, give noise from -6 to 6.
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>(seed >> 16) % 13 - 6;
      // Blocks of 160 x 40 pixels, repeating every fifth block along a diagonal, get one fixed
      // colour without noise.
      const bool flat = (x / 160 + y / 40) % 5 == 0;
      const int r = flat ? 200 : x * 255 / 1280 + noise;
      const int g = flat ? 16 : (y * 7 + x / 3) % 256 + noise;
      const int b = flat ? 90 : 128 + (x - y) % 100 + noise;
      // Noise can carry a gradient past either end: red at x = 0 may be -6, which without the
      // clamp would wrap to 250.
      line[3 * x] = static_cast<uint8_t>(std::clamp(b, 0, 255));
      line[3 * x + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      line[3 * x + 2] = static_cast<uint8_t>(std::clamp(r, 0, 255));
    }
    HistogramAddLine(h, line.data(), 1280);
    h.HistogramTotal += 1280;
  }
}

// Lines of 0 selects the short hand-written list of colours instead of the generated picture, and
// Seed is then unused.
struct SameCountsCase {
  const char* Name;
  uint32_t Seed;
  int Lines;
  uint16_t MaxColors, FirstEntry;
};

// The version of a histogram never changes its palette: a version 2
// histogram holding the counts of a version 1 histogram builds exactly its
// boxes, progress, palette, order and greatest box.
TEST_F(PaletteTest, VersionTwoBuildsThePaletteOfVersionOneWithTheSameCounts) {
  const SameCountsCase cases[] = {
      {"photo-like, 256 colours", 1, 240, 256, 1},
      {"photo-like, 16 colours from entry 250", 2, 120, 16, 250},
      {"photo-like, 2 colours", 3, 60, 2, 1},
      {"photo-like, 1 colour", 4, 60, 1, 1},
      {"a few colours, all exact", 0, 0, 256, 1},
  };
  for (const SameCountsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HistogramStart(H, 1);
    if (c.Lines == 0)
      Add({{{1, 2, 3}, 5}, {{60, 2, 3}, 9}, {{1, 50, 3}, 2}, {{1, 2, 40}, 7}, {{33, 33, 33}, 300}});
    else
      CountPhotoLike(H, c.Seed, c.Lines);
    // The comparison is meaningful only if version 1 had room for every count.
    ASSERT_FALSE(HistogramFull(H));
    // Must run before HistogramWiden, which converts H itself, so the version 1 form is gone
    // afterwards.
    const Construction narrow = Construct(H, c.MaxColors, c.FirstEntry);
    HistogramWiden(H);
    ASSERT_EQ(H.Version, 2);
    const Construction wide = Construct(H, c.MaxColors, c.FirstEntry);
    // Covers everything, boxes included; the two checks after it print the palette or progress
    // when those are what differs.
    EXPECT_TRUE(wide == narrow);
    EXPECT_EQ(wide.Palette, narrow.Palette);
    EXPECT_EQ(wide.Told, narrow.Told);
  }
}

struct WideCell {
  Levels Color;
  uint64_t Count;
};

struct WideCase {
  const char* Name;
  std::vector<WideCell> Cells;
  uint16_t MaxColors;
  std::vector<Levels> Expected;
};

// Counts, sums and sort keys beyond 32 bits: each case goes wrong if any of
// them were cut to 32 bits (every count below is 0 modulo 2^32, or nearly).
TEST_F(PaletteTest, VersionTwoArithmeticStaysExactBeyondThirtyTwoBits) {
  const uint64_t G = uint64_t{1} << 32;
  // The split cases repeat the small ones with counts scaled by 2^32 or 2^40, so the same
  // distances from half decide them. In the first case the low 32 bits are 0, 1 and 0, so keys cut
  // short would put red 30 first.
  const WideCase cases[] = {
      {"ordered by falling count", {{{10, 0, 0}, 5 * G}, {{30, 0, 0}, 3 * G + 1}, {{50, 0, 0}, G}}, 256,
       {{10, 0, 0}, {30, 0, 0}, {50, 0, 0}}},
      {"3 : 1 splits between the two", {{{10, 5, 5}, 3 * (G << 8)}, {{20, 5, 5}, G << 8}}, 2,
       {{10, 5, 5}, {20, 5, 5}}},
      {"2 5 1 gives the slice back", {{{10, 5, 5}, 2 * G}, {{11, 5, 5}, 5 * G}, {{12, 5, 5}, G}}, 2,
       {{11, 5, 5}, {10, 5, 5}}},
      // (10 x 2^40 + 11 x (2^40 + 2) + 2^40 + 1) / (2^41 + 2) = 11 + 1 / (2^41 + 2).
      {"the mean, rounded", {{{10, 5, 5}, G << 8}, {{11, 5, 5}, (G << 8) + 2}}, 1, {{11, 5, 5}}},
      // A total of 2^43 over the whole cube: priority 2^61.
      {"opposite corners", {{{0, 0, 0}, (G << 11) - 1}, {{63, 63, 63}, 1}}, 256, {{0, 0, 0}, {63, 63, 63}}},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HistogramStart(H, 2);
    uint64_t total = 0;
    for (const WideCell& cell : c.Cells) {
      // Writing the cells directly skips the counting, so the total is summed alongside and stored
      // afterwards; halving and the mean both rely on it matching.
      H.WideCounts[CubeIndex(cell.Color[0], cell.Color[1] * 64 + cell.Color[2])] = cell.Count;
      total += cell.Count;
    }
    H.HistogramTotal = static_cast<int64_t>(total);
    const PaletteResult result = Build(c.MaxColors);
    ASSERT_EQ(result.ColorCount, c.Expected.size());
    EXPECT_EQ(Entries(result.ColorCount), c.Expected);
    ExpectUnusedWhite(result.ColorCount);
  }
}

}  // namespace
