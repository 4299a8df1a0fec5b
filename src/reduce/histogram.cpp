#include "reduce/histogram.h"
// Placeholder.
void HistogramAllocate(Histogram&) {}
void HistogramRelease(Histogram&) {}
void HistogramClear(Histogram&) {}
void HistogramAddLine(Histogram&, const uint8_t*, uint16_t) {}
bool HistogramFull(const Histogram&) { return false; }
int HistogramFillPercent(const Histogram&) { return 0; }
uint32_t CellCount(const Histogram&, int, uint16_t) { return 0; }
uint32_t SumCells(const Histogram&, int, uint16_t, int, int) { return 0; }
void InverseMapClear(Histogram&) {}
