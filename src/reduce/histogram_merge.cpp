/*
 * Adds one histogram into another by unpacking both into plain 64-bit counts per cell, summing
 * those and writing the result back in the form the versions call for. Both merge paths finish the
 * sums and their limit checks before touching the destination. A picture's pixels can also be
 * added to the total alone, under the same limits.
 */
#include "reduce/histogram_merge.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint16_t HasHighCount = 64;

std::vector<uint64_t> CountsOf(const Histogram& histogram) {
  std::vector<uint64_t> counts(CubeCells);
  ExactCounts(histogram, counts.data());
  return counts;
}

HistogramMergeResult WideMerge(Histogram& sum, const Histogram& addend) {
  std::vector<uint64_t> counts = CountsOf(sum);
  const std::vector<uint64_t> added = CountsOf(addend);
  uint64_t total = 0;
  for (uint32_t index = 0; index < CubeCells; ++index) {
    counts[index] += added[index];
    total += counts[index];
    if (total > static_cast<uint64_t>(WideTotalLimit)) return HistogramMergeResult::Full;
  }
  // Both inputs are already copied out by now, so the restart loses no counts, even when sum and
  // addend are the same histogram.
  HistogramStart(sum, 2);
  std::copy(counts.begin(), counts.end(), sum.WideCounts.get());
  sum.HistogramTotal = static_cast<int64_t>(total);
  return HistogramMergeResult::Ok;
}

}  // namespace

HistogramMergeResult HistogramMerge(Histogram& sum, const Histogram& addend) {
  if (sum.Version == 2 || addend.Version == 2) return WideMerge(sum, addend);
  std::vector<uint64_t> counts = CountsOf(sum);
  const std::vector<uint64_t> added = CountsOf(addend);
  int64_t total = 0;
  int overflowEntries = 0;
  int highCountEntries = 0;
  for (uint32_t index = 0; index < CubeCells; ++index) {
    const uint64_t count = counts[index] + added[index];
    total += static_cast<int64_t>(count);
    if (total > HistogramTotalLimit) return HistogramMergeResult::Full;
    counts[index] = count;
    // A comparison adds 0 or 1. A count of 65536 or more is tallied twice because it needs an
    // entry in both tables.
    overflowEntries += count >= 128;
    highCountEntries += count >= 65536;
  }
  // Counting the same pixels would have filled a table here, too.
  if (overflowEntries >= OverflowCapacity || highCountEntries >= HighCountCapacity) return HistogramMergeResult::Full;

  HistogramClear(sum);
  for (int red = 0; red < HistogramPlanes; ++red)
    for (uint32_t cell = 0; cell < PlaneCells; ++cell) {
      const uint32_t count = static_cast<uint32_t>(counts[CubeIndex(red, cell)]);
      if (count < 128) {
        sum.Planes[red][cell] = static_cast<uint8_t>(count);
        continue;
      }
      // As counting leaves a cell: 128 + count mod 128 in the cell, the
      // 128s below 65536 in the entry, the 65536s in a high-count entry.
      sum.Planes[red][cell] = static_cast<uint8_t>(128 | (count & 0x7F));
      const int index = sum.OverflowCount++;
      // Count 70000 in plane 3: the cell holds 128 + 112, the control 4352 + 64 + 3 and the
      // high-count entry 1, and 65536 + 4352 + 112 gives 70000 back. The flag at 64 sits between
      // the plane number and the 128s.
      uint16_t control = static_cast<uint16_t>((count & 0xFF80u) | red);
      if (count >= 65536) {
        control |= HasHighCount;
        // The reference moves by 4 per overflow slot, so it must use the index this cell was just
        // given.
        sum.HighCounts[sum.HighCountCount++] = {static_cast<uint16_t>(HighCountReferenceBase + 4 * index),
                                                static_cast<uint16_t>(count >> 16)};
      }
      sum.Overflow[index] = {static_cast<uint16_t>(cell), control};
    }
  sum.HistogramTotal = static_cast<int32_t>(total);
  return HistogramMergeResult::Ok;
}

bool HistogramAddTotal(Histogram& histogram, uint64_t pixels) {
  if (histogram.Version == 2) {
    const uint64_t total = static_cast<uint64_t>(histogram.HistogramTotal) + pixels;
    if (total > static_cast<uint64_t>(WideTotalLimit)) return false;
    histogram.HistogramTotal = static_cast<int64_t>(total);
    return true;
  }
  // A negative 32-bit total reads as 2^31 or more here and so lies past the limit.
  const uint64_t total = static_cast<uint32_t>(histogram.HistogramTotal) + pixels;
  if (total > HistogramTotalLimit) return false;
  histogram.HistogramTotal = static_cast<int32_t>(total);
  return true;
}
