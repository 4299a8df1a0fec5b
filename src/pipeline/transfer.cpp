#include "pipeline/transfer.h"
// Placeholder.
void BuildTransferTables(TransferTables&, const Settings&) {}
void ApplyTransfer(const TransferTables&, uint8_t*, uint32_t) {}
void ApplyTransferToPalette(const TransferTables&, Palette&) {}
