/*
 * Checks the nearest-colour search over a palette sorted by red, and the clearing of the inverse
 * map. PrepareSearch has to run first: it fills the sorted colours, the way back to palette
 * indices and a start position per red level, and FindNearest then answers from these. Hand-made
 * tables pin down ties and edges, and seeded random palettes compare the lane widths with a plain
 * walk. That walk reads the same prepared tables, so it checks the search itself, while the sort
 * has its own test.
 */
#include "reduce/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <vector>

namespace {

using Levels = std::array<int, 3>;     // 6-bit red, green, blue
using Wanted = std::array<int16_t, 3>;  // 8-bit scale

// Unused entries become 63, 63, 63, which is exactly 252, 252, 252 on the wanted scale, so a
// search that ran past the colour count would find a perfect match there.
Palette MakePalette(const std::vector<Levels>& entries) {
  Palette palette;
  palette.fill(63);
  for (size_t i = 0; i < entries.size(); ++i)
    for (int c = 0; c < 3; ++c) palette[i * 3 + c] = static_cast<uint8_t>(entries[i][c]);
  return palette;
}

// SortedToIndex leads from a sorted position back to the palette index. In these cases RedStart is
// the number of entries whose red is not above the level, capped at the last position: reds 10,
// 20, 30 give 1 at level 10 and 2 from level 20 up.
struct PrepareCase {
  std::vector<Levels> Entries;
  std::vector<int> SortedToIndex;
  std::array<int, 64> RedStart;
};

// Expands runs into one start per level; a run lasts until the next one's first level, the last
// one through 63. {0, 0}, {10, 1}, {20, 2} gives 0 for levels 0 to 9, 1 for 10 to 19 and 2 for the
// rest.
std::array<int, 64> Starts(std::vector<std::pair<int, int>> runs) {  // (first level, start)
  std::array<int, 64> starts{};
  for (size_t r = 0; r < runs.size(); ++r) {
    const int end = r + 1 < runs.size() ? runs[r + 1].first : 64;
    for (int v = runs[r].first; v < end; ++v) starts[v] = runs[r].second;
  }
  return starts;
}

TEST(PrepareSearch, SortsByRedAndFindsWhereEachRedLevelStarts) {
  const PrepareCase cases[] = {
      {{{30, 1, 2}, {10, 3, 4}, {20, 5, 6}}, {1, 2, 0}, Starts({{0, 0}, {10, 1}, {20, 2}})},
      // Equal keys: the quicksort exchanges the first two.
      {{{5, 1, 1}, {5, 2, 2}, {9, 3, 3}}, {1, 0, 2}, Starts({{0, 0}, {5, 2}})},
      {{{17, 0, 0}}, {0}, Starts({{0, 0}})},
      {{{0, 0, 0}, {63, 0, 0}}, {0, 1}, Starts({{0, 1}})},
  };
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Entries.size() << " entries, first red " << c.Entries[0][0]);
    Palette output = MakePalette(c.Entries);
    // Kept to show that the sorting leaves the caller's palette in its order.
    const Palette built = output;
    NearestSearch search;
    PrepareSearch(search, output, static_cast<uint16_t>(c.Entries.size()));
    EXPECT_EQ(output, built);
    for (size_t i = 0; i < c.Entries.size(); ++i) {
      EXPECT_EQ(search.SortedToIndex[i], c.SortedToIndex[i]) << i;
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(search.SortedPalette[i * 3 + k], c.Entries[c.SortedToIndex[i]][k]) << i;
    }
    for (int v = 0; v < 64; ++v) EXPECT_EQ(search.RedStart[v], c.RedStart[v]) << "red level " << v;
  }
}

// Distances are sums of absolute differences after the entry's levels are multiplied by 4. For a
// wanted black, {3, 3, 0} is 24 away and {5, 0, 0} only 20, so the second wins although its red is
// further off.
struct NearestCase {
  const char* Name;
  std::vector<Levels> Entries;
  int ColorCount;  // 0: all entries
  Wanted Target;
  int Expected;
};

TEST(FindNearest, ReturnsTheNearestEntryAndRemembersItInTheCell) {
  const NearestCase cases[] = {
      {"one colour, far away", {{40, 40, 40}}, 0, {0, 0, 0}, 0},
      {"one colour, negative red", {{40, 40, 40}}, 0, {-20, 252, 4}, 0},
      {"exact match", {{0, 0, 0}, {20, 20, 20}, {63, 0, 0}, {10, 20, 30}, {11, 20, 30}}, 0, {40, 80, 120}, 3},
      {"distances add up per component", {{3, 3, 0}, {5, 0, 0}}, 0, {0, 0, 0}, 1},
      {"negative red counts from below 0", {{2, 0, 0}, {0, 0, 0}}, 0, {-8, 0, 0}, 1},
      {"tie: the entry above the start wins", {{10, 0, 0}, {12, 0, 0}}, 0, {44, 0, 0}, 1},
      {"tie: the entry above the start wins, other order", {{12, 0, 0}, {10, 0, 0}}, 0, {44, 0, 0}, 0},
      {"below the start the nearer one wins", {{10, 0, 0}, {12, 0, 0}}, 0, {43, 0, 0}, 0},
      {"tie above the start: the first one met", {{11, 2, 0}, {12, 1, 0}}, 0, {40, 0, 0}, 0},
      {"tie below the start: the first one met", {{11, 1, 0}, {12, 0, 2}, {20, 0, 0}}, 0, {48, 0, 0}, 1},
      {"tie below the start: the higher position", {{9, 0, 0}, {10, 1, 0}, {20, 0, 0}}, 0, {40, 0, 0}, 1},
      // The quicksort puts entry 1 before entry 0.
      {"equal entries above the start: the lower position", {{12, 0, 0}, {12, 0, 0}, {20, 0, 0}}, 0, {47, 0, 0}, 1},
      {"equal entries below the start: the higher position", {{12, 0, 0}, {12, 0, 0}, {20, 0, 0}}, 0, {48, 0, 0}, 0},
      {"entries beyond the colour count take no part", {{0, 0, 0}, {10, 10, 10}}, 2, {252, 252, 252}, 1},
  };
  for (const NearestCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Palette output = MakePalette(c.Entries);
    NearestSearch search;
    PrepareSearch(search, output, static_cast<uint16_t>(c.ColorCount ? c.ColorCount : c.Entries.size()));
    uint8_t cell = 255;
    EXPECT_EQ(FindNearest(search, c.Target.data(), cell), c.Expected);
    EXPECT_EQ(cell, c.Expected);
  }
}

// 255 is also the value a cleared cell holds, yet it must come back as an ordinary index. Entry
// 255 is {63, 60, 0}, an exact match for the target.
TEST(FindNearest, Index255IsAValidAnswer) {
  std::vector<Levels> entries;
  for (int i = 0; i < 256; ++i) entries.push_back({i % 64, i / 64 * 20, 0});
  Palette output = MakePalette(entries);
  NearestSearch search;
  PrepareSearch(search, output, 256);
  uint8_t cell = 255;
  const Wanted target = {252, 240, 0};
  EXPECT_EQ(FindNearest(search, target.data(), cell), 255);
  EXPECT_EQ(cell, 255);
}

// The answer by definition: the least sum of distances, the first met in
// the order the search walks the sorted entries (up from the red start, then
// down from just below it).
int NearestByWalk(const NearestSearch& search, const Wanted& wanted) {
  // Negative reds share level 0. The largest red used is 252, which gives 63, the last level.
  const int start = search.RedStart[wanted[0] < 0 ? 0 : wanted[0] >> 2];
  std::vector<int> order;
  for (int p = start; p < search.ColorCount; ++p) order.push_back(p);
  for (int p = start - 1; p >= 0; --p) order.push_back(p);
  int best = 1 << 30, found = start;
  for (int p : order) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d += std::abs(4 * search.SortedPalette[p * 3 + c] - wanted[c]);
    // Strictly less, so a later entry at the same distance never replaces the first one met.
    if (d < best) {
      best = d;
      found = p;
    }
  }
  return search.SortedToIndex[found];
}

// Eight, sixteen and thirty-two positions at a time (where the processor
// has the wider instructions) against the definition, on palettes crowded
// enough for ties, of every size, and wanted colours from the limits' whole range.
TEST(FindNearest, EightSixteenAndThirtyTwoAtATimeGiveTheFirstNearestEntry) {
  uint32_t seed = 12345;
  // Gives 0 to n - 1 from a fixed seed, so each run sees the same palettes. The low eight bits are
  // dropped because they repeat after short periods in such a generator.
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    // The first 40 rounds take the sizes 1 to 40 in turn, so counts below, at and just above each
    // lane width are certain to occur.
    const int count = round < 40 ? round + 1 : 1 + next(256);
    const int spread = 1 + next(64);  // small spreads crowd the entries
    std::vector<Levels> entries;
    for (int i = 0; i < count; ++i) entries.push_back({next(spread), next(spread), next(spread)});
    Palette output = MakePalette(entries);
    NearestSearch search;
    PrepareSearch(search, output, static_cast<uint16_t>(count));
    // Read before the loop below overwrites Lanes; wider settings are skipped.
    const int widest = search.Lanes;
    for (int k = 0; k < 50; ++k) {
      // Each component runs from -256 to 252. Braces evaluate left to right, which keeps the
      // sequence repeatable.
      const Wanted wanted = {static_cast<int16_t>(next(509) - 256), static_cast<int16_t>(next(509) - 256),
                             static_cast<int16_t>(next(509) - 256)};
      const int expected = NearestByWalk(search, wanted);
      for (int lanes : {8, 16, 32}) {
        if (lanes > widest) continue;
        search.Lanes = lanes;
        uint8_t cell = 0;
        ASSERT_EQ(FindNearest(search, wanted.data(), cell), expected)
            << count << " entries, spread " << spread << ", lanes " << lanes << ", wanted " << wanted[0] << " "
            << wanted[1] << " " << wanted[2];
        ++compared;
      }
    }
  }
  // 300 rounds of 50 colours give exactly 15000 comparisons at one width, so passing needs a
  // second width to have run.
  EXPECT_GT(compared, 15000);
}

// An entry just past the positions compared at once, as near as one below
// the start and only as far in red: the walk meets it first, so it is the answer.
TEST(FindNearest, ATieJustPastTheFirstPositionsUpGoesToTheEntryUp) {
  std::vector<Levels> entries = {{24, 24, 25}, {27, 25, 25}};  // 8 from the wanted colour each
  for (int g = 0; g < 64; ++g) entries.push_back({26, g, 0});   // between them in red, far off
  Palette output = MakePalette(entries);
  NearestSearch search;
  PrepareSearch(search, output, static_cast<uint16_t>(entries.size()));
  const Wanted wanted = {100, 100, 100};
  const int widest = search.Lanes;
  for (int lanes : {8, 16, 32}) {
    if (lanes > widest) continue;
    search.Lanes = lanes;
    uint8_t cell = 0;
    EXPECT_EQ(FindNearest(search, wanted.data(), cell), 1) << lanes << " lanes";
  }
  EXPECT_EQ(NearestByWalk(search, wanted), 1);
}

TEST(InverseMap, ClearMarksEveryCellUnknownAndLeavesTheHistogramAlone) {
  Histogram histogram;
  HistogramAllocate(histogram);
  HistogramClear(histogram);
  const uint8_t pixel[3] = {0, 4, 8};
  HistogramAddLine(histogram, pixel, 1);
  InverseMapPlanes map;
  InverseMapAllocate(map);
  // The highest cell that 6-bit levels can address, set to a known value so that the clear has to
  // reach it.
  map.Planes[63][4095] = 7;
  InverseMapClear(map);
  for (int r = 0; r < HistogramPlanes; ++r)
    EXPECT_EQ(std::count(map.Planes[r], map.Planes[r] + PlaneCells, 255), PlaneCells) << r;
  // The third byte picks the plane, 8 >> 2 = 2, and the other two the cell, 4 >> 2 = 1 and 0.
  EXPECT_EQ(CellCount(histogram, 2, 1 << 6 | 0), 1u);
  EXPECT_EQ(std::count(histogram.Planes[0], histogram.Planes[0] + PlaneCells, 0), PlaneCells);
}

}  // namespace
