#include "reduce/assign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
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

}  // namespace
