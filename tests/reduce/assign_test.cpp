#include "reduce/assign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/kinds.h"

namespace {

using Levels = std::array<int, 3>;  // 6-bit red, green, blue
using Rgb = std::array<int, 3>;     // 8-bit red, green, blue

class AssignTest : public ::testing::Test {
 protected:
  AssignTest() {
    InverseMapAllocate(Map);
    InverseMapClear(Map);
    Errors.Clear();
    Context.OutputPalette = &Output;
    Context.Search = &Search;
    Context.InverseMap = &Map;
    Context.Errors = &Errors;
  }

  void UsePalette(const std::vector<Levels>& entries) {
    Output.fill(63);
    for (size_t i = 0; i < entries.size(); ++i)
      for (int c = 0; c < 3; ++c) Output[i * 3 + c] = static_cast<uint8_t>(entries[i][c]);
    PrepareSearch(Search, Output, static_cast<uint16_t>(entries.size()));
  }

  // Pixels go in as blue, green, red. The indexes start at 0xEE so that one left unwritten shows
  // up, and the parity of line picks the error row that is read.
  std::vector<int> Assign(const std::vector<Rgb>& pixels, uint16_t line) {
    std::vector<uint8_t> bytes;
    for (const Rgb& p : pixels)
      for (int c = 2; c >= 0; --c) bytes.push_back(static_cast<uint8_t>(p[c]));
    std::vector<uint8_t> indexes(pixels.size(), 0xEE);
    AssignLine(Context, bytes.data(), static_cast<uint16_t>(pixels.size()), line, indexes.data());
    return {indexes.begin(), indexes.end()};
  }

  void FillRows(int16_t value) {
    for (ErrorTriple& slot : Errors.Storage) slot = {value, value, value};
  }
  static ErrorTriple Grey(int value) {
    const auto v = static_cast<int16_t>(value);
    return {v, v, v};
  }

  InverseMapPlanes Map;
  Palette Output{};
  NearestSearch Search;
  ErrorRows Errors;
  AssignContext Context;
};

TEST_F(AssignTest, NearestIgnoresAndKeepsTheRows) {
  // 100 is level 25 and so entry 2. Were the stored 40 added, 140 would be level 35 and go to
  // entry 3.
  UsePalette({{0, 0, 0}, {63, 63, 63}, {25, 25, 25}, {28, 28, 28}});
  Context.Method = AssignNearest;
  FillRows(40);
  EXPECT_EQ(Assign({{255, 255, 255}, {100, 100, 100}}, 3), (std::vector<int>{1, 2}));
  EXPECT_EQ(Map.Planes[63][63 * 64 + 63], 1);
  EXPECT_EQ(Map.Planes[25][25 * 64 + 25], 2);
  for (const ErrorTriple& slot : Errors.Storage) ASSERT_EQ(slot, Grey(40));
}

struct ShareCase {
  AssignMethodKind Method;
  ErrorTriple Below, BelowRight, Right;
};

// AssignDither hands on the whole error, 10 + 7 + 11 = 28, while AssignLightDither hands on 27 and
// AssignNearest nothing.
TEST_F(AssignTest, TheMethodChoosesTheKernel) {
  // 28 against black leaves an error of 28 in each component.
  const ShareCase cases[] = {
      {AssignDither, Grey(10), Grey(7), Grey(11)},
      {AssignLightDither, Grey(10), Grey(7), Grey(10)},
      {AssignNearest, Grey(0), Grey(0), Grey(0)},
  };
  UsePalette({{0, 0, 0}, {16, 16, 16}});
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Method));
    Errors.Clear();
    Context.Method = c.Method;
    EXPECT_EQ(Assign({{28, 28, 28}}, 0), (std::vector<int>{0}));
    EXPECT_EQ(Errors.Rows[1][0], c.Below);
    EXPECT_EQ(Errors.Rows[1][1], c.BelowRight);
    EXPECT_EQ(Errors.Rows[0][1], c.Right);
  }
}

TEST_F(AssignTest, WantedIsCappedAt252SoTheTopLevelPassesNothingOn) {
  UsePalette({{0, 0, 0}, {63, 63, 63}});
  Context.Method = AssignDither;
  // The cap of 252 is exactly four times level 63; uncapped, 255 would leave an error of 3 to
  // spread.
  EXPECT_EQ(Assign({{255, 255, 255}, {253, 254, 252}}, 0), (std::vector<int>{1, 1}));
  for (const ErrorTriple& slot : Errors.Storage) ASSERT_EQ(slot, Grey(0));
}

struct LimitCase {
  AssignMethodKind Method;
  uint16_t ErrorLimit;
  int Expected;
  ErrorTriple Stored;
};

TEST_F(AssignTest, TheCarriedErrorIsLimitedAndStoredBack) {
  // Carried (40, -40, 4) onto grey 100: limited to 12 it wants exactly
  // entry 0, unlimited exactly entry 1.
  const LimitCase cases[] = {
      {AssignDither, 12, 0, {12, -12, 4}},
      {AssignLightDither, 12, 0, {12, -12, 4}},
      {AssignDither, 256, 1, {40, -40, 4}},
      {AssignDither, 40, 1, {40, -40, 4}},
  };
  // Limited, the wanted colour is 112, 88, 104, which is levels 28, 22, 26. Unlimited it is 140,
  // 60, 104, levels 35, 15, 26. A limit of 40 still lets 40 through unchanged.
  UsePalette({{28, 22, 26}, {35, 15, 26}});
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int{c.Method} << ", limit " << c.ErrorLimit);
    InverseMapClear(Map);
    Errors.Clear();
    Errors.Rows[0][0] = {40, -40, 4};
    Context.Method = c.Method;
    Context.ErrorLimit = c.ErrorLimit;
    EXPECT_EQ(Assign({{100, 100, 100}}, 0), (std::vector<int>{c.Expected}));
    EXPECT_EQ(Errors.Rows[0][0], c.Stored);
    EXPECT_EQ(Errors.Rows[1][0], Grey(0));  // an exact match passes nothing on
  }
}

TEST_F(AssignTest, ANegativeWantedIsLookedUpAtLevel0AndPassedOnNegative) {
  UsePalette({{16, 16, 16}, {0, 0, 0}});
  Context.Method = AssignDither;
  Errors.Rows[0][0] = Grey(-10);
  // Wanted -8: entry 1 (black), error -8 spread as -2, -3, -3.
  EXPECT_EQ(Assign({{2, 2, 2}}, 0), (std::vector<int>{1}));
  EXPECT_EQ(Map.Planes[0][0], 1);
  EXPECT_EQ(Errors.Rows[0][0], Grey(-10));
  EXPECT_EQ(Errors.Rows[1][1], Grey(-2));
  EXPECT_EQ(Errors.Rows[1][0], Grey(-3));
  EXPECT_EQ(Errors.Rows[0][1], Grey(-3));
}

TEST_F(AssignTest, IndexesAreMovedUpByThePaletteOffset) {
  UsePalette({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 40, 50}, {63, 63, 63}});
  Context.Method = AssignNearest;
  for (const auto& [offset, expected] : {std::pair{0, 3}, std::pair{16, 19}, std::pair{251, 254}}) {
    // The map is kept from round to round, so it has to hold the plain index 3, with the offset
    // added afterwards.
    Context.PaletteOffset = static_cast<uint16_t>(offset);
    EXPECT_EQ(Assign({{120, 160, 200}}, 0), (std::vector<int>{expected})) << offset;
  }
}

TEST_F(AssignTest, LinesAlternateTheirRows) {
  UsePalette({{0, 0, 0}, {16, 16, 16}});
  Context.Method = AssignDither;
  Context.ErrorLimit = 256;
  // Line 4 writes below into row 1; its right shares stay in row 0.
  EXPECT_EQ(Assign({{28, 28, 28}, {0, 0, 0}}, 4), (std::vector<int>{0, 0}));
  // The second pixel is 0 plus the carried 11, and its error splits into 4, 3 and 4: 7 + 4 makes
  // the 11 in slot 1 of this row.
  EXPECT_EQ(Errors.Rows[1][0], Grey(10));
  EXPECT_EQ(Errors.Rows[1][1], Grey(11));
  EXPECT_EQ(Errors.Rows[1][2], Grey(3));
  EXPECT_EQ(Errors.Rows[0][1], Grey(11));
  EXPECT_EQ(Errors.Rows[0][2], Grey(4));

  // Line 5 reads row 1 and clears only the first two slots of row 0.
  EXPECT_EQ(Assign({{0, 0, 0}, {0, 0, 0}}, 5), (std::vector<int>{0, 0}));
  EXPECT_EQ(Errors.Rows[0][0], Grey(4));
  EXPECT_EQ(Errors.Rows[0][1], Grey(8));
  EXPECT_EQ(Errors.Rows[0][2], Grey(7));
  EXPECT_EQ(Errors.Rows[1][0], Grey(10));
  EXPECT_EQ(Errors.Rows[1][1], Grey(14));
  EXPECT_EQ(Errors.Rows[1][2], Grey(9));
}

TEST_F(AssignTest, Entry255IsFoundAgainEveryTime) {
  std::vector<Levels> entries;
  for (int i = 0; i < 256; ++i) entries.push_back({i % 64, i / 64 * 20, 0});
  UsePalette(entries);
  Context.Method = AssignNearest;
  // Entry 255 is (63, 60, 0), and all three pixels reduce to these levels. They share one map
  // cell, so 255 must not be taken for an unfilled one.
  EXPECT_EQ(Assign({{252, 240, 0}, {253, 241, 1}, {252, 240, 0}}, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(Map.Planes[63][60 * 64], 255);
}

// The plain reading of the assignment, pixel by pixel with the kernels:
// what AssignLine must give, rows and map included, for every method and limit.
void AssignPlainly(const AssignContext& context, InverseMapPlanes& map, ErrorRows& errors, const uint8_t* bgr,
                   int width, int line, uint8_t* indexes) {
  ErrorTriple* current = errors.Rows[line & 1];
  ErrorTriple* next = errors.Rows[(line & 1) ^ 1];
  const bool diffuse = context.Method != AssignNearest;
  if (diffuse)
    for (int x = 0; x < width; ++x) next[x] = {0, 0, 0, 0};
  const int limit = context.ErrorLimit;
  for (int x = 0; x < width; ++x) {
    int16_t wanted[3];
    for (int c = 0; c < 3; ++c) {
      int carried = 0;
      if (diffuse) {
        carried = std::clamp<int>(current[x][c], -limit, limit);
        current[x][c] = static_cast<int16_t>(carried);
      }
      wanted[c] = static_cast<int16_t>(std::min(bgr[3 * x + 2 - c] + carried, 252));
    }
    const int levels[3] = {std::max<int>(wanted[0], 0) >> 2, std::max<int>(wanted[1], 0) >> 2,
                           std::max<int>(wanted[2], 0) >> 2};
    uint8_t& cell = map.Planes[levels[0]][levels[1] * 64 + levels[2]];
    const uint8_t index = cell != 255 ? cell : FindNearest(*context.Search, wanted, cell);
    indexes[x] = static_cast<uint8_t>(index + context.PaletteOffset);
    int16_t achieved[3];
    for (int c = 0; c < 3; ++c) achieved[c] = static_cast<int16_t>(4 * (*context.OutputPalette)[index * 3 + c]);
    if (context.Method == AssignDither) FullKernel(wanted, achieved, (x + line) & 1, current, next, x);
    if (context.Method == AssignLightDither) LightKernel(wanted, achieved, current, next, x);
  }
}

struct RandomLinesCase {
  AssignMethodKind Method;
  uint16_t ErrorLimit;
  uint16_t Width;
};

TEST(AssignLines, AgreeWithThePlainReadingOverRandomLines) {
  const RandomLinesCase cases[] = {
      {AssignDither, 12, 61},    {AssignDither, 1, 60},        {AssignDither, 4, 1},
      {AssignDither, 255, 33},   {AssignDither, 256, 64},      {AssignDither, 1000, 17},
      {AssignLightDither, 12, 61}, {AssignLightDither, 256, 40}, {AssignLightDither, 2, 9},
      {AssignNearest, 12, 61},   {AssignNearest, 256, 2},
  };
  std::mt19937 rng(2027);
  for (const RandomLinesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int{c.Method} << ", limit " << c.ErrorLimit << ", width " << c.Width);
    Palette output{};
    output.fill(63);
    const auto colors = static_cast<uint16_t>(2 + rng() % 255);
    for (int i = 0; i < 3 * colors; ++i) output[i] = static_cast<uint8_t>(rng() % 64);
    NearestSearch search;
    PrepareSearch(search, output, colors);
    InverseMapPlanes map, plainMap;
    InverseMapAllocate(map);
    InverseMapAllocate(plainMap);
    InverseMapClear(map);
    InverseMapClear(plainMap);
    ErrorRows errors(c.Width), plainErrors(c.Width);
    for (size_t i = 0; i < errors.Storage.size(); ++i)
      for (int k = 0; k < 3; ++k)
        errors.Storage[i][k] = plainErrors.Storage[i][k] = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
    AssignContext context;
    context.Method = c.Method;
    context.ErrorLimit = c.ErrorLimit;
    context.PaletteOffset = static_cast<uint16_t>(rng() % 2);
    context.OutputPalette = &output;
    context.Search = &search;
    context.InverseMap = &map;
    context.Errors = &errors;
    for (int line = 3; line < 9; ++line) {
      std::vector<uint8_t> bgr(3 * size_t{c.Width});
      // The extremes and the values about the cap of 252 come often.
      for (uint8_t& v : bgr) {
        const uint32_t r = rng() % 8;
        v = static_cast<uint8_t>(r == 0 ? 0 : r == 1 ? 255 : r == 2 ? 250 + rng() % 6 : rng() % 256);
      }
      std::vector<uint8_t> indexes(c.Width), plain(c.Width);
      AssignLine(context, bgr.data(), c.Width, static_cast<uint16_t>(line), indexes.data());
      AssignPlainly(context, plainMap, plainErrors, bgr.data(), c.Width, line, plain.data());
      ASSERT_EQ(indexes, plain) << "line " << line;
      ASSERT_EQ(errors.Storage, plainErrors.Storage) << "line " << line;
      ASSERT_EQ(std::memcmp(map.Storage.get(), plainMap.Storage.get(), HistogramPlanes * PlaneCells), 0) << "line " << line;
    }
  }
}

// A context with a map and rows of its own, for one palette's search.
struct AssignRun {
  AssignRun(AssignMethodKind method, uint16_t limit, uint16_t offset, const Palette& output,
            const NearestSearch& search, uint16_t width)
      : Errors(width) {
    InverseMapAllocate(Map);
    InverseMapClear(Map);
    Errors.Clear();
    Context.Method = method;
    Context.ErrorLimit = limit;
    Context.PaletteOffset = offset;
    Context.OutputPalette = &output;
    Context.Search = &search;
    Context.InverseMap = &Map;
    Context.Errors = &Errors;
  }
  InverseMapPlanes Map;
  ErrorRows Errors;
  AssignContext Context;
};

// The picture line after line: each line's indexes, and rows[y], the
// carries line y gets from the line above (with the spare slot).
void AssignLineAfterLine(AssignRun& run, const std::vector<std::vector<uint8_t>>& lines,
                         std::vector<std::vector<uint8_t>>& indexes, std::vector<std::vector<ErrorTriple>>& rows) {
  const auto width = static_cast<uint16_t>(lines[0].size() / 3);
  const size_t height = lines.size();
  indexes.assign(height, std::vector<uint8_t>(width));
  rows.assign(height + 1, std::vector<ErrorTriple>(width + 1u));
  for (size_t y = 0; y < height; ++y) {
    AssignLine(run.Context, lines[y].data(), width, static_cast<uint16_t>(y), indexes[y].data());
    const ErrorTriple* next = run.Errors.Rows[(y & 1) ^ 1];
    std::copy(next, next + width, rows[y + 1].begin());
  }
}

struct GroupCase {
  AssignMethodKind Method;
  uint16_t ErrorLimit;
  uint16_t Width;
};

// In the cell of red, green and blue level 10, a red and green that sum to
// less than 84 are nearest entry 255 (40, 40, 40), to more nearest entry 0
// (44, 44, 40); the other entries are far off.
Palette TwoNearEntriesAtLevel10() {
  Palette palette{};
  for (int i = 1; i < 255; ++i) palette[3 * i] = palette[3 * i + 2] = 63;
  palette[0] = 11, palette[1] = 11, palette[2] = 10;
  palette[765] = 10, palette[766] = 10, palette[767] = 10;
  return palette;
}

// Assigns the picture once line after line and once `count` lines at a
// time, the last group as many as are left (a line left alone on its own);
// both must give the same indexes, the same carries into every next line
// and the same map. Returns the lines assigned again.
// lanes, where the processor has more, narrows the search, and with it the
// group loop to its form for processors without AVX-512 (16) or AVX2 (8).
int CheckGroups(AssignMethodKind method, uint16_t limit, const Palette& palette, uint16_t colors,
                const std::vector<std::vector<uint8_t>>& lines, int count, int lanes = 0) {
  const auto width = static_cast<uint16_t>(lines[0].size() / 3);
  const int height = static_cast<int>(lines.size());
  Palette output = palette;
  NearestSearch search;
  PrepareSearch(search, output, colors);
  if (lanes > 0 && lanes < search.Lanes) search.Lanes = lanes;
  AssignRun one(method, limit, 1, output, search, width), groups(method, limit, 1, output, search, width);
  std::vector<std::vector<uint8_t>> expected;
  std::vector<std::vector<ErrorTriple>> rows;
  AssignLineAfterLine(one, lines, expected, rows);
  AssignGroup group;
  std::vector<std::vector<uint8_t>> indexes(height, std::vector<uint8_t>(width, 0xEE));
  int again = 0;
  for (int y = 0; y < height; y += count) {
    const int n = std::min(count, height - y);
    const auto line = static_cast<uint16_t>(y);
    if (n == 1) {
      AssignLine(groups.Context, lines[y].data(), width, line, indexes[y].data());
    } else {
      const uint8_t* rgb[GroupLines];
      uint8_t* out[GroupLines];
      for (int k = 0; k < n; ++k) rgb[k] = lines[y + k].data(), out[k] = indexes[y + k].data();
      again += n - AssignLineGroup(groups.Context, group, n, rgb, width, line, out);
    }
    const int last = y + n - 1;
    const ErrorTriple* next = groups.Errors.Rows[(last & 1) ^ 1];
    EXPECT_TRUE(std::equal(next, next + width, rows[last + 1].begin())) << "line " << last;
  }
  for (int y = 0; y < height; ++y) EXPECT_EQ(indexes[y], expected[y]) << "line " << y;
  EXPECT_EQ(std::memcmp(groups.Map.Storage.get(), one.Map.Storage.get(), HistogramPlanes * PlaneCells), 0);
  for (const auto& taken : group.Taken) EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(std::all_of(group.Cells.get(), group.Cells.get() + HistogramPlanes * PlaneCells,
                          [](uint8_t v) { return v == 255; }));
  return again;
}

TEST(AssignLines, SeveralAtATimeGiveTheBytesOfOneAfterTheOther) {
  // Widths below, at and past the lags of the lines behind.
  const GroupCase cases[] = {
      {AssignDither, 12, 61},       {AssignDither, 256, GroupLag + 1}, {AssignDither, 1, 200},
      {AssignDither, 12, 3},        {AssignDither, 12, 2 * GroupLag},  {AssignDither, 12, 3 * GroupLag + 1},
      {AssignLightDither, 12, 128}, {AssignLightDither, 1, 33},        {AssignLightDither, 256, 18},
      {AssignLightDither, 12, 1},
  };
  std::mt19937 rng(105);
  int again[GroupLines + 1] = {};
  for (const GroupCase& c : cases) {
    for (int count = 2; count <= GroupLines; ++count) {
      for (int round = 0; round < 4; ++round) {
        const int lanes = round < 2 ? 0 : round == 2 ? 16 : 8;
        SCOPED_TRACE(testing::Message() << "method " << int{c.Method} << ", limit " << c.ErrorLimit << ", width "
                                        << c.Width << ", " << count << " at a time, round " << round << ", lanes "
                                        << lanes);
        Palette palette{};
        palette.fill(63);
        const uint16_t colors = round % 2 == 0 ? 256 : 96;
        for (int i = 0; i < 3 * colors; ++i) palette[i] = static_cast<uint8_t>(rng() % 64);
        // Each line is the one above moved left by 24 pixels, with noise, so
        // the lines behind meet cells before the lines ahead of them do.
        // Heights 8 to 11 end on groups of every size, and on a line alone.
        std::vector<std::vector<uint8_t>> lines(8 + round, std::vector<uint8_t>(3 * size_t{c.Width}));
        for (size_t y = 0; y < lines.size(); ++y)
          for (int x = 0; x < c.Width; ++x)
            for (int k = 0; k < 3; ++k)
              lines[y][3 * x + k] = static_cast<uint8_t>(
                  std::clamp<int>((x + 24 * static_cast<int>(y)) * (k + 1) % 256 + int(rng() % 24) - 12, 0, 255));
        again[count] += CheckGroups(c.Method, c.ErrorLimit, palette, colors, lines, count, lanes);
      }
    }
  }
  // The cases include lines that met a cell before a line ahead of them did.
  for (int count = 2; count <= GroupLines; ++count) EXPECT_GT(again[count], 0) << count << " at a time";
}

TEST(AssignLines, InAGroupTheSecondLineStartsAgainWhereEntry255WasNotTheFirstLinesAnswer) {
  // The first line meets the cell only in its last pixels, at 43, 43, 40,
  // after the second line met it at 40; its first pixels are an entry's
  // colour and pass nothing on.
  const Palette palette = TwoNearEntriesAtLevel10();
  std::vector<std::vector<uint8_t>> lines(2, std::vector<uint8_t>(3 * 128, 40));
  for (int x = 0; x < 96; ++x) lines[0][3 * x] = 252, lines[0][3 * x + 1] = 0, lines[0][3 * x + 2] = 252;
  for (int x = 96; x < 128; ++x) lines[0][3 * x + 1] = lines[0][3 * x + 2] = 43;  // green, red
  EXPECT_EQ(CheckGroups(AssignDither, 1, palette, 256, lines, 2), 1);
}

TEST(AssignLines, InAGroupEntry255ForALineAheadKeepsTheAnswerALineBehindFoundFirst) {
  // Every pixel is entry 255's colour but one of the third line, at 43, 43, 40,
  // nearest entry 0; the second line reaches the cell again and again after
  // it, finding entry 255, which leaves the cell unknown: the third line's
  // answer holds for its later pixels, as one line at a time gives it.
  const Palette palette = TwoNearEntriesAtLevel10();
  std::vector<std::vector<uint8_t>> lines(3, std::vector<uint8_t>(3 * 128, 40));
  lines[2][3 * 10 + 1] = lines[2][3 * 10 + 2] = 43;  // green, red
  EXPECT_EQ(CheckGroups(AssignDither, 1, palette, 256, lines, 3), 0);
}

}  // namespace
