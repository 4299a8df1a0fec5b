#include "reduce/histogram_merge.h"

#include <vector>

namespace {

constexpr uint32_t CubeCells = HistogramPlanes * PlaneCells;
constexpr uint16_t RedBits = 63;
constexpr uint16_t HasHighCount = 64;

// Every cell's exact count, found as CellCount finds it (the first matching
// entry wins), in one sweep over the tables instead of a scan per cell.
std::vector<uint32_t> ExactCounts(const Histogram& histogram) {
  std::vector<uint32_t> counts(CubeCells);
  for (int red = 0; red < HistogramPlanes; ++red)
    for (uint32_t cell = 0; cell < PlaneCells; ++cell) {
      uint8_t byte = histogram.Planes[red][cell];
      counts[red * PlaneCells + cell] = byte < 128 ? byte : byte & 0x7Fu;
    }
  std::vector<int> highOf(histogram.OverflowCount, -1);
  for (int j = histogram.HighCountCount - 1; j >= 0; --j) {
    int reference = histogram.HighCounts[j].Reference - HighCountReferenceBase;
    if (reference >= 0 && reference % 4 == 0 && reference / 4 < histogram.OverflowCount) highOf[reference / 4] = j;
  }
  std::vector<bool> seen(CubeCells);
  for (int i = 0; i < histogram.OverflowCount; ++i) {
    const OverflowEntry& entry = histogram.Overflow[i];
    if (entry.CellNumber >= PlaneCells) continue;
    const uint32_t index = (entry.Control & RedBits) * PlaneCells + entry.CellNumber;
    if (seen[index]) continue;
    seen[index] = true;
    if (histogram.Planes[entry.Control & RedBits][entry.CellNumber] < 128) continue;
    counts[index] += entry.Control & 0xFF80u;
    if ((entry.Control & HasHighCount) && highOf[i] >= 0)
      counts[index] += static_cast<uint32_t>(histogram.HighCounts[highOf[i]].HighCount) << 16;
  }
  return counts;
}

}  // namespace

HistogramMergeResult HistogramMerge(Histogram& sum, const Histogram& addend) {
  std::vector<uint32_t> counts = ExactCounts(sum);
  const std::vector<uint32_t> added = ExactCounts(addend);
  int64_t total = 0;
  int overflowEntries = 0;
  int highCountEntries = 0;
  for (uint32_t index = 0; index < CubeCells; ++index) {
    const uint64_t count = uint64_t{counts[index]} + added[index];
    total += static_cast<int64_t>(count);
    if (total > HistogramTotalLimit) return HistogramMergeResult::Full;
    counts[index] = static_cast<uint32_t>(count);
    overflowEntries += count >= 128;
    highCountEntries += count >= 65536;
  }
  // Counting the same pixels would have filled a table here, too.
  if (overflowEntries >= OverflowCapacity || highCountEntries >= HighCountCapacity) return HistogramMergeResult::Full;

  HistogramClear(sum);
  for (int red = 0; red < HistogramPlanes; ++red)
    for (uint32_t cell = 0; cell < PlaneCells; ++cell) {
      const uint32_t count = counts[red * PlaneCells + cell];
      if (count < 128) {
        sum.Planes[red][cell] = static_cast<uint8_t>(count);
        continue;
      }
      // As counting leaves a cell: 128 + count mod 128 in the cell, the
      // 128s below 65536 in the entry, the 65536s in a high-count entry.
      sum.Planes[red][cell] = static_cast<uint8_t>(128 | (count & 0x7F));
      const int index = sum.OverflowCount++;
      uint16_t control = static_cast<uint16_t>((count & 0xFF80u) | red);
      if (count >= 65536) {
        control |= HasHighCount;
        sum.HighCounts[sum.HighCountCount++] = {static_cast<uint16_t>(HighCountReferenceBase + 4 * index),
                                                static_cast<uint16_t>(count >> 16)};
      }
      sum.Overflow[index] = {static_cast<uint16_t>(cell), control};
    }
  sum.HistogramTotal = static_cast<int32_t>(total);
  return HistogramMergeResult::Ok;
}

bool HistogramAddTotal(Histogram& histogram, uint64_t pixels) {
  const uint64_t total = static_cast<uint32_t>(histogram.HistogramTotal) + pixels;
  if (total > HistogramTotalLimit) return false;
  histogram.HistogramTotal = static_cast<int32_t>(total);
  return true;
}
