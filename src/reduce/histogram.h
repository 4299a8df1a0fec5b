#pragma once
// Colour histogram over 6-bit red, green and blue. Version 1: one byte a
// cell, with escape tables for counts of 128 and more, full once a table is.
// Version 2: an exact 64-bit count a cell, full only when the total would
// pass WideTotalLimit.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/zeroed_memory.h"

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

constexpr uint32_t CubeCells = HistogramPlanes * PlaneCells;
// The most pixels a version 2 histogram stands for: a box's priority, its
// count times its volume (at most 2^18), then stays inside signed 64 bits.
constexpr int64_t WideTotalLimit = int64_t{1} << 44;

struct FreeIndexBlock {
  void operator()(uint32_t* block) const { std::free(block); }
};
using IndexBlock = std::unique_ptr<uint32_t[], FreeIndexBlock>;

// The large tables of a big picture come in huge pages (platform/zeroed_memory.h).
struct FreeWideBlock {
  void operator()(uint64_t* block) const { FreeZeroed(block, CubeCells * sizeof(uint64_t)); }
};
using WideBlock = std::unique_ptr<uint64_t[], FreeWideBlock>;

// A cell's place in a version 2 histogram and file: red level x 4096 + cell.
inline uint32_t CubeIndex(int red, uint32_t cell) { return static_cast<uint32_t>(red) * PlaneCells + cell; }

struct Histogram {
  // 1 or 2, as the file it is saved to: which of the two stores below
  // holds the counts. The other is not read.
  int Version = 1;

  // Version 1.
  std::array<uint8_t*, HistogramPlanes> Planes{};  // cell = green level x 64 + blue level
  ZeroedBlock Storage;  // the planes, one after the other
  // Nothing has been stored in the planes since they were allocated, so the
  // first clear has nothing to do. Whoever fills the planes otherwise than
  // through the functions below sets it false.
  bool FreshPlanes = false;
  // The processor finds eight pixels' cells at a time (set with the planes).
  bool WideIndexes = false;
  // Only the entries below the counts are ever read, so the tables are not
  // zeroed: their pages are not touched until a count reaches them.
  std::array<OverflowEntry, OverflowCapacity> Overflow;
  uint16_t OverflowCount = 0;
  std::array<HighCountEntry, HighCountCapacity> HighCounts;
  uint16_t HighCountCount = 0;
  uint16_t LookupHint = 0;
  // Counting finds a cell's first overflow entry here rather than by a
  // scan: an open-addressed table of CubeIndex << 14 | (entry index + 1),
  // 0 for an empty slot. Made when first needed, and kept up by counting;
  // whoever changes the tables otherwise than through the functions below
  // sets EntryIndexValid false.
  IndexBlock EntryIndex;
  bool EntryIndexValid = false;

  // Version 2: CubeCells exact counts, by CubeIndex; taken when the
  // histogram first becomes version 2.
  WideBlock WideCounts;

  // The pixels the histogram stands for. In version 1 a signed 32-bit count
  // (kept in that range, wrapping as one), in version 2 at most WideTotalLimit.
  int64_t HistogramTotal = 0;
};

void HistogramAllocate(Histogram& histogram);  // throws std::bad_alloc; the planes are zero
void HistogramRelease(Histogram& histogram);
void HistogramClear(Histogram& histogram);  // keeps the version
// Cleared, in the given version (1 or 2); throws std::bad_alloc.
void HistogramStart(Histogram& histogram, int version);
// A version 1 histogram becomes version 2 with the same counts and total;
// one of version 2 stays as it is. Throws std::bad_alloc.
void HistogramWiden(Histogram& histogram);
// Both allocated; to gets from's version, counts and tables.
void HistogramCopy(Histogram& to, const Histogram& from);
void HistogramAddLine(Histogram& histogram, const uint8_t* rgbLine, uint16_t width);
bool HistogramFull(const Histogram& histogram);
int HistogramFillPercent(const Histogram& histogram);
// Every cell's exact count, by CubeIndex, into CubeCells entries: what
// CellCount gives, in one sweep.
void ExactCounts(const Histogram& histogram, uint64_t* counts);
// The same for a version 1 histogram, whose counts are below 2^32.
void ExactCounts(const Histogram& histogram, uint32_t* counts);
// The exact count of a cell (below 2^32 in version 1).
uint64_t CellCount(const Histogram& histogram, int red, uint16_t cell);
// The counts of count cells of a plane from firstCell on, stride apart. A
// version 1 sum is 32 bits, wrapping as such; a version 2 sum is exact.
uint64_t SumCells(const Histogram& histogram, int red, uint16_t firstCell, int count, int stride);
