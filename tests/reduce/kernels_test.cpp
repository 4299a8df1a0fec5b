/*
 * Checks how the two kernels divide the difference between a wanted and an achieved colour among
 * three neighbours: right in the current row, below and below right in the next. Spread runs one
 * kernel on prefilled rows, verifies that nothing else changed, and returns what was added.
 */
#include "reduce/kernels.h"

#include <gtest/gtest.h>

namespace {

struct Shares {
  int BelowRight, Below, Right;
};

struct KernelCase {
  // Chooses the light kernel, which takes no parity; the parity counts only for the full one.
  bool Light;
  int Error;
  int Parity;
  Shares Expected;
};

// Runs the kernel at slot 5 with the error in green only, onto rows that
// already hold 100, so that shares must be added, not stored.
Shares Spread(const KernelCase& c) {
  ErrorRows rows;
  for (ErrorTriple& slot : rows.Storage) slot = {100, 100, 100};
  const int16_t achieved[3] = {120, 120, 120};
  const int16_t wanted[3] = {120, static_cast<int16_t>(120 + c.Error), 120};
  ErrorTriple* current = rows.Rows[0];
  ErrorTriple* next = rows.Rows[1];
  if (c.Light)
    LightKernel(wanted, achieved, current, next, 5);
  else
    FullKernel(wanted, achieved, c.Parity, current, next, 5);
  for (auto& row : rows.Rows)
    for (uint32_t s = 0; s < rows.Slots; ++s) {
      EXPECT_EQ(row[s][0], 100) << "red at slot " << s;
      EXPECT_EQ(row[s][2], 100) << "blue at slot " << s;
    }
  for (uint32_t s = 0; s < rows.Slots; ++s) {
    if (s != 6) {
      EXPECT_EQ(current[s][1], 100) << "current slot " << s;
    }
    // Slots 5 and 6 below and slot 6 in the current row are the only ones that may change.
    if (s != 5 && s != 6) {
      EXPECT_EQ(next[s][1], 100) << "next slot " << s;
    }
  }
  return {next[6][1] - 100, next[5][1] - 100, current[6][1] - 100};
}

TEST(Kernels, SharesOfAnError) {
  // The full kernel's shares add up to the error, with parity moving the rounding: 7 is 1 + 3 + 3
  // or 2 + 3 + 2. The light kernel may drop a remainder: 4 gives 1 + 1 + 1.
  const KernelCase cases[] = {
      {false, 7, 0, {1, 3, 3}},     {false, 7, 1, {2, 3, 2}},   {false, -7, 0, {-2, -3, -2}},
      {false, -7, 1, {-2, -2, -3}}, {false, 1, 0, {0, 0, 1}},   {false, 1, 1, {0, 1, 0}},
      {false, 0, 1, {0, 0, 0}},     {false, 252, 0, {63, 94, 95}},
      {true, 4, 0, {1, 1, 1}},      {true, -7, 0, {-1, -2, -2}}, {true, 8, 0, {2, 3, 3}},
      {true, -1, 0, {0, 0, 0}},     {true, 0, 0, {0, 0, 0}},     {true, -508, 0, {-127, -190, -190}},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Light ? "light" : "full") << " e=" << c.Error << " p=" << c.Parity);
    const Shares s = Spread(c);
    EXPECT_EQ(s.BelowRight, c.Expected.BelowRight);
    EXPECT_EQ(s.Below, c.Expected.Below);
    EXPECT_EQ(s.Right, c.Expected.Right);
  }
}

TEST(Kernels, EachComponentSpreadsItsOwnError) {
  ErrorRows rows;
  rows.Clear();
  const int16_t wanted[3] = {7, -7, 4};
  const int16_t achieved[3] = {0, 0, 0};
  // The rows are passed in swapped order, so the kernel must go by its pointers.
  FullKernel(wanted, achieved, 0, rows.Rows[1], rows.Rows[0], 0);
  EXPECT_EQ(rows.Rows[0][1], (ErrorTriple{1, -2, 1}));
  EXPECT_EQ(rows.Rows[0][0], (ErrorTriple{3, -3, 1}));
  EXPECT_EQ(rows.Rows[1][1], (ErrorTriple{3, -2, 2}));
}

}  // namespace
