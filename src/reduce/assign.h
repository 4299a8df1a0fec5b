#pragma once
#include <array>
#include <cstdint>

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
