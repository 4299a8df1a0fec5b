#pragma once
#include <cstdint>

#include "formats/palette.h"

struct TransferTables {
  uint8_t Tables[3][256] = {};  // red, green, blue
  bool ThreeTables = false;     // clear: the red table serves all three
  bool TransferActive = false;  // only ever set
};

// contrast and brightness in percent (-100..100); gamma red, green, blue.
void BuildTransferTables(TransferTables& tables, int16_t contrast, int16_t brightness, const long double gamma[3]);
void ApplyTransfer(const TransferTables& tables, uint8_t* line, uint32_t pixels);  // blue, green, red bytes
void ApplyTransferToPalette(const TransferTables& tables, Palette& palette);
