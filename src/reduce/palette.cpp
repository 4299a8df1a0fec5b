#include "reduce/palette.h"
// Placeholder.
PaletteResult BuildPalette(PaletteBuilder&, const Histogram&, uint16_t, uint16_t, Palette&, Console*) { return {}; }
GreatestBoxResult GreatestBox(PaletteBuilder&) { return {}; }
void SortPalette(Palette&, int32_t*, uint8_t*, int, int) {}
