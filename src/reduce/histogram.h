#pragma once
// Colour histogram over 6-bit red, green and blue: one byte a cell, with
// escape tables for counts of 128 and more.
#include <array>
#include <cstdint>
#include <memory>

struct OverflowEntry {
  uint16_t CellNumber;
  uint16_t Control;  // bits 0-5 red level, bit 6 high count exists, 7-15 count of 128s
};
struct HighCountEntry {
  uint16_t Reference;  // 6214 + 4 x overflow entry index
  uint16_t HighCount;  // count of 65536s
};

constexpr int HistogramPlanes = 64;
constexpr int PlaneCells = 4096;
constexpr int OverflowCapacity = 10241;
constexpr int HighCountCapacity = 500;
constexpr uint16_t HighCountReferenceBase = 6214;

struct Histogram {
  std::array<uint8_t*, HistogramPlanes> Planes{};  // cell = green level x 64 + blue level
  std::unique_ptr<uint8_t[]> Storage;
  std::array<OverflowEntry, OverflowCapacity> Overflow{};
  uint16_t OverflowCount = 0;
  std::array<HighCountEntry, HighCountCapacity> HighCounts{};
  uint16_t HighCountCount = 0;
  uint16_t LookupHint = 0;
  int32_t HistogramTotal = 0;
};

void HistogramAllocate(Histogram& histogram);  // throws std::bad_alloc
void HistogramRelease(Histogram& histogram);
void HistogramClear(Histogram& histogram);
void HistogramAddLine(Histogram& histogram, const uint8_t* rgbLine, uint16_t width);
bool HistogramFull(const Histogram& histogram);
int HistogramFillPercent(const Histogram& histogram);
uint32_t CellCount(const Histogram& histogram, int red, uint16_t cell);
uint32_t SumCells(const Histogram& histogram, int red, uint16_t firstCell, int count, int stride);
