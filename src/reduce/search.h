#pragma once
#include <cstdint>

#include "formats/palette.h"
#include "reduce/histogram.h"

struct NearestSearch {
  Palette SortedPalette{};
  uint8_t SortedToIndex[256] = {};
  int32_t SortKeys[256] = {};
  uint8_t RedStart[64] = {};
  uint16_t ColorCount = 0;
};

// outputPalette is left in its built order.
void PrepareSearch(NearestSearch& search, Palette& outputPalette, uint16_t colorCount);
// wanted: red, green, blue on the 8-bit scale, at most 252, maybe negative.
// Writes the answer into the inverse-map cell and returns it.
uint8_t FindNearest(const NearestSearch& search, const int16_t wanted[3], uint8_t& cell);
