/*
 * Checks that adding one histogram into another gives the counts, total and table sizes that
 * counting all the pixels into one histogram would give, and that a sum past a limit is refused
 * unchanged. Lists of colours and counts become pixel lines in CountPixels, go into owned
 * histograms, are merged into the first argument, and are read back cell by cell through
 * CellCount. Version 1 histograms are limited by their two escape tables and a total of 2^31 - 1,
 * version 2 histograms by a total of 2^44. States close to a limit are written straight into the
 * fields where counting would take too many pixels.
 */
#include "reduce/histogram_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/stream.h"
#include "reduce/histogram_file.h"

namespace {

// A colour by its 6-bit levels; its pixels are 4 x level on the 8-bit scale.
struct Levels {
  // Levels run from 0 to 63, so 4 x level is at most 252 and fits a byte. Initialisers give red
  // first, while the pixel bytes start with blue.
  int Red, Green, Blue;
  bool operator<(const Levels& o) const {
    return std::tie(Red, Green, Blue) < std::tie(o.Red, o.Green, o.Blue);
  }
};
using Counts = std::vector<std::pair<Levels, uint32_t>>;

// Ties the storage to a scope: a failing ASSERT returns from the test body at once, and the
// destructor still releases the histogram.
struct OwnedHistogram {
  OwnedHistogram() {
    HistogramAllocate(H);
    HistogramClear(H);
  }
  ~OwnedHistogram() { HistogramRelease(H); }
  Histogram H;
};

// Counts pixels as a conversion does, line by line, and the total as the
// driver adds it.
void CountPixels(Histogram& h, const Counts& counts) {
  std::vector<uint8_t> line(3 * 1280);
  for (const auto& [color, count] : counts) {
    for (size_t x = 0; x < 1280; ++x) {
      // Bytes go blue, green, red. A multiple of 4 falls back into exactly its own level, so the
      // colour counted is the colour listed.
      line[3 * x] = static_cast<uint8_t>(4 * color.Blue);
      line[3 * x + 1] = static_cast<uint8_t>(4 * color.Green);
      line[3 * x + 2] = static_cast<uint8_t>(4 * color.Red);
    }
    for (uint32_t left = count; left > 0;) {
      // The line holds one colour throughout, so any prefix of it will do. 65535 pixels go in as
      // 51 lines of 1280 and a last one of 255.
      uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, 1280));
      HistogramAddLine(h, line.data(), n);
      left -= n;
    }
    // HistogramAddLine leaves the adding of pixels to the total to its caller; without this step
    // the totals compared later would miss them.
    h.HistogramTotal += static_cast<int32_t>(count);
  }
}

// `distinct` colours of `count` pixels each, none of them among the first.
Counts ManyColors(int first, int distinct, uint32_t count) {
  Counts counts;
  // The index is split into base-64 digits, so different indexes give different cells: 10240
  // becomes red 2, green 32, blue 0. Indexes must stay below 64 x 64 x 64.
  for (int i = first; i < first + distinct; ++i) counts.push_back({{i / 4096, i / 64 % 64, i % 64}, count});
  return counts;
}

void ExpectSameCounts(const Histogram& got, const Histogram& want, const std::string& label) {
  // Only the first three differing cells are printed, and no further plane is begun after them;
  // otherwise one wrong merge could print 262144 lines.
  int differences = 0;
  for (int red = 0; red < HistogramPlanes && differences < 3; ++red)
    for (uint16_t cell = 0; cell < PlaneCells; ++cell)
      if (CellCount(got, red, cell) != CellCount(want, red, cell) && ++differences <= 3)
        ADD_FAILURE() << label << ": red " << red << " cell " << cell << ": " << CellCount(got, red, cell)
                      << " instead of " << CellCount(want, red, cell);
  EXPECT_EQ(got.HistogramTotal, want.HistogramTotal) << label;
  // Equal counts are not enough: the escape tables must also have the same length, so a merge that
  // left a superfluous entry or made one twice would fail here.
  EXPECT_EQ(got.OverflowCount, want.OverflowCount) << label;
  EXPECT_EQ(got.HighCountCount, want.HighCountCount) << label;
}

struct MergeCase {
  const char* Label;
  Counts A, B;
};

// The sum of two shares holds the counts that counting all their pixels
// into one histogram gives, whichever escape each count needs.
TEST(HistogramMerge, SumHoldsTheCountsOfCountingEverythingAtOnce) {
  const Levels red{63, 0, 0}, green{0, 63, 0}, grey{32, 32, 32}, blue{0, 0, 63}, black{0, 0, 0};
  // The counts sit where a carry passes between stores. Green 131071 + 65537 = 196608 = 3 x 65536,
  // so the seven low bits and the counter of 128s both run over into the high count.
  const std::vector<MergeCase> cases = {
      {"plain counts", {{red, 3}, {green, 1}}, {{red, 4}, {blue, 9}}},
      {"127 + 1 makes the first escape", {{red, 127}}, {{red, 1}}},
      {"100 + 28 and 200 + 56", {{red, 100}, {grey, 200}}, {{red, 28}, {grey, 56}}},
      {"escapes on both sides", {{grey, 300}, {blue, 129}}, {{grey, 1000}, {blue, 255}}},
      {"65535 + 1 makes a high count", {{green, 65535}}, {{green, 1}}},
      {"high counts add up", {{green, 131071}, {black, 70000}}, {{green, 65537}, {black, 200}}},
      {"same green and blue, other red", {{{5, 7, 9}, 300}}, {{{6, 7, 9}, 300}, {{5, 7, 9}, 5}}},
      {"empty share", {{red, 500}}, {}},
      {"everything in the second", {}, {{red, 500}, {blue, 70000}}},
      {"10240 escapes still fit", ManyColors(0, 10240, 128), ManyColors(0, 10240, 1)},
      {"499 high counts still fit", ManyColors(0, 499, 65536), ManyColors(0, 499, 3)},
  };
  for (const MergeCase& c : cases) {
    OwnedHistogram sum, addend, together;
    CountPixels(sum.H, c.A);
    CountPixels(addend.H, c.B);
    CountPixels(together.H, c.A);
    CountPixels(together.H, c.B);
    // A full histogram stops counting, and would then be no valid reference for the sum.
    ASSERT_FALSE(HistogramFull(together.H)) << c.Label;

    ASSERT_EQ(HistogramMerge(sum.H, addend.H), HistogramMergeResult::Ok) << c.Label;
    ExpectSameCounts(sum.H, together.H, c.Label);

    // The sum is a sound histogram file.
    MemoryStream file;
    ASSERT_TRUE(WriteHistogramImage(file, sum.H)) << c.Label;
    OwnedHistogram loaded;
    // Reading has to begin at the start of the image, and the writing has moved the position on.
    file.Seek(0);
    ASSERT_EQ(ReadHistogramImage(file, loaded.H), HistogramImageResult::Ok) << c.Label;
    ExpectSameCounts(loaded.H, together.H, std::string(c.Label) + " (loaded)");
  }
}

// Here the comparison is by written bytes, which is stricter than by counts: nothing in the image
// may tell which share was the first argument. The shares overlap in two colours and each has one
// of its own.
TEST(HistogramMerge, OrderOfTheSharesDoesNotChangeTheBytesOfTheSum) {
  const Counts a = {{{1, 2, 3}, 70000}, {{9, 9, 9}, 130}, {{0, 0, 1}, 5}};
  const Counts b = {{{9, 9, 9}, 2}, {{40, 2, 3}, 400}, {{1, 2, 3}, 1}};
  OwnedHistogram ab, ba, second;
  CountPixels(ab.H, a);
  CountPixels(second.H, b);
  ASSERT_EQ(HistogramMerge(ab.H, second.H), HistogramMergeResult::Ok);
  // Counting adds to what is there, so without clearing, the second share would still hold b
  // besides a.
  HistogramClear(second.H);
  CountPixels(ba.H, b);
  CountPixels(second.H, a);
  ASSERT_EQ(HistogramMerge(ba.H, second.H), HistogramMergeResult::Ok);
  MemoryStream one, other;
  WriteHistogramImage(one, ab.H);
  WriteHistogramImage(other, ba.H);
  EXPECT_EQ(one.Bytes, other.Bytes);
}

// One cell of 32767 x 65536 pixels, made as counting would leave it.
void FillNearLimit(Histogram& h) {
  const int red = 10;
  const uint16_t cell = 7;
  // 128 is the escape mark with the seven low bits at 0; the rest of the count is in the tables.
  h.Planes[red][cell] = 128;
  // The low six bits hold the red level, 64 says that a high count exists, and the counter of 128s
  // above them is 0.
  h.Overflow[0] = {cell, static_cast<uint16_t>(red | 64)};
  h.OverflowCount = 1;
  h.HighCounts[0] = {6214, 32767};
  h.HighCountCount = 1;
  // The product is 2147418112, which still fits an int and equals the one cell's count, so total
  // and cells agree.
  h.HistogramTotal = 32767 * 65536;
}

struct FullCase {
  const char* Label;
  // A function and not a finished histogram, because the same state is made twice: once to merge
  // into and once to compare with afterwards.
  std::function<void(Histogram&)> MakeSum;
  Counts Added;
};

TEST(HistogramMerge, FullWhenATableOrTheTotalWouldOverflowAndTheSumStays) {
  // Each addend is the smallest step past one limit. In the last case 2147418112 + 65536 = 2^31,
  // one more than the total may be.
  const std::vector<FullCase> cases = {
      {"10241st escape", [](Histogram& h) { CountPixels(h, ManyColors(0, 10240, 128)); }, ManyColors(10240, 1, 128)},
      {"500th high count", [](Histogram& h) { CountPixels(h, ManyColors(0, 499, 65536)); },
       ManyColors(499, 1, 65536)},
      {"total 2^31", FillNearLimit, {{{0, 0, 0}, 65536}}},
  };
  for (const FullCase& c : cases) {
    OwnedHistogram sum, addend, before;
    c.MakeSum(sum.H);
    c.MakeSum(before.H);
    CountPixels(addend.H, c.Added);
    EXPECT_EQ(HistogramMerge(sum.H, addend.H), HistogramMergeResult::Full) << c.Label;
    // A refused merge must leave no partial sum behind, so the cells, the total and both table
    // lengths are compared with the untouched twin.
    ExpectSameCounts(sum.H, before.H, c.Label);
  }
}

TEST(HistogramMerge, TotalMayReachTheLimitExactly) {
  OwnedHistogram sum, addend;
  FillNearLimit(sum.H);
  ASSERT_EQ(CellCount(sum.H, 10, 7), 2147418112u);
  // 2147418112 + 65535 = 2147483647, the largest total that is accepted.
  CountPixels(addend.H, {{{0, 0, 0}, 65535}});
  ASSERT_EQ(HistogramMerge(sum.H, addend.H), HistogramMergeResult::Ok);
  EXPECT_EQ(sum.H.HistogramTotal, INT32_MAX);
  EXPECT_EQ(CellCount(sum.H, 10, 7), 2147418112u);
  EXPECT_EQ(CellCount(sum.H, 0, 0), 65535u);
}

TEST(HistogramAddTotal, RefusesToPassTwoToTheThirtyOneMinusOne) {
  struct Case {
    int32_t Total;
    uint64_t Pixels;
    bool Fits;
    int32_t After;
  };
  // 1747 x 1228800 = 2146713600 fits, and one more picture would make 2147942400. The last case
  // would pass as 0 pixels if the number were cut to 32 bits.
  const Case cases[] = {
      {0, 1228800, true, 1228800},
      {INT32_MAX - 100, 100, true, INT32_MAX},
      {INT32_MAX - 100, 101, false, INT32_MAX - 100},
      {1747 * 1228800, 1228800, false, 1747 * 1228800},  // the 1748th picture of 1280 x 960
      {0, uint64_t{1} << 32, false, 0},
  };
  for (const Case& c : cases) {
    Histogram h;
    h.HistogramTotal = c.Total;
    EXPECT_EQ(HistogramAddTotal(h, c.Pixels), c.Fits) << c.Total << " + " << c.Pixels;
    EXPECT_EQ(h.HistogramTotal, c.After) << c.Total << " + " << c.Pixels;
  }
}

// What a version 1 merge refuses, a version 2 sum holds, exactly; a
// version 2 share or sum makes the sum version 2 either way round.
TEST(HistogramMerge, AVersionTwoSideGivesAVersionTwoSumOfTheExactCounts) {
  struct Case {
    const char* Label;
    std::function<void(Histogram&)> MakeSum;
    Counts Added;
    bool WidenSum, WidenAddend;
  };
  const std::vector<Case> cases = {
      {"10241st escape, wide sum", [](Histogram& h) { CountPixels(h, ManyColors(0, 10240, 128)); },
       ManyColors(10240, 1, 128), true, false},
      {"500th high count, wide share", [](Histogram& h) { CountPixels(h, ManyColors(0, 499, 65536)); },
       ManyColors(499, 1, 65536), false, true},
      {"total past 2^31, both wide", FillNearLimit, {{{0, 0, 0}, 65536}, {{10, 0, 7}, 3}}, true, true},
  };
  for (const Case& c : cases) {
    OwnedHistogram sum, addend, sumBefore, addendBefore;
    c.MakeSum(sum.H);
    c.MakeSum(sumBefore.H);
    CountPixels(addend.H, c.Added);
    CountPixels(addendBefore.H, c.Added);
    // Widening comes after the counting, so the version 1 limits are reached first and then
    // converted. The two copies stay in version 1 and supply the expected counts.
    if (c.WidenSum) HistogramWiden(sum.H);
    if (c.WidenAddend) HistogramWiden(addend.H);
    ASSERT_EQ(HistogramMerge(sum.H, addend.H), HistogramMergeResult::Ok) << c.Label;
    EXPECT_EQ(sum.H.Version, 2) << c.Label;
    // Summed in 64 bits, because the last case comes to 2147418112 + 65536 + 3 = 2147483651.
    uint64_t total = 0;
    for (int red = 0; red < HistogramPlanes; ++red)
      for (uint16_t cell = 0; cell < PlaneCells; ++cell) {
        const uint64_t want = CellCount(sumBefore.H, red, cell) + CellCount(addendBefore.H, red, cell);
        ASSERT_EQ(CellCount(sum.H, red, cell), want) << c.Label << " red " << red << " cell " << cell;
        total += want;
      }
    EXPECT_EQ(sum.H.HistogramTotal, static_cast<int64_t>(total)) << c.Label;
  }
}

TEST(HistogramMerge, AVersionTwoSumIsFullOnlyPastTwoToTheFortyFour) {
  OwnedHistogram sum, addend;
  HistogramStart(sum.H, 2);
  // Index 5 is red 0, green 0, blue 5, the cell the addend counts into. Cell and total are set
  // alike: 11 more pixels pass 2^44 by one, and 10 reach it exactly.
  sum.H.WideCounts[5] = (uint64_t{1} << 44) - 10;
  sum.H.HistogramTotal = (int64_t{1} << 44) - 10;
  CountPixels(addend.H, {{{0, 0, 5}, 11}});
  EXPECT_EQ(HistogramMerge(sum.H, addend.H), HistogramMergeResult::Full);
  EXPECT_EQ(sum.H.WideCounts[5], (uint64_t{1} << 44) - 10);
  EXPECT_EQ(sum.H.HistogramTotal, (int64_t{1} << 44) - 10);
  HistogramClear(addend.H);
  CountPixels(addend.H, {{{0, 0, 5}, 10}});
  ASSERT_EQ(HistogramMerge(sum.H, addend.H), HistogramMergeResult::Ok);
  EXPECT_EQ(sum.H.WideCounts[5], uint64_t{1} << 44);
  EXPECT_EQ(sum.H.HistogramTotal, int64_t{1} << 44);
}

TEST(HistogramAddTotal, VersionTwoRefusesToPassTwoToTheFortyFour) {
  struct Case {
    int64_t Total;
    uint64_t Pixels;
    bool Fits;
    int64_t After;
  };
  const int64_t limit = int64_t{1} << 44;
  const Case cases[] = {
      {0, 1228800, true, 1228800},
      {INT32_MAX, 1228800, true, INT32_MAX + int64_t{1228800}},
      {limit - 100, 100, true, limit},
      {limit - 100, 101, false, limit - 100},
      {0, uint64_t{1} << 45, false, 0},
  };
  for (const Case& c : cases) {
    Histogram h;
    // Only the version and the total matter to this function, so no cells are allocated. The
    // version alone moves the limit from 2^31 - 1 to 2^44.
    h.Version = 2;
    h.HistogramTotal = c.Total;
    EXPECT_EQ(HistogramAddTotal(h, c.Pixels), c.Fits) << c.Total << " + " << c.Pixels;
    EXPECT_EQ(h.HistogramTotal, c.After) << c.Total << " + " << c.Pixels;
  }
}

}  // namespace
