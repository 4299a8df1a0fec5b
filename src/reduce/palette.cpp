#include "reduce/palette.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

enum Axis { AxisRed = 0, AxisGreen = 1, AxisBlue = 2 };
enum class ChooseMode { Priority, Volume };
constexpr int NoBox = -1;
constexpr int MaxBoxes = 256;

// Low is inclusive and High exclusive, so the full cube gives 64 x 64 x 64 = 262144 and a box with
// equal bounds on an axis gives 0.
int64_t BoxVolume(const ColorBox& box) {
  return int64_t{box.High[0] - box.Low[0]} * (box.High[1] - box.Low[1]) * (box.High[2] - box.Low[2]);
}

// Zero doubles as the mark for not yet computed, so whoever changes a box's bounds or count must
// reset Priority to 0, or the old value is used.
int64_t BoxPriority(ColorBox& box) {
  if (box.Priority == 0) box.Priority = box.Count * BoxVolume(box);
  return box.Priority;
}

// The counts of count cells of a plane from first on, stride apart, summed
// in the counts' own width.
template <class Count>
Count SumRun(const Count* counts, int red, int first, int count, int stride) {
  const Count* run = counts + CubeIndex(red, first);
  Count sum = 0;
  for (int i = 0; i < count; ++i) sum += run[i * stride];
  return sum;
}

// The construction reads the cube through one of these. A version 1
// histogram keeps its 32-bit arithmetic as it always was: slice sums wrap
// at 32 bits and box counts are signed 32-bit. A version 2 histogram's
// sums and counts are exact 64-bit numbers; its total stays below 2^44, so
// priorities (count x volume) stay inside 64 bits.
//
// A version 1 cell is occupied by its byte, even an escape whose entry is
// missing; its count is read from the escapes resolved beforehand, as
// CellCount gives it.
struct ByteCells {
  const uint8_t* const* Planes;
  const uint32_t* Counts;
  using Sum = uint32_t;
  static int64_t Narrow(int64_t count) { return static_cast<int32_t>(count); }
  bool Occupied(int red, int cell) const { return Planes[red][cell] != 0; }
  // Whether any of count cells from first on, along blue, is occupied:
  // eight bytes at a time, as most of a box's cells are empty.
  bool RowOccupied(int red, int first, int count) const {
    const uint8_t* cell = Planes[red] + first;
    for (; count >= 8; count -= 8, cell += 8) {
      uint64_t eight;
      std::memcpy(&eight, cell, 8);
      if (eight != 0) return true;
    }
    for (; count > 0; --count, ++cell)
      if (*cell != 0) return true;
    return false;
  }
  int64_t Count(int red, int cell) const { return Counts[CubeIndex(red, cell)]; }
  Sum Run(int red, int first, int count, int stride) const { return SumRun(Counts, red, first, count, stride); }
  // The descending order of the counts as a signed 32-bit key.
  static int64_t SortKey(int64_t count) {
    return static_cast<int32_t>(2147483647u - static_cast<uint32_t>(count));
  }
};

// The same through the histogram's lookups, when there is no memory for
// resolving the escapes.
struct LookupCells : ByteCells {
  const Histogram& H;
  int64_t Count(int red, int cell) const {
    const uint8_t byte = H.Planes[red][cell];
    return byte < 128 ? byte : static_cast<int64_t>(CellCount(H, red, static_cast<uint16_t>(cell)));
  }
  Sum Run(int red, int first, int count, int stride) const {
    return static_cast<Sum>(SumCells(H, red, static_cast<uint16_t>(first), count, stride));
  }
};

struct WideCells {
  const uint64_t* Counts;
  using Sum = uint64_t;
  static int64_t Narrow(int64_t count) { return count; }
  bool Occupied(int red, int cell) const { return Counts[CubeIndex(red, cell)] != 0; }
  bool RowOccupied(int red, int first, int count) const {
    for (int b = 0; b < count; ++b)
      if (Occupied(red, first + b)) return true;
    return false;
  }
  int64_t Count(int red, int cell) const { return static_cast<int64_t>(Counts[CubeIndex(red, cell)]); }
  Sum Run(int red, int first, int count, int stride) const { return SumRun(Counts, red, first, count, stride); }
  // Orders as the 32-bit key does wherever both apply.
  static int64_t SortKey(int64_t count) { return INT64_MAX - count; }
};

// Whether any cell of the box with this level on the axis is occupied.
template <class Cells>
bool SliceOccupied(const Cells& cells, const ColorBox& box, int axis, int level) {
  int low[3] = {box.Low[0], box.Low[1], box.Low[2]};
  int high[3] = {box.High[0], box.High[1], box.High[2]};
  low[axis] = level;
  high[axis] = level + 1;
  for (int r = low[0]; r < high[0]; ++r)
    for (int g = low[1]; g < high[1]; ++g)
      if (cells.RowOccupied(r, g * 64 + low[2], high[2] - low[2])) return true;
  return false;
}

// For red and green a slice is made of runs of neighbouring blue cells. A blue slice holds one
// cell per green level, 64 cells apart, hence the stride.
template <class Cells>
typename Cells::Sum SliceCount(const Cells& cells, const ColorBox& box, int axis, int level) {
  typename Cells::Sum sum = 0;
  switch (axis) {
    case AxisRed:
      for (int g = box.Low[1]; g < box.High[1]; ++g)
        sum += cells.Run(level, g * 64 + box.Low[2], box.High[2] - box.Low[2], 1);
      break;
    case AxisGreen:
      for (int r = box.Low[0]; r < box.High[0]; ++r)
        sum += cells.Run(r, level * 64 + box.Low[2], box.High[2] - box.Low[2], 1);
      break;
    default:
      for (int r = box.Low[0]; r < box.High[0]; ++r)
        sum += cells.Run(r, box.Low[1] * 64 + level, box.High[1] - box.Low[1], 64);
      break;
  }
  return sum;
}

// Every walk stops at the opposite bound: when the box count claims pixels
// its cells do not hold, an empty box must stay empty rather than leave the cube.
template <class Cells>
void ShrinkBox(const Cells& cells, ColorBox& box) {
  if (box.Count == 0) return;
  for (int axis = AxisRed; axis <= AxisBlue; ++axis) {
    while (box.Low[axis] < box.High[axis] && !SliceOccupied(cells, box, axis, box.Low[axis])) ++box.Low[axis];
    while (box.High[axis] > box.Low[axis] && !SliceOccupied(cells, box, axis, box.High[axis] - 1))
      --box.High[axis];
  }
}

int LongestAxis(const ColorBox& box) {
  const int extent[3] = {box.High[0] - box.Low[0], box.High[1] - box.Low[1], box.High[2] - box.Low[2]};
  if (extent[0] >= extent[1] && extent[0] >= extent[2]) return AxisRed;
  return extent[1] >= extent[2] ? AxisGreen : AxisBlue;
}

// Cuts a box in two across its longest axis, close to the level where half its pixels lie below.
// The lower part keeps the index and the upper part goes to the next free slot, so the caller must
// ensure that ColorCount is below 256.
template <class Cells>
void SplitBox(PaletteBuilder& builder, const Cells& cells, int index) {
  ColorBox& box = builder.Boxes[index];
  if (box.Count == 0) return;
  const int axis = LongestAxis(box);
  const int64_t half = box.Count / 2;
  const int low = box.Low[axis];
  const int high = box.High[axis];
  int p = low;
  int64_t lower = 0;
  int64_t slice = 0;
  do {
    slice = static_cast<int64_t>(SliceCount(cells, box, axis, p));
    lower += slice;
    ++p;
  } while (lower < half && p < high);
  // Undo the last slice when stopping before it lands nearer to half. With count 100 and slices
  // 10, 30, 40 the walk stops at 80; 40 is only 10 away from 50 instead of 30, so the cut moves
  // back and lower is 40.
  if (half - (lower - slice) < lower - half) {
    --p;
    lower -= slice;
  }
  // A cut that leaves one side without levels or without pixels is no split. The box is closed so
  // that the build does not choose it again, but it still yields a colour.
  if (p == low || p == high || lower == 0 || lower == box.Count) {
    box.Closed = 1;
    --builder.OpenBoxes;
    return;
  }
  ColorBox& upper = builder.Boxes[builder.ColorCount];
  upper = box;
  upper.Low[axis] = static_cast<uint8_t>(p);
  upper.Count = Cells::Narrow(box.Count - lower);
  upper.Closed = 0;
  upper.Priority = 0;
  box.High[axis] = static_cast<uint8_t>(p);
  box.Count = Cells::Narrow(lower);
  box.Priority = 0;
  // Shrinking comes after both counts are set, because a box with count 0 is passed over, and
  // before the next priority is computed, so that empty margins add no volume.
  ShrinkBox(cells, box);
  ShrinkBox(cells, upper);
  ++builder.OpenBoxes;
  ++builder.ColorCount;
}

int ChooseBox(PaletteBuilder& builder, ChooseMode mode) {
  int64_t best = 0;
  int result = NoBox;
  for (int i = 0; i < builder.ColorCount; ++i) {
    ColorBox& box = builder.Boxes[i];
    if (box.Closed) continue;
    const int64_t value = mode == ChooseMode::Priority ? BoxPriority(box) : BoxVolume(box);
    // Starting from 0 with a strict comparison leaves out boxes of zero or negative value; among
    // equals the lowest index wins.
    if (value > best) {
      best = value;
      result = i;
    }
  }
  builder.BestValue = best;
  return result;
}

// A box without pixels (only from an empty histogram) has no mean; it gets
// black. The sums stay exact: at most 63 x 2^44.
template <class Cells>
void BoxMean(const Cells& cells, const ColorBox& box, uint8_t* entry) {
  if (box.Count <= 0) {
    entry[0] = entry[1] = entry[2] = 0;
    return;
  }
  int64_t sum[3] = {0, 0, 0};
  for (int r = box.Low[0]; r < box.High[0]; ++r)
    for (int g = box.Low[1]; g < box.High[1]; ++g)
      for (int b = box.Low[2]; b < box.High[2]; ++b) {
        const int cell = g * 64 + b;
        if (!cells.Occupied(r, cell)) continue;
        const int64_t n = cells.Count(r, cell);
        sum[0] += r * n;
        sum[1] += g * n;
        sum[2] += b * n;
      }
  // Half the count is added to round to nearest: sum 7 over 2 pixels gives 4. The cap of 63 holds
  // entries in range when the cells sum to more than the box count.
  for (int c = 0; c < 3; ++c)
    entry[c] = static_cast<uint8_t>(std::min<int64_t>((sum[c] + box.Count / 2) / box.Count, 63));
}

void Tell(const PaletteProgress& progress, PaletteEvent event, int steps, int colors) {
  if (progress) progress(event, steps, colors);
}

template <class Cells>
PaletteResult BuildFrom(PaletteBuilder& builder, const Cells& cells, int64_t total, uint16_t maxColors,
                        uint16_t firstEntry, Palette& outputPalette, const PaletteProgress& progress) {
  std::memset(builder.Boxes, 0, sizeof builder.Boxes);
  builder.ColorCount = 1;
  builder.OpenBoxes = 1;
  ColorBox& whole = builder.Boxes[0];
  whole.High[0] = whole.High[1] = whole.High[2] = 64;
  whole.Count = Cells::Narrow(total);
  ShrinkBox(cells, whole);
  builder.Steps = 0;
  Tell(progress, PaletteEvent::Step, 0, 0);

  // The box table holds 256 boxes. A limit of 1 is met before any split:
  // the palette is then the mean of every counted pixel.
  const int limit = std::min<int>(maxColors, MaxBoxes);
  for (;;) {
    // Choosing comes before the limit test, so an empty histogram reports NoBoxLeft even at a
    // limit of 1.
    const int chosen = ChooseBox(builder, ChooseMode::Priority);
    if (chosen == NoBox) {
      Tell(progress, PaletteEvent::NoBoxLeft, builder.Steps, builder.ColorCount);
      break;
    }
    if (builder.ColorCount >= limit) break;
    SplitBox(builder, cells, chosen);
    ++builder.Steps;
    Tell(progress, PaletteEvent::Step, builder.Steps, builder.ColorCount);
    if (builder.ColorCount >= limit || builder.OpenBoxes == 0) break;
  }
  Tell(progress, PaletteEvent::Finished, builder.Steps, builder.ColorCount);

  for (int i = 0; i < 256; ++i) outputPalette[i * 3] = outputPalette[i * 3 + 1] = outputPalette[i * 3 + 2] = 63;
  for (int i = 0; i < builder.ColorCount; ++i) BoxMean(cells, builder.Boxes[i], &outputPalette[i * 3]);

  // Means are taken before sorting, while palette entry i still belongs to box i. Afterwards
  // SortedToIndex gives the box for a sorted entry, as the boxes themselves do not move.
  for (int i = 0; i < builder.ColorCount; ++i) {
    builder.SortedToIndex[i] = static_cast<uint8_t>(i);
    builder.SortKeys[i] = Cells::SortKey(builder.Boxes[i].Count);
  }
  SortPalette(outputPalette, builder.SortKeys, builder.SortedToIndex, 0, builder.ColorCount - 1);

  PaletteResult result;
  result.ColorCount = builder.ColorCount;
  // firstEntry counts from 1. The offset is pulled down so that the colours end within 256
  // entries: firstEntry 250 with 16 colours gives 240, not 249. A firstEntry of 0 wraps to 65535
  // and takes the highest offset that fits.
  result.PaletteOffset =
      std::min(static_cast<uint16_t>(firstEntry - 1), static_cast<uint16_t>(256 - builder.ColorCount));
  return result;
}

// Below this many escapes their scans cost less than resolving the cube,
// whose megabyte a small picture would otherwise bring in for nothing.
constexpr int FewEscapes = 64;

// The builder's table of a version 1 histogram's counts, or null.
const uint32_t* ResolvedCounts(PaletteBuilder& builder, const Histogram& histogram) {
  if (histogram.OverflowCount < FewEscapes) return nullptr;
  try {
    if (!builder.CellCounts) {
      builder.CellCounts.reset(static_cast<uint32_t*>(AllocateZeroed(CubeCells * sizeof(uint32_t))));
      if (!builder.CellCounts) return nullptr;
    }
    ExactCounts(histogram, builder.CellCounts.get());
    return builder.CellCounts.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

PaletteResult BuildPalette(PaletteBuilder& builder, const Histogram& histogram, uint16_t maxColors,
                           uint16_t firstEntry, Palette& outputPalette, const PaletteProgress& progress) {
  if (histogram.Version == 2)
    return BuildFrom(builder, WideCells{histogram.WideCounts.get()}, histogram.HistogramTotal, maxColors, firstEntry,
                     outputPalette, progress);
  if (const uint32_t* counts = ResolvedCounts(builder, histogram))
    return BuildFrom(builder, ByteCells{histogram.Planes.data(), counts}, histogram.HistogramTotal, maxColors,
                     firstEntry, outputPalette, progress);
  return BuildFrom(builder, LookupCells{{histogram.Planes.data(), nullptr}, histogram}, histogram.HistogramTotal,
                   maxColors, firstEntry, outputPalette, progress);
}

// Boxes closed by failed splits must compete again, so the flags are cleared first. After an empty
// histogram the sole box was never shrunk, and the result is the whole cube.
GreatestBoxResult GreatestBox(PaletteBuilder& builder) {
  for (ColorBox& box : builder.Boxes) box.Closed = 0;
  GreatestBoxResult result{};
  const int chosen = ChooseBox(builder, ChooseMode::Volume);
  if (chosen == NoBox) return result;
  const ColorBox& box = builder.Boxes[chosen];
  std::copy(box.Low, box.Low + 3, result.Low);
  std::copy(box.High, box.High + 3, result.High);
  result.Volume = builder.BestValue;
  return result;
}

namespace {

// Quicksort by ascending key that moves colour, index and key together. Entries with equal keys
// may change their order.
template <class Key>
void SortEntries(Palette& palette, Key* keys, uint8_t* sortedToIndex, int first, int last) {
  int i = first;
  int j = last;
  if (j <= i) return;
  // The pivot is copied because the swaps can move its element.
  const Key x = keys[(first + last) / 2];
  do {
    while (keys[i] < x) ++i;
    while (x < keys[j]) --j;
    if (i <= j) {
      for (int c = 0; c < 3; ++c) std::swap(palette[i * 3 + c], palette[j * 3 + c]);
      std::swap(sortedToIndex[i], sortedToIndex[j]);
      std::swap(keys[i], keys[j]);
      ++i;
      --j;
    }
  } while (i <= j);
  if (first < j) SortEntries(palette, keys, sortedToIndex, first, j);
  if (i < last) SortEntries(palette, keys, sortedToIndex, i, last);
}

}  // namespace

void SortPalette(Palette& palette, int32_t* keys, uint8_t* sortedToIndex, int first, int last) {
  SortEntries(palette, keys, sortedToIndex, first, last);
}

void SortPalette(Palette& palette, int64_t* keys, uint8_t* sortedToIndex, int first, int last) {
  SortEntries(palette, keys, sortedToIndex, first, last);
}
