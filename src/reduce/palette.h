#pragma once
// Palette construction by box splitting in the 64 x 64 x 64 cube.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "formats/palette.h"
#include "reduce/histogram.h"

struct ColorBox {
  uint8_t Low[3];   // red, green, blue, inclusive
  uint8_t High[3];  // exclusive
  int64_t Count;  // a signed 32-bit count for a version 1 histogram
  uint8_t Closed;
  int64_t Priority;  // 0: not yet computed
};

struct FreeCountBlock {
  void operator()(uint32_t* block) const { FreeZeroed(block, CubeCells * sizeof(uint32_t)); }
};

struct PaletteBuilder {
  ColorBox Boxes[256];
  uint16_t ColorCount = 0;
  int OpenBoxes = 0;
  int Steps = 0;
  int64_t BestValue = 0;  // of the last ChooseBox
  int64_t SortKeys[256];
  uint8_t SortedToIndex[256];
  // A version 1 histogram's counts, CubeCells of them by CubeIndex, resolved
  // once a construction; kept for the next picture.
  std::unique_ptr<uint32_t[], FreeCountBlock> CellCounts;
};

struct PaletteResult {
  uint16_t ColorCount = 0;
  uint16_t PaletteOffset = 0;
};

// What the construction tells while it runs: the start (0 steps, 0 colours)
// and every split, a stop because no box can be split any more, and its end.
enum class PaletteEvent { Step, NoBoxLeft, Finished };
using PaletteProgress = std::function<void(PaletteEvent event, int steps, int colors)>;

// progress may be empty (under Quiet).
PaletteResult BuildPalette(PaletteBuilder& builder, const Histogram& histogram, uint16_t maxColors,
                           uint16_t firstEntry, Palette& outputPalette, const PaletteProgress& progress);

struct GreatestBoxResult {
  uint8_t Low[3];
  uint8_t High[3];
  int64_t Volume;
};
GreatestBoxResult GreatestBox(PaletteBuilder& builder);

// Quicksort of entries first..last by ascending keys, carrying the
// palette entries, sortedToIndex and the keys along; its exchange order
// decides the order of equal keys.
void SortPalette(Palette& palette, int32_t* keys, uint8_t* sortedToIndex, int first, int last);
void SortPalette(Palette& palette, int64_t* keys, uint8_t* sortedToIndex, int first, int last);
