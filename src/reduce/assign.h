#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/kinds.h"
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

// The tables AssignLine fills on first use, filled before lines are
// assigned on several threads at once.
void PrepareAssign(AssignContext& context);

// A dithered line assigned while the line above it may still be assigned
// on another thread gives the bytes of one thread: it reads the carries of
// the line above only where they are final, and until that line is
// complete it keeps the answers it had to search for apart (the line above
// may yet meet the same cells, and comes first); should one of them differ
// from what the line above put into the map, the line starts again.
constexpr int BesideSpan = 64;  // pixels between looks at the line above; even

// A line's answers kept apart from the map: one byte a cell as in the map,
// and the cells searched.
struct AssignOverlay {
  AssignOverlay() : Cells(new uint8_t[CubeCells]) { std::fill(Cells.get(), Cells.get() + CubeCells, uint8_t{255}); }
  std::unique_ptr<uint8_t[]> Cells;
  std::vector<std::pair<uint32_t, uint8_t>> Taken;
};

// How the line being assigned sees the line above and shows its own progress.
class LineBeside {
 public:
  virtual ~LineBeside() = default;
  // Whether the line above is assigned to its end (never waits).
  virtual bool AboveComplete() = 0;
  // Waits until at least `pixels` of the line above have final carries and
  // returns how many have; the whole width means the line is complete.
  virtual uint32_t WaitAbove(uint32_t pixels) = 0;
  // This line's first `pixels` are final (the line's width: complete).
  virtual void Final(uint32_t pixels) = 0;
  // This line has got as far as `pixels`, final or not.
  virtual void Reached(uint32_t pixels) = 0;
};

// Dither or light dither with an error limit of at most 256. above: the row
// of carries the line above left; next: the row for the line below. True
// when the line had to start again.
bool AssignLineBeside(const AssignContext& context, AssignOverlay& overlay, const uint8_t* rgbLine, uint16_t width,
                      uint16_t currentLine, const ErrorTriple* above, ErrorTriple* next, uint8_t* indexLine,
                      LineBeside& beside);

// Two to GroupLines lines on one thread, from firstLine down, each as
// AssignLine would assign it after the one above; each line follows
// GroupLag pixels behind the one before it. Dither or light dither with an
// error limit of at most 256. The lines after the first see the map as a
// line beside another does; returns the first line that was assigned again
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
};
int AssignLineGroup(AssignContext& context, AssignGroup& group, int count, const uint8_t* const rgb[],
                    uint16_t width, uint16_t firstLine, uint8_t* const indexes[]);
