#pragma once
// Colour histogram over 6-bit red, green and blue: one byte a cell, with
// escape tables for counts of 128 and more.
#include <array>
#include <cstdint>
#include <cstdlib>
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

// Blocks from calloc: a large one comes from the system as zero pages that
// cost nothing until touched.
struct FreeBlock {
  void operator()(uint8_t* block) const { std::free(block); }
};
using ZeroedBlock = std::unique_ptr<uint8_t[], FreeBlock>;

struct Histogram {
  std::array<uint8_t*, HistogramPlanes> Planes{};  // cell = green level x 64 + blue level
  ZeroedBlock Storage;
  // Nothing has been stored in the planes since they were allocated, so the
  // first clear has nothing to do. Whoever fills the planes otherwise than
  // through the functions below sets it false.
  bool FreshPlanes = false;
  // Only the entries below the counts are ever read, so the tables are not
  // zeroed: their pages are not touched until a count reaches them.
  std::array<OverflowEntry, OverflowCapacity> Overflow;
  uint16_t OverflowCount = 0;
  std::array<HighCountEntry, HighCountCapacity> HighCounts;
  uint16_t HighCountCount = 0;
  uint16_t LookupHint = 0;
  int32_t HistogramTotal = 0;
};

void HistogramAllocate(Histogram& histogram);  // throws std::bad_alloc; the planes are zero
void HistogramRelease(Histogram& histogram);
void HistogramClear(Histogram& histogram);
// Both allocated; to gets from's counts and tables.
void HistogramCopy(Histogram& to, const Histogram& from);
void HistogramAddLine(Histogram& histogram, const uint8_t* rgbLine, uint16_t width);
bool HistogramFull(const Histogram& histogram);
int HistogramFillPercent(const Histogram& histogram);
uint32_t CellCount(const Histogram& histogram, int red, uint16_t cell);
uint32_t SumCells(const Histogram& histogram, int red, uint16_t firstCell, int count, int stride);
