#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/kinds.h"
#include "formats/gif_coder.h"
#include "formats/palette.h"
#include "reduce/kernels.h"
#include "reduce/search.h"

struct AssignContext {
  AssignMethodKind Method = AssignDither;
  uint16_t ErrorLimit = 12;
  uint16_t PaletteOffset = 0;
  const Palette* OutputPalette = nullptr;  // as built, before moving by PaletteOffset
  const NearestSearch* Search = nullptr;
  InverseMapPlanes* InverseMap = nullptr;
  ErrorRows* Errors = nullptr;
  // Each entry's components x 4 and a 0, filled on first use: a context
  // serves one palette.
  std::array<int16_t, 1024> Achieved{};
  const Palette* AchievedFrom = nullptr;
};

void AssignLine(AssignContext& context, const uint8_t* rgbLine, uint16_t width, uint16_t currentLine,
                uint8_t* indexLine);

// Two to GroupLines lines on one thread, from firstLine down, each as
// AssignLine would assign it after the one above; each line follows
// GroupLag pixels behind the one before it. Dither or light dither with an
// error limit of at most 256. The lines after the first read the map, and
// keep the answers they search for apart until the lines before them are
// complete (those may yet meet the same cells, and come first); returns the first line that was assigned again
// on its own, with those after it (its first answers did not hold), or
// count when none was.
constexpr int GroupLines = 4;
constexpr int GroupLag = 16;  // even
// What the lines after a group's first keep apart from the map, and rows
// for the carries between the group's lines.
struct AssignGroup {
  AssignGroup();
  std::unique_ptr<uint8_t[]> Cells;  // an answer a line of the group found; 255 for none
  std::unique_ptr<uint8_t[]> Owner;  // which line found it, where Cells has one
  std::vector<std::pair<uint32_t, uint8_t>> Taken[GroupLines];  // the cells each line searched
  std::vector<ErrorTriple> Spare;
  // Lines being coded beside the group's assignment, one byte a step, and
  // the run that codes them; none when Feed is null.
  GifFeed* Feed = nullptr;
  GifRun Run;
};
int AssignLineGroup(AssignContext& context, AssignGroup& group, int count, const uint8_t* const rgb[],
                    uint16_t width, uint16_t firstLine, uint8_t* const indexes[]);
