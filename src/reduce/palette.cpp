#include "reduce/palette.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

enum Axis { AxisRed = 0, AxisGreen = 1, AxisBlue = 2 };
enum class ChooseMode { Priority, Volume };
constexpr int NoBox = -1;
constexpr int MaxBoxes = 256;

int64_t BoxVolume(const ColorBox& box) {
  return int64_t{box.High[0] - box.Low[0]} * (box.High[1] - box.Low[1]) * (box.High[2] - box.Low[2]);
}

int64_t BoxPriority(ColorBox& box) {
  if (box.Priority == 0) box.Priority = int64_t{box.Count} * BoxVolume(box);
  return box.Priority;
}

// Whether any cell of the box with this level on the axis is occupied.
bool SliceOccupied(const Histogram& histogram, const ColorBox& box, int axis, int level) {
  int low[3] = {box.Low[0], box.Low[1], box.Low[2]};
  int high[3] = {box.High[0], box.High[1], box.High[2]};
  low[axis] = level;
  high[axis] = level + 1;
  for (int r = low[0]; r < high[0]; ++r) {
    const uint8_t* plane = histogram.Planes[r];
    for (int g = low[1]; g < high[1]; ++g)
      for (int b = low[2]; b < high[2]; ++b)
        if (plane[g * 64 + b] != 0) return true;
  }
  return false;
}

uint32_t SliceCount(const Histogram& histogram, const ColorBox& box, int axis, int level) {
  uint32_t sum = 0;
  switch (axis) {
    case AxisRed:
      for (int g = box.Low[1]; g < box.High[1]; ++g)
        sum += SumCells(histogram, level, static_cast<uint16_t>(g * 64 + box.Low[2]), box.High[2] - box.Low[2], 1);
      break;
    case AxisGreen:
      for (int r = box.Low[0]; r < box.High[0]; ++r)
        sum += SumCells(histogram, r, static_cast<uint16_t>(level * 64 + box.Low[2]), box.High[2] - box.Low[2], 1);
      break;
    default:
      for (int r = box.Low[0]; r < box.High[0]; ++r)
        sum += SumCells(histogram, r, static_cast<uint16_t>(box.Low[1] * 64 + level), box.High[1] - box.Low[1], 64);
      break;
  }
  return sum;
}

// Every walk stops at the opposite bound: when the box count claims pixels
// its cells do not hold, an empty box must stay empty rather than leave the cube.
void ShrinkBox(const Histogram& histogram, ColorBox& box) {
  if (box.Count == 0) return;
  for (int axis = AxisRed; axis <= AxisBlue; ++axis) {
    while (box.Low[axis] < box.High[axis] && !SliceOccupied(histogram, box, axis, box.Low[axis])) ++box.Low[axis];
    while (box.High[axis] > box.Low[axis] && !SliceOccupied(histogram, box, axis, box.High[axis] - 1))
      --box.High[axis];
  }
}

int LongestAxis(const ColorBox& box) {
  const int extent[3] = {box.High[0] - box.Low[0], box.High[1] - box.Low[1], box.High[2] - box.Low[2]};
  if (extent[0] >= extent[1] && extent[0] >= extent[2]) return AxisRed;
  return extent[1] >= extent[2] ? AxisGreen : AxisBlue;
}

void SplitBox(PaletteBuilder& builder, const Histogram& histogram, int index) {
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
    slice = SliceCount(histogram, box, axis, p);
    lower += slice;
    ++p;
  } while (lower < half && p < high);
  if (half - (lower - slice) < lower - half) {
    --p;
    lower -= slice;
  }
  if (p == low || p == high || lower == 0 || lower == box.Count) {
    box.Closed = 1;
    --builder.OpenBoxes;
    return;
  }
  ColorBox& upper = builder.Boxes[builder.ColorCount];
  upper = box;
  upper.Low[axis] = static_cast<uint8_t>(p);
  upper.Count = static_cast<int32_t>(box.Count - lower);
  upper.Closed = 0;
  upper.Priority = 0;
  box.High[axis] = static_cast<uint8_t>(p);
  box.Count = static_cast<int32_t>(lower);
  box.Priority = 0;
  ShrinkBox(histogram, box);
  ShrinkBox(histogram, upper);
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
    if (value > best) {
      best = value;
      result = i;
    }
  }
  builder.BestValue = best;
  return result;
}

// A box without pixels (only from an empty histogram) has no mean; it gets black.
void BoxMean(const Histogram& histogram, const ColorBox& box, uint8_t* entry) {
  if (box.Count <= 0) {
    entry[0] = entry[1] = entry[2] = 0;
    return;
  }
  int64_t sum[3] = {0, 0, 0};
  for (int r = box.Low[0]; r < box.High[0]; ++r) {
    const uint8_t* plane = histogram.Planes[r];
    for (int g = box.Low[1]; g < box.High[1]; ++g)
      for (int b = box.Low[2]; b < box.High[2]; ++b) {
        const uint16_t cell = static_cast<uint16_t>(g * 64 + b);
        if (plane[cell] == 0) continue;
        const int64_t n = plane[cell] < 128 ? plane[cell] : CellCount(histogram, r, cell);
        sum[0] += r * n;
        sum[1] += g * n;
        sum[2] += b * n;
      }
  }
  for (int c = 0; c < 3; ++c)
    entry[c] = static_cast<uint8_t>(std::min<int64_t>((sum[c] + box.Count / 2) / box.Count, 63));
}

void Tell(const PaletteProgress& progress, PaletteEvent event, int steps, int colors) {
  if (progress) progress(event, steps, colors);
}

}  // namespace

PaletteResult BuildPalette(PaletteBuilder& builder, const Histogram& histogram, uint16_t maxColors,
                           uint16_t firstEntry, Palette& outputPalette, const PaletteProgress& progress) {
  std::memset(builder.Boxes, 0, sizeof builder.Boxes);
  builder.ColorCount = 1;
  builder.OpenBoxes = 1;
  ColorBox& whole = builder.Boxes[0];
  whole.High[0] = whole.High[1] = whole.High[2] = 64;
  whole.Count = histogram.HistogramTotal;
  ShrinkBox(histogram, whole);
  builder.Steps = 0;
  Tell(progress, PaletteEvent::Step, 0, 0);

  // The box table holds 256 boxes. A limit of 1 is met before any split:
  // the palette is then the mean of every counted pixel.
  const int limit = std::min<int>(maxColors, MaxBoxes);
  for (;;) {
    const int chosen = ChooseBox(builder, ChooseMode::Priority);
    if (chosen == NoBox) {
      Tell(progress, PaletteEvent::NoBoxLeft, builder.Steps, builder.ColorCount);
      break;
    }
    if (builder.ColorCount >= limit) break;
    SplitBox(builder, histogram, chosen);
    ++builder.Steps;
    Tell(progress, PaletteEvent::Step, builder.Steps, builder.ColorCount);
    if (builder.ColorCount >= limit || builder.OpenBoxes == 0) break;
  }
  Tell(progress, PaletteEvent::Finished, builder.Steps, builder.ColorCount);

  for (int i = 0; i < 256; ++i) outputPalette[i * 3] = outputPalette[i * 3 + 1] = outputPalette[i * 3 + 2] = 63;
  for (int i = 0; i < builder.ColorCount; ++i) BoxMean(histogram, builder.Boxes[i], &outputPalette[i * 3]);

  for (int i = 0; i < builder.ColorCount; ++i) {
    builder.SortedToIndex[i] = static_cast<uint8_t>(i);
    builder.SortKeys[i] = static_cast<int32_t>(2147483647u - static_cast<uint32_t>(builder.Boxes[i].Count));
  }
  SortPalette(outputPalette, builder.SortKeys, builder.SortedToIndex, 0, builder.ColorCount - 1);

  PaletteResult result;
  result.ColorCount = builder.ColorCount;
  result.PaletteOffset =
      std::min(static_cast<uint16_t>(firstEntry - 1), static_cast<uint16_t>(256 - builder.ColorCount));
  return result;
}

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

void SortPalette(Palette& palette, int32_t* keys, uint8_t* sortedToIndex, int first, int last) {
  int i = first;
  int j = last;
  if (j <= i) return;
  const int32_t x = keys[(first + last) / 2];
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
  if (first < j) SortPalette(palette, keys, sortedToIndex, first, j);
  if (i < last) SortPalette(palette, keys, sortedToIndex, i, last);
}
