#pragma once
#include <cstdint>

#include "cli/settings.h"
#include "formats/palette.h"

struct TransferTables {
  uint8_t Tables[3][256] = {};  // red, green, blue
  bool ThreeTables = false;     // clear: the red table serves all three
  bool TransferActive = false;  // only ever set
};

void BuildTransferTables(TransferTables& tables, const Settings& settings);
void ApplyTransfer(const TransferTables& tables, uint8_t* line, uint32_t pixels);  // blue, green, red bytes
void ApplyTransferToPalette(const TransferTables& tables, Palette& palette);
