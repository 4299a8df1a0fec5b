#pragma once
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
};

void AssignLine(AssignContext& context, const uint8_t* rgbLine, uint16_t width, uint16_t currentLine,
                uint8_t* indexLine);
