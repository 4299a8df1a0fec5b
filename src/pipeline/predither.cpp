#include "pipeline/predither.h"
// Placeholder.
void Predither(uint8_t*, uint16_t, uint16_t, uint8_t, uint8_t, ErrorRows&) {}
