#include "reduce/histogram.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/processors.h"

namespace {

// 8-bit component -> 6-bit level, rounded to the nearest level and capped.
constexpr std::array<uint8_t, 256> MakeLevelTable() {
  // Adding 2 before the division rounds to nearest: 5 gives level 1, 6 gives level 2. Components
  // 254 and 255 would give 64, one past the last plane, hence the cap.
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(std::min((c + 2) / 4, 63));
  return table;
}
constexpr std::array<uint8_t, 256> Level = MakeLevelTable();

constexpr uint16_t RedBits = 63;
constexpr uint16_t HasHighCount = 64;
// Added to Control, this raises the count field, which begins at bit 7, and leaves the red level
// and the flag below it alone.
constexpr uint16_t CounterStep = 128;

uint16_t ReferenceOf(int overflowIndex) {
  // The largest index, 10240, gives 47174, so a reference fits in 16 bits.
  return static_cast<uint16_t>(HighCountReferenceBase + 4 * overflowIndex);
}

bool EntryMatches(const OverflowEntry& entry, int red, uint16_t cell) {
  return entry.CellNumber == cell && (entry.Control & RedBits) == red;
}

// The scans are bounded by the entry counts: a cell whose escape entry is
// missing (a damaged file) must not send them through the whole table.
int FindOverflow(const Histogram& histogram, int red, uint16_t cell) {
  for (int i = 0; i < histogram.OverflowCount; ++i)
    if (EntryMatches(histogram.Overflow[i], red, cell)) return i;
  return -1;
}

int FindHighCount(const Histogram& histogram, int overflowIndex) {
  const uint16_t reference = ReferenceOf(overflowIndex);
  for (int i = 0; i < histogram.HighCountCount; ++i)
    if (histogram.HighCounts[i].Reference == reference) return i;
  return -1;
}

// The index of first overflow entries: a quarter of a megabyte less than a
// slot for every cell, and as many fewer pages to bring in. It holds at most
// OverflowCapacity cells, so a probe always meets its cell or an empty slot.
constexpr int IndexBits = 14;
constexpr uint32_t IndexSlots = uint32_t{1} << IndexBits;
static_assert(OverflowCapacity <= IndexSlots / 3 * 2 && OverflowCapacity < (1 << IndexBits) - 1);
constexpr uint32_t EntryBits = (uint32_t{1} << IndexBits) - 1;

// The slot of the cell's entry, or the empty slot where it would go.
uint32_t& IndexSlot(uint32_t* index, uint32_t cube) {
  uint32_t slot = (cube * 0x9E3779B1u) >> (32 - IndexBits);
  for (;;) {
    const uint32_t value = index[slot];
    if (value == 0 || value >> IndexBits == cube) return index[slot];
    slot = (slot + 1) & (IndexSlots - 1);
  }
}

// Keeps the first entry of a cell that has one.
void IndexEntry(uint32_t* index, uint32_t cube, int entryIndex) {
  uint32_t& slot = IndexSlot(index, cube);
  if (slot == 0) slot = cube << IndexBits | static_cast<uint32_t>(entryIndex + 1);
}

// The first entry of the cell, as FindOverflow finds it. Only a cell byte
// that wraps asks, so the index is made only for histograms that need it.
int IndexedOverflow(Histogram& histogram, int red, uint16_t cell) {
  if (!histogram.EntryIndexValid) {
    if (!histogram.EntryIndex) {
      histogram.EntryIndex.reset(static_cast<uint32_t*>(std::calloc(IndexSlots, sizeof(uint32_t))));
      if (!histogram.EntryIndex) return FindOverflow(histogram, red, cell);
    } else {
      std::memset(histogram.EntryIndex.get(), 0, IndexSlots * sizeof(uint32_t));
    }
    for (int i = 0; i < histogram.OverflowCount; ++i) {
      const OverflowEntry& entry = histogram.Overflow[i];
      if (entry.CellNumber < PlaneCells)
        IndexEntry(histogram.EntryIndex.get(), CubeIndex(entry.Control & RedBits, entry.CellNumber), i);
    }
    histogram.EntryIndexValid = true;
  }
  return static_cast<int>(IndexSlot(histogram.EntryIndex.get(), CubeIndex(red, cell)) & EntryBits) - 1;
}

// A cell at 127 or more got one more pixel. False when a table has just
// become full, which ends the counting of the line.
[[gnu::noinline]] bool CountEscape(Histogram& histogram, int red, uint16_t cell, uint8_t& cellByte) {
  if (cellByte == 127) {
    cellByte = 128;
    const int index = histogram.OverflowCount++;
    histogram.Overflow[index] = {cell, static_cast<uint16_t>(red + CounterStep)};
    if (histogram.EntryIndexValid) IndexEntry(histogram.EntryIndex.get(), CubeIndex(red, cell), index);
    return index != OverflowCapacity - 1;
  }
  if (++cellByte != 0) return true;

  cellByte = 128;
  int index = histogram.LookupHint;
  if (index >= histogram.OverflowCount || !EntryMatches(histogram.Overflow[index], red, cell)) {
    index = IndexedOverflow(histogram, red, cell);
    if (index < 0) return true;
  }
  histogram.LookupHint = static_cast<uint16_t>(index);
  OverflowEntry& entry = histogram.Overflow[index];
  const bool carry = entry.Control >= 0x10000 - CounterStep;
  entry.Control = static_cast<uint16_t>(entry.Control + CounterStep);
  if (!carry) return true;

  if ((entry.Control & HasHighCount) == 0) {
    entry.Control |= HasHighCount;
    const int high = histogram.HighCountCount++;
    histogram.HighCounts[high] = {ReferenceOf(index), 1};
    return high != HighCountCapacity - 1;
  }
  const int high = FindHighCount(histogram, index);
  if (high < 0) return true;
  HighCountEntry& highEntry = histogram.HighCounts[high];
  if (highEntry.HighCount == 0xFFFF) {
    // The cell cannot hold more; keep the total equal to the sum of the counts.
    histogram.HistogramTotal = static_cast<int32_t>(static_cast<uint32_t>(histogram.HistogramTotal) - 65536u);
  } else {
    ++highEntry.HighCount;
  }
  return true;
}

// A pixel's cube index: red level x 4096 + green level x 64 + blue level.
inline uint32_t PixelIndex(const uint8_t* pixel) {
  return uint32_t{Level[pixel[2]]} << 12 | uint32_t{Level[pixel[1]]} << 6 | Level[pixel[0]];
}

// One pixel of a cell: only a new escape (127) and the wrap of an escape's
// low bits (255) go to the tables. False when they are full.
inline bool CountPixel(Histogram& histogram, uint32_t index, uint8_t& cellByte) {
  if ((cellByte & 0x7F) != 0x7F) {
    ++cellByte;
    return true;
  }
  return CountEscape(histogram, static_cast<int>(index / PlaneCells), static_cast<uint16_t>(index % PlaneCells),
                     cellByte);
}

void WideAddLine(Histogram& histogram, const uint8_t* rgbLine, uint16_t width) {
  uint64_t* const counts = histogram.WideCounts.get();
  const uint8_t* pixel = rgbLine;
  for (int x = 0; x < width; ++x, pixel += 3)
    ++counts[PixelIndex(pixel)];
}

void TakeWideCounts(Histogram& histogram) {
  if (histogram.WideCounts) return;
  histogram.WideCounts.reset(static_cast<uint64_t*>(AllocateZeroed(CubeCells * sizeof(uint64_t))));
  if (!histogram.WideCounts) throw std::bad_alloc();
}

}  // namespace

void HistogramAllocate(Histogram& histogram) {
  histogram.Storage.reset(static_cast<uint8_t*>(std::calloc(HistogramPlanes, PlaneCells)));
  if (!histogram.Storage) throw std::bad_alloc();
  for (int r = 0; r < HistogramPlanes; ++r) histogram.Planes[r] = histogram.Storage.get() + r * PlaneCells;
  histogram.FreshPlanes = true;
#if defined(__x86_64__) && defined(__GNUC__)
  histogram.WideIndexes = ProcessorHasAvx2();
#endif
  histogram.EntryIndexValid = false;
}

void HistogramRelease(Histogram& histogram) {
  histogram.Planes.fill(nullptr);
  histogram.Storage.reset();
  histogram.WideIndexes = false;
  histogram.FreshPlanes = false;
  histogram.WideCounts.reset();
  histogram.EntryIndex.reset();
  histogram.EntryIndexValid = false;
}

void HistogramClear(Histogram& histogram) {
  histogram.HistogramTotal = 0;
  histogram.EntryIndexValid = false;
  if (histogram.Version == 2) {
    std::memset(histogram.WideCounts.get(), 0, CubeCells * sizeof(uint64_t));
    return;
  }
  // Zeroing fresh planes would only bring in pages a small picture never uses.
  if (!histogram.FreshPlanes)
    for (uint8_t* plane : histogram.Planes) std::memset(plane, 0, PlaneCells);
  histogram.FreshPlanes = false;
  histogram.OverflowCount = 0;
  histogram.HighCountCount = 0;
  histogram.LookupHint = 0;
}

void HistogramStart(Histogram& histogram, int version) {
  // Allocating first means that a throw leaves the histogram as it was. The version is set before
  // the clear because HistogramClear picks the store by it.
  if (version == 2) TakeWideCounts(histogram);
  histogram.Version = version;
  HistogramClear(histogram);
}

void HistogramWiden(Histogram& histogram) {
  if (histogram.Version == 2) return;
  TakeWideCounts(histogram);
  ExactCounts(histogram, histogram.WideCounts.get());
  // The sum of the counts, which a version 1 total may have lost by wrapping.
  uint64_t total = 0;
  for (uint32_t index = 0; index < CubeCells; ++index) total += histogram.WideCounts[index];
  histogram.HistogramTotal = static_cast<int64_t>(total);
  // Set last: ExactCounts above must still see version 1 to read the planes and tables.
  histogram.Version = 2;
}

void HistogramCopy(Histogram& to, const Histogram& from) {
  to.Version = from.Version;
  to.HistogramTotal = from.HistogramTotal;
  if (from.Version == 2) {
    TakeWideCounts(to);
    std::memcpy(to.WideCounts.get(), from.WideCounts.get(), CubeCells * sizeof(uint64_t));
    return;
  }
  for (int r = 0; r < HistogramPlanes; ++r) std::memcpy(to.Planes[r], from.Planes[r], PlaneCells);
  to.FreshPlanes = false;
  // Entries past the counts were never written.
  std::copy_n(from.Overflow.begin(), from.OverflowCount, to.Overflow.begin());
  to.OverflowCount = from.OverflowCount;
  std::copy_n(from.HighCounts.begin(), from.HighCountCount, to.HighCounts.begin());
  to.HighCountCount = from.HighCountCount;
  to.LookupHint = from.LookupHint;
  to.EntryIndexValid = false;
  to.HistogramTotal = from.HistogramTotal;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
// The cube indexes of eight pixels at a time: each four pixels' bytes are
// spread to one word each, and a level is (c + 2) / 4 capped at 63, which
// a saturating add gives.
[[gnu::target("avx2")]] void CubeIndexes(const uint8_t* pixel, int width, uint32_t* index) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i two = _mm256_set1_epi8(2), low6 = _mm256_set1_epi8(63);
  const __m256i blueGreen = _mm256_set1_epi32(0x00014001);  // bytes 1, 64, 1, 0: b + 64 g, r
  const __m256i redHigh = _mm256_set1_epi32(0x10000001);    // words 1, 4096
  int x = 0;
  for (; x + 8 <= width && 3 * x + 28 <= 3 * width; x += 8) {
    const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixel + 3 * x + 12),
                                              reinterpret_cast<const __m128i*>(pixel + 3 * x));
    const __m256i levels =
        _mm256_and_si256(_mm256_srli_epi16(_mm256_adds_epu8(_mm256_shuffle_epi8(bytes, spread), two), 2), low6);
    const __m256i words = _mm256_maddubs_epi16(levels, blueGreen);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + x), _mm256_madd_epi16(words, redHigh));
  }
  for (; x < width; ++x) index[x] = PixelIndex(pixel + 3 * x);
}
}  // namespace
#endif

void HistogramAddLine(Histogram& histogram, const uint8_t* rgbLine, uint16_t width) {
  if (histogram.Version == 2) {
    WideAddLine(histogram, rgbLine, width);
    return;
  }
  // Appending to a table that is already full would write past it.
  if (HistogramFull(histogram)) return;
  histogram.FreshPlanes = false;
  uint8_t* const cube = histogram.Storage.get();  // the planes one after the other
#if defined(__x86_64__) && defined(__GNUC__)
  if (histogram.WideIndexes) {
    // The cells first, then the counting, in the pixels' order.
    uint32_t indexes[1024];
    for (int from = 0; from < width; from += 1024) {
      const int count = std::min(1024, width - from);
      CubeIndexes(rgbLine + 3 * from, count, indexes);
      for (int x = 0; x < count; ++x)
        if (!CountPixel(histogram, indexes[x], cube[indexes[x]])) return;
    }
    return;
  }
#endif
  for (int x = 0; x < width; ++x) {
    const uint32_t index = PixelIndex(rgbLine + 3 * x);
    if (!CountPixel(histogram, index, cube[index])) return;
  }
}

bool HistogramFull(const Histogram& histogram) {
  // A version 2 histogram refuses a picture beyond its limit before counting it.
  if (histogram.Version == 2) return histogram.HistogramTotal > WideTotalLimit;
  return histogram.OverflowCount >= OverflowCapacity || histogram.HighCountCount >= HighCountCapacity;
}

int HistogramFillPercent(const Histogram& histogram) {
  if (histogram.Version == 2)
    return static_cast<int>(std::clamp<int64_t>(histogram.HistogramTotal, 0, WideTotalLimit) * 100 / WideTotalLimit);
  // The fuller table decides, since either one alone ends the counting: 250 high counts give 50
  // even if few overflow entries are used.
  return std::max(histogram.OverflowCount * 100 / OverflowCapacity,
                  histogram.HighCountCount * 100 / HighCountCapacity);
}

namespace {

// As the lookups find them: the first matching entry of each table wins.
template <class Count>
void ResolveEscapes(const Histogram& histogram, Count* counts) {
  for (int red = 0; red < HistogramPlanes; ++red) {
    // A byte below 128 is its own count; an escape without its entry counts its low bits.
    const uint8_t* plane = histogram.Planes[red];
    Count* planeCounts = counts + CubeIndex(red, 0);
    for (uint32_t cell = 0; cell < PlaneCells; ++cell) planeCounts[cell] = plane[cell] & 0x7Fu;
  }
  std::vector<int> highOf(histogram.OverflowCount, -1);
  for (int j = histogram.HighCountCount - 1; j >= 0; --j) {
    const int reference = histogram.HighCounts[j].Reference - HighCountReferenceBase;
    if (reference >= 0 && reference % 4 == 0 && reference / 4 < histogram.OverflowCount) highOf[reference / 4] = j;
  }
  // Backwards, so that of the entries of one cell the first is written last.
  for (int i = histogram.OverflowCount - 1; i >= 0; --i) {
    const OverflowEntry& entry = histogram.Overflow[i];
    if (entry.CellNumber >= PlaneCells) continue;
    const int red = entry.Control & RedBits;
    const uint8_t byte = histogram.Planes[red][entry.CellNumber];
    if (byte < 128) continue;
    uint32_t count = (entry.Control & 0xFF80u) | (byte & 0x7Fu);
    if ((entry.Control & HasHighCount) && highOf[i] >= 0)
      count |= static_cast<uint32_t>(histogram.HighCounts[highOf[i]].HighCount) << 16;
    counts[CubeIndex(red, entry.CellNumber)] = count;
  }
}

}  // namespace

void ExactCounts(const Histogram& histogram, uint64_t* counts) {
  if (histogram.Version == 2) {
    std::memcpy(counts, histogram.WideCounts.get(), CubeCells * sizeof(uint64_t));
    return;
  }
  ResolveEscapes(histogram, counts);
}

void ExactCounts(const Histogram& histogram, uint32_t* counts) { ResolveEscapes(histogram, counts); }

// An escaped cell costs a linear scan of the overflow table, and perhaps one of the high counts.
// If an entry is missing, the parts that were found are returned.
uint64_t CellCount(const Histogram& histogram, int red, uint16_t cell) {
  if (histogram.Version == 2) return histogram.WideCounts[CubeIndex(red, cell)];
  const uint8_t cellByte = histogram.Planes[red][cell];
  if (cellByte < 128) return cellByte;
  const int index = FindOverflow(histogram, red, cell);
  if (index < 0) return cellByte & 0x7F;
  const uint16_t control = histogram.Overflow[index].Control;
  // The two parts share no bits, so OR adds them.
  const uint32_t low = (control & 0xFF80u) | (cellByte & 0x7Fu);
  if ((control & HasHighCount) == 0) return low;
  const int high = FindHighCount(histogram, index);
  return high < 0 ? low : (static_cast<uint32_t>(histogram.HighCounts[high].HighCount) << 16) | low;
}

// Stride 1 steps through blue levels and stride 64 through green levels. The caller keeps the last
// cell, firstCell + (count - 1) x stride, inside the plane; a count of 0 gives 0.
uint64_t SumCells(const Histogram& histogram, int red, uint16_t firstCell, int count, int stride) {
  if (histogram.Version == 2) {
    const uint64_t* counts = histogram.WideCounts.get() + CubeIndex(red, firstCell);
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += counts[i * stride];
    return sum;
  }
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i)
    sum += static_cast<uint32_t>(CellCount(histogram, red, static_cast<uint16_t>(firstCell + i * stride)));
  return sum;
}
