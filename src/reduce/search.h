#pragma once
// The exact nearest palette entry of a colour, and a map that remembers the
// answers of one assignment pass.
#include <array>
#include <cstdint>
#include <memory>

#include "formats/palette.h"
#include "reduce/histogram.h"

// One byte a 6-bit colour, addressed like the histogram cube (plane = red
// level, cell = green level x 64 + blue level): a palette index, or 255 for
// one not yet known. Its own memory, so the histogram keeps its counts while
// a picture is assigned.
struct InverseMapPlanes {
  std::array<uint8_t*, HistogramPlanes> Planes{};
  std::unique_ptr<uint8_t[]> Storage;
};

void InverseMapAllocate(InverseMapPlanes& map);  // throws std::bad_alloc
// Every cell 255: the start of an assignment pass.
void InverseMapClear(InverseMapPlanes& map);

struct NearestSearch {
  Palette SortedPalette{};
  uint8_t SortedToIndex[256] = {};
  int32_t SortKeys[256] = {};
  uint8_t RedStart[64] = {};
  uint16_t ColorCount = 0;
  // The sorted entries' red, green and blue x 4, position p at p + 64, with
  // sixty-four far-off entries on each side, so eight, sixteen or
  // thirty-two positions are one load, and 64 either side of a start two.
  static constexpr int16_t FarOff = 10000;
  static constexpr int LevelsBefore = 64;
  int16_t Levels[3][256 + 2 * LevelsBefore] = {};
  // Positions compared at a time: 8, or 16 or 32 where the processor has
  // the instructions.
  int Lanes = 8;
};

// outputPalette is left in its built order.
void PrepareSearch(NearestSearch& search, Palette& outputPalette, uint16_t colorCount);
// wanted: red, green, blue on the 8-bit scale, at most 252, maybe negative.
// Writes the answer into the inverse-map cell and returns it.
uint8_t FindNearest(const NearestSearch& search, const int16_t wanted[3], uint8_t& cell);
