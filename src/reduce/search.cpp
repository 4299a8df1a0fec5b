#include "reduce/search.h"
// Placeholder.
void PrepareSearch(NearestSearch&, Palette&, uint16_t) {}
uint8_t FindNearest(const NearestSearch&, const int16_t*, uint8_t& cell) { cell = 0; return 0; }
