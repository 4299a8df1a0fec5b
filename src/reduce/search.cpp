#include "reduce/search.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "reduce/palette.h"

void InverseMapAllocate(InverseMapPlanes& map) {
  // Not zeroed: every pass clears it to "unknown" first.
  map.Storage = std::make_unique_for_overwrite<uint8_t[]>(HistogramPlanes * PlaneCells);
  for (int r = 0; r < HistogramPlanes; ++r) map.Planes[r] = map.Storage.get() + r * PlaneCells;
}

void InverseMapClear(InverseMapPlanes& map) { std::memset(map.Storage.get(), 255, HistogramPlanes * PlaneCells); }

void PrepareSearch(NearestSearch& search, Palette& outputPalette, uint16_t colorCount) {
  search.ColorCount = colorCount;
  search.SortedPalette = outputPalette;
  for (int i = 0; i < colorCount; ++i) {
    search.SortedToIndex[i] = static_cast<uint8_t>(i);
    search.SortKeys[i] = outputPalette[i * 3];
  }
  // The sort works on the output palette itself; the exchange hands the
  // sorted order over and gives the output palette its built order back.
  SortPalette(outputPalette, search.SortKeys, search.SortedToIndex, 0, colorCount - 1);
  std::swap(outputPalette, search.SortedPalette);

  int previous = 0;
  for (int i = 0; i < colorCount; ++i) {
    const int red = search.SortedPalette[i * 3];
    for (int v = previous; v < red; ++v) search.RedStart[v] = static_cast<uint8_t>(i);
    previous = red;
  }
  for (int v = previous; v < 64; ++v) search.RedStart[v] = static_cast<uint8_t>(colorCount - 1);
}

uint8_t FindNearest(const NearestSearch& search, const int16_t wanted[3], uint8_t& cell) {
  const Palette& sorted = search.SortedPalette;
  const int start = search.RedStart[wanted[0] < 0 ? 0 : wanted[0] >> 2];
  int best = 65535;
  int found = start;
  // Positions from start up have red levels above the wanted one and those
  // below it at most the wanted one, so in each direction the red distance
  // only grows and ends the scan once it alone cannot beat the best.
  auto consider = [&](int p) {
    const int dR = std::abs(4 * sorted[p * 3] - wanted[0]);
    if (dR >= best) return false;
    const int d = dR + std::abs(4 * sorted[p * 3 + 1] - wanted[1]) + std::abs(4 * sorted[p * 3 + 2] - wanted[2]);
    if (d < best) {
      best = d;
      found = p;
    }
    return best != 0;
  };
  for (int p = start; p < search.ColorCount; ++p)
    if (!consider(p)) break;
  for (int p = start - 1; p >= 0; --p)
    if (!consider(p)) break;
  cell = search.SortedToIndex[found];
  return cell;
}
