#include "reduce/assign.h"

#include <algorithm>

namespace {

// The plain loop of the two dithers, kept for limits above 256: beyond what
// the options allow, and beyond the share tables of the loop below. One loop
// per method, so the pixel loop carries no test of the method. The share a
// pixel passes to its right neighbour stays in registers until that
// neighbour reads it, and each slot of the next row is written once: the
// below-right share of the pixel before plus the below share of this one.
// No sum here can leave 16 bits (errors are limited to 256, colours to 252),
// so working in int gives the rows the same values as 16-bit sums would.
template <uint8_t Method>
void AssignPixels(const AssignContext& context, const uint8_t* pixel, int width, int currentLine,
                  uint8_t* indexLine) {
  const int limit = context.ErrorLimit;
  const auto offset = static_cast<uint8_t>(context.PaletteOffset);
  const uint8_t* palette = context.OutputPalette->data();
  // The planes lie one after another in one block, so a cell is found
  // without first loading its plane's address.
  uint8_t* const map = context.InverseMap->Storage.get();
  ErrorTriple* current = context.Errors->Rows[currentLine & 1];
  ErrorTriple* next = context.Errors->Rows[(currentLine & 1) ^ 1];
  int right[3] = {0, 0, 0};
  int belowRight[3] = {0, 0, 0};

  for (int x = 0; x < width; ++x, pixel += 3) {
    int wanted[3] = {pixel[2], pixel[1], pixel[0]};
    for (int c = 0; c < 3; ++c) {
      const int carried = std::clamp(current[x][c] + right[c], -limit, limit);
      current[x][c] = static_cast<int16_t>(carried);
      wanted[c] += carried;
    }
    for (int& w : wanted) w = std::min(w, 252);

    uint8_t& cell =
        map[(std::max(wanted[0], 0) >> 2) << 12 | (std::max(wanted[1], 0) >> 2) << 6 | std::max(wanted[2], 0) >> 2];
    uint8_t index = cell;
    // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
    if (index == 255) {
      const int16_t asked[3] = {static_cast<int16_t>(wanted[0]), static_cast<int16_t>(wanted[1]),
                                static_cast<int16_t>(wanted[2])};
      index = FindNearest(*context.Search, asked, cell);
    }
    indexLine[x] = static_cast<uint8_t>(index + offset);

    const int parity = (x + currentLine) & 1;
    const uint8_t* achieved = palette + index * 3;
    for (int c = 0; c < 3; ++c) {
      const auto e = static_cast<int16_t>(wanted[c] - 4 * achieved[c]);
      const KernelShares s = Method == AssignDither ? FullShares(e, parity) : LightShares(e);
      next[x][c] = static_cast<int16_t>(belowRight[c] + s.Below);
      belowRight[c] = s.BelowRight;
      right[c] = s.Right;
    }
  }
  // The last pixel's shares land in the spare slot, which is never read.
  for (int c = 0; c < 3; ++c) {
    current[width][c] = static_cast<int16_t>(current[width][c] + right[c]);
    next[width][c] = static_cast<int16_t>(next[width][c] + belowRight[c]);
  }
}

// The shares of every error the loop below can meet, so the share for the
// right neighbour is one load instead of a chain of shifts. Wanted is at
// least -256 (a limit of 256) and at most 252, achieved from 0 to 252.
constexpr int LeastError = -512;
constexpr int ErrorSpan = 768;

struct ShareTable {
  int16_t Right[ErrorSpan], Below[ErrorSpan], BelowRight[ErrorSpan];
};

constexpr ShareTable MakeShareTable(AssignMethodKind method, int parity) {
  ShareTable table{};
  for (int i = 0; i < ErrorSpan; ++i) {
    const auto e = static_cast<int16_t>(i + LeastError);
    const KernelShares s = method == AssignDither ? FullShares(e, parity) : LightShares(e);
    table.Right[i] = static_cast<int16_t>(s.Right);
    table.Below[i] = static_cast<int16_t>(s.Below);
    table.BelowRight[i] = static_cast<int16_t>(s.BelowRight);
  }
  return table;
}

constexpr ShareTable FullTables[2] = {MakeShareTable(AssignDither, 0), MakeShareTable(AssignDither, 1)};
constexpr ShareTable LightTable = MakeShareTable(AssignLightDither, 0);

[[gnu::always_inline]] inline void FillAchieved(AssignContext& context) {
  if (context.AchievedFrom == context.OutputPalette) return;
  const uint8_t* palette = context.OutputPalette->data();
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) context.Achieved[4 * i + c] = static_cast<int16_t>(4 * palette[3 * i + c]);
  context.AchievedFrom = context.OutputPalette;
}

// min(pixel + carried, 252) for a carried error within the limit. Only a
// pixel within the limit of 252 can reach the cap, so the test that guards
// it waits for the pixel, not for the chain of errors before it, and is
// foreseen as well as the picture's brightness is; the cap itself is made
// without a branch, as the compiler would branch on the sum.
[[gnu::always_inline]] inline intptr_t CappedSum(intptr_t pixel, intptr_t carried, int limit) {
  intptr_t sum = pixel + carried;
  if (__builtin_expect(pixel > 252 - limit, 0)) {
    const intptr_t over = 252 - sum;
    sum += over & (over >> (8 * sizeof(intptr_t) - 1));
  }
  return sum;
}

// A pixel's error, what it wanted less what its entry gives, passes on:
// below into the next row (with what the pixel before sent below right),
// below right and right to the next pixel.
[[gnu::always_inline]] inline void PassOnError(const ShareTable& shares, const intptr_t wanted[3],
                                               const int16_t* achieved, ErrorTriple& below, intptr_t belowRight[3],
                                               intptr_t right[3]) {
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const intptr_t e = wanted[c] - achieved[c] - LeastError;
    below[c] = static_cast<int16_t>(belowRight[c] + shares.Below[e]);
    belowRight[c] = shares.BelowRight[e];
    right[c] = shares.Right[e];
  }
}

// The loop above for limits up to 256, shaped for the chain from one
// pixel's error to the next pixel's cell: each component runs its own chain
// in general registers until the cell joins them.
template <uint8_t Method>
void AssignPixelsChained(AssignContext& context, const uint8_t* pixel, int width, int currentLine,
                         uint8_t* indexLine) {
  FillAchieved(context);
  const int limit = context.ErrorLimit;
  const auto offset = static_cast<uint8_t>(context.PaletteOffset);
  const int16_t* achievedTable = context.Achieved.data();
  uint8_t* const map = context.InverseMap->Storage.get();
  ErrorTriple* current = context.Errors->Rows[currentLine & 1];
  ErrorTriple* next = context.Errors->Rows[(currentLine & 1) ^ 1];
  // Pointer-wide values, so that no index into a table is widened on the chain.
  intptr_t right[3] = {0, 0, 0};
  intptr_t belowRight[3] = {0, 0, 0};

  auto step = [&]<int Table>(int x) {
    const ShareTable& shares = Method == AssignDither ? FullTables[Table] : LightTable;
    const intptr_t p[3] = {pixel[3 * x + 2], pixel[3 * x + 1], pixel[3 * x]};
    intptr_t wanted[3], level[3];
    for (int c = 0; c < 3; ++c) {
      const intptr_t carried = std::clamp<intptr_t>(current[x][c] + right[c], -limit, limit);
      current[x][c] = static_cast<int16_t>(carried);
      wanted[c] = CappedSum(p[c], carried, limit);
      level[c] = std::max<intptr_t>(wanted[c], 0) >> 2;
    }
    uint8_t& cell = map[level[0] << 12 | level[1] << 6 | level[2]];
    size_t index = cell;
    // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
    if (index == 255) {
      const int16_t asked[3] = {static_cast<int16_t>(wanted[0]), static_cast<int16_t>(wanted[1]),
                                static_cast<int16_t>(wanted[2])};
      index = FindNearest(*context.Search, asked, cell);
    }
    indexLine[x] = static_cast<uint8_t>(index + offset);
    PassOnError(shares, wanted, achievedTable + 4 * index, next[x], belowRight, right);
  };

  int x = 0;
  if (Method == AssignDither && (currentLine & 1) != 0) {
    for (; x + 1 < width; x += 2) {
      step.template operator()<1>(x);
      step.template operator()<0>(x + 1);
    }
    if (x < width) step.template operator()<1>(x);
  } else {
    for (; x + 1 < width; x += 2) {
      step.template operator()<0>(x);
      step.template operator()<1>(x + 1);
    }
    if (x < width) step.template operator()<0>(x);
  }
  // The last pixel's shares land in the spare slot, which is never read.
  for (int c = 0; c < 3; ++c) {
    current[width][c] = static_cast<int16_t>(current[width][c] + right[c]);
    next[width][c] = static_cast<int16_t>(next[width][c] + belowRight[c]);
  }
}

// How a line assigned beside another reaches the inverse map.
enum MapUse {
  SharedMap,  // the lines above are complete: every answer goes into the map, final
  BehindMap,  // the line above is still being assigned: answers not in the map go to the overlay
};

constexpr int PrefetchPixels = 48;

// The share a pixel passes on to the next one, carried over span boundaries.
struct ChainCarry {
  intptr_t Right[3] = {0, 0, 0};
  intptr_t BelowRight[3] = {0, 0, 0};
};

// Relaxed atomic bytes: the other thread may read a cell as it is written.
// (The builtins, as the browser build's library has no std::atomic_ref.)
inline uint8_t LoadCell(const uint8_t& cell) { return __atomic_load_n(&cell, __ATOMIC_RELAXED); }
inline void StoreCell(uint8_t& cell, uint8_t value) { __atomic_store_n(&cell, value, __ATOMIC_RELAXED); }

// One pixel of a line assigned beside another; right and below right are
// the shares the pixel before passed on.
template <uint8_t Method, MapUse Use, int Table>
[[gnu::always_inline]] inline void ChainStep(const AssignContext& context, const uint8_t* pixel, int x,
                                             const ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine,
                                             AssignOverlay* overlay, intptr_t right[3], intptr_t belowRight[3]) {
  const ShareTable& shares = Method == AssignDither ? FullTables[Table] : LightTable;
  const int limit = context.ErrorLimit;
  uint8_t* const map = context.InverseMap->Storage.get();
  const intptr_t p[3] = {pixel[3 * x + 2], pixel[3 * x + 1], pixel[3 * x]};
  intptr_t wanted[3], level[3];
  // Unrolled by order: in a loop of two lines the compiler would otherwise
  // keep the components in a loop of their own, in memory, on the chain.
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const intptr_t carried = std::clamp<intptr_t>(current[x][c] + right[c], -limit, limit);
    wanted[c] = CappedSum(p[c], carried, limit);
    level[c] = std::max<intptr_t>(wanted[c], 0) >> 2;
  }
  const size_t at = static_cast<size_t>(level[0] << 12 | level[1] << 6 | level[2]);
  uint8_t& cell = map[at];
  size_t index = LoadCell(cell);
  // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
  if (index == 255) {
    const int16_t asked[3] = {static_cast<int16_t>(wanted[0]), static_cast<int16_t>(wanted[1]),
                              static_cast<int16_t>(wanted[2])};
    if constexpr (Use == SharedMap) {
      uint8_t found;
      index = FindNearest(*context.Search, asked, found);
      StoreCell(cell, found);
    } else {
      index = overlay->Cells[at];
      if (index == 255) {
        index = FindNearest(*context.Search, asked, overlay->Cells[at]);
        overlay->Taken.push_back({static_cast<uint32_t>(at), static_cast<uint8_t>(index)});
      }
    }
  }
  indexLine[x] = static_cast<uint8_t>(index + context.PaletteOffset);
  PassOnError(shares, wanted, context.Achieved.data() + 4 * index, next[x], belowRight, right);
}

// The chained loop above for a span [from, to) of a line assigned beside
// another (from even). The row above is only read, as the line may start
// again; the map is reached as the other thread may read it at the same time.
// The sequential loop stays a loop of its own: this one, shared, cost it
// over one percent.
template <uint8_t Method, MapUse Use>
void ChainSpan(const AssignContext& context, ChainCarry& carry, const uint8_t* pixel, int from, int to,
               int currentLine, const ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine,
               AssignOverlay* overlay) {
  // Pointer-wide values, so that no index into a table is widened on the chain.
  intptr_t right[3] = {carry.Right[0], carry.Right[1], carry.Right[2]};
  intptr_t belowRight[3] = {carry.BelowRight[0], carry.BelowRight[1], carry.BelowRight[2]};

  auto step = [&]<int Table>(int x) __attribute__((always_inline)) {
    ChainStep<Method, Use, Table>(context, pixel, x, current, next, indexLine, overlay, right, belowRight);
  };

  // Beside another line, the row of carries and the pixels were written on
  // the other processor; asked for well ahead, they do not stall the chain.
  auto ahead = [&](int x) {
    if ((x & 7) == 0) {
      __builtin_prefetch(current + x + PrefetchPixels);
      __builtin_prefetch(pixel + 3 * (x + PrefetchPixels));
      __builtin_prefetch(pixel + 3 * (x + PrefetchPixels) + 24);
    }
  };
  int x = from;
  if (Method == AssignDither && (currentLine & 1) != 0) {
    for (; x + 1 < to; x += 2) {
      ahead(x);
      step.template operator()<1>(x);
      step.template operator()<0>(x + 1);
    }
    if (x < to) step.template operator()<1>(x);
  } else {
    for (; x + 1 < to; x += 2) {
      ahead(x);
      step.template operator()<0>(x);
      step.template operator()<1>(x + 1);
    }
    if (x < to) step.template operator()<0>(x);
  }
  for (int c = 0; c < 3; ++c) {
    carry.Right[c] = right[c];
    carry.BelowRight[c] = belowRight[c];
  }
}

// The answers a line found while the line above it was still being
// assigned become the map's once that line is complete, unless one of them
// differs from what the line above put into the map: the line above came
// first, so this line met a cell with another answer than one thread
// would have given it.
bool TakeOverlay(AssignOverlay& overlay, InverseMapPlanes& map) {
  uint8_t* const cells = map.Storage.get();
  bool agrees = true;
  for (const auto& [at, found] : overlay.Taken) {
    const uint8_t there = LoadCell(cells[at]);
    // An answer of 255 stays unknown in the map, so the line searched there
    // again each time, as it must only if the line above left it unknown too.
    if (there != 255 && there != found) agrees = false;
  }
  for (const auto& [at, found] : overlay.Taken) {
    if (agrees && found != 255 && LoadCell(cells[at]) == 255) StoreCell(cells[at], found);
    overlay.Cells[at] = 255;
  }
  overlay.Taken.clear();
  return agrees;
}

// Two lines in one loop, the second PairLag pixels behind the first: the
// pixels of either line form one chain from error to cell to error, and
// two chains side by side keep the processor busy where one leaves it
// waiting. The second line sees the map as a line beside another does,
// and is assigned again alone should the first line meet one of its cells
// later with another answer.
template <uint8_t Method, int ParityA>
bool AssignPixelsPair(AssignContext& context, AssignOverlay& overlay, const uint8_t* pixelA, const uint8_t* pixelB,
                      int width, int lineA, uint8_t* indexA, uint8_t* indexB) {
  FillAchieved(context);
  ErrorTriple* const rowA = context.Errors->Rows[lineA & 1];
  ErrorTriple* const rowB = context.Errors->Rows[(lineA & 1) ^ 1];
  ChainCarry a, b;
  constexpr int PA = Method == AssignDither ? ParityA : 0;
  constexpr int PB = Method == AssignDither ? ParityA ^ 1 : 0;
  auto stepA = [&]<int Table>(int x) __attribute__((always_inline)) {
    ChainStep<Method, SharedMap, Table>(context, pixelA, x, rowA, rowB, indexA, nullptr, a.Right, a.BelowRight);
  };
  // The second line's carries go into the first line's row, behind where
  // the first line reads it.
  auto stepB = [&]<int Table>(int x) __attribute__((always_inline)) {
    ChainStep<Method, BehindMap, Table>(context, pixelB, x, rowB, rowA, indexB, &overlay, b.Right, b.BelowRight);
  };
  int x = 0;
  for (; x < PairLag; x += 2) {
    stepA.template operator()<PA>(x);
    stepA.template operator()<PA ^ 1>(x + 1);
  }
  for (; x + 1 < width; x += 2) {
    stepA.template operator()<PA>(x);
    stepB.template operator()<PB>(x - PairLag);
    stepA.template operator()<PA ^ 1>(x + 1);
    stepB.template operator()<PB ^ 1>(x + 1 - PairLag);
  }
  if (x < width) stepA.template operator()<PA>(x);
  int z = x - PairLag;
  for (; z + 1 < width; z += 2) {
    stepB.template operator()<PB>(z);
    stepB.template operator()<PB ^ 1>(z + 1);
  }
  if (z < width) stepB.template operator()<PB>(z);
  // The last pixels' shares land in the spare slots, as one line at a time leaves them.
  for (int c = 0; c < 3; ++c) {
    rowA[width][c] = static_cast<int16_t>(rowA[width][c] + a.Right[c]);
    rowB[width][c] = static_cast<int16_t>(rowB[width][c] + a.BelowRight[c]);
  }
  if (TakeOverlay(overlay, *context.InverseMap)) {
    for (int c = 0; c < 3; ++c) {
      rowB[width][c] = static_cast<int16_t>(rowB[width][c] + b.Right[c]);
      rowA[width][c] = static_cast<int16_t>(rowA[width][c] + b.BelowRight[c]);
    }
    return false;
  }
  AssignPixelsChained<Method>(context, pixelB, width, lineA + 1, indexB);
  return true;
}

template <uint8_t Method>
bool AssignPixelsBeside(const AssignContext& context, AssignOverlay& overlay, const uint8_t* pixel, int width,
                        int currentLine, const ErrorTriple* above, ErrorTriple* next, uint8_t* indexLine,
                        LineBeside& beside) {
  ChainCarry carry;
  bool behind = !beside.AboveComplete();
  bool again = false;
  uint32_t aboveFinal = behind ? 0 : static_cast<uint32_t>(width);
  int x = 0;
  while (x < width) {
    if (behind && (aboveFinal >= static_cast<uint32_t>(width) || beside.AboveComplete())) {
      behind = false;
      aboveFinal = static_cast<uint32_t>(width);
      if (!TakeOverlay(overlay, *context.InverseMap)) {
        x = 0;
        carry = ChainCarry{};
        again = true;
      }
    }
    const int end = std::min(x + BesideSpan, width);
    if (aboveFinal < static_cast<uint32_t>(end)) {
      aboveFinal = beside.WaitAbove(static_cast<uint32_t>(end));
      continue;
    }
    if (behind) {
      ChainSpan<Method, BehindMap>(context, carry, pixel, x, end, currentLine, above, next, indexLine, &overlay);
      beside.Reached(static_cast<uint32_t>(end));
    } else {
      ChainSpan<Method, SharedMap>(context, carry, pixel, x, end, currentLine, above, next, indexLine, nullptr);
      beside.Final(static_cast<uint32_t>(end));
    }
    x = end;
  }
  // The last span waited for the whole line above, so the overlay is taken.
  return again;
}

// Without diffusion a cell comes from the pixel alone: its part of the cell
// index for each component value, red, green and blue.
struct NearestCells {
  uint32_t Part[3][256];
};

constexpr NearestCells MakeNearestCells() {
  NearestCells cells{};
  for (int v = 0; v < 256; ++v) {
    const uint32_t level = static_cast<uint32_t>(std::min(v, 252) >> 2);
    cells.Part[0][v] = level << 12;
    cells.Part[1][v] = level << 6;
    cells.Part[2][v] = level;
  }
  return cells;
}

constexpr NearestCells NearestParts = MakeNearestCells();

void AssignPixelsNearest(const AssignContext& context, const uint8_t* pixel, int width, uint8_t* indexLine) {
  const auto offset = static_cast<uint8_t>(context.PaletteOffset);
  uint8_t* const map = context.InverseMap->Storage.get();
  for (int x = 0; x < width; ++x, pixel += 3) {
    uint8_t& cell = map[NearestParts.Part[0][pixel[2]] | NearestParts.Part[1][pixel[1]] | NearestParts.Part[2][pixel[0]]];
    uint8_t index = cell;
    // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
    if (index == 255) {
      const int16_t asked[3] = {static_cast<int16_t>(std::min<int>(pixel[2], 252)),
                                static_cast<int16_t>(std::min<int>(pixel[1], 252)),
                                static_cast<int16_t>(std::min<int>(pixel[0], 252))};
      index = FindNearest(*context.Search, asked, cell);
    }
    indexLine[x] = static_cast<uint8_t>(index + offset);
  }
}

}  // namespace

void PrepareAssign(AssignContext& context) { FillAchieved(context); }

bool AssignLineBeside(const AssignContext& context, AssignOverlay& overlay, const uint8_t* rgbLine, uint16_t width,
                      uint16_t currentLine, const ErrorTriple* above, ErrorTriple* next, uint8_t* indexLine,
                      LineBeside& beside) {
  if (context.Method == AssignDither)
    return AssignPixelsBeside<AssignDither>(context, overlay, rgbLine, width, currentLine, above, next, indexLine,
                                            beside);
  return AssignPixelsBeside<AssignLightDither>(context, overlay, rgbLine, width, currentLine, above, next, indexLine,
                                               beside);
}

bool AssignLinePair(AssignContext& context, AssignOverlay& overlay, const uint8_t* rgbA, const uint8_t* rgbB,
                    uint16_t width, uint16_t lineA, uint8_t* indexA, uint8_t* indexB) {
  const bool odd = (lineA & 1) != 0;
  if (context.Method == AssignDither)
    return odd ? AssignPixelsPair<AssignDither, 1>(context, overlay, rgbA, rgbB, width, lineA, indexA, indexB)
               : AssignPixelsPair<AssignDither, 0>(context, overlay, rgbA, rgbB, width, lineA, indexA, indexB);
  return AssignPixelsPair<AssignLightDither, 0>(context, overlay, rgbA, rgbB, width, lineA, indexA, indexB);
}

void AssignLine(AssignContext& context, const uint8_t* rgbLine, uint16_t width, uint16_t currentLine,
                uint8_t* indexLine) {
  const bool chained = context.ErrorLimit <= 256;
  switch (context.Method) {
    case AssignDither:
      if (chained)
        AssignPixelsChained<AssignDither>(context, rgbLine, width, currentLine, indexLine);
      else
        AssignPixels<AssignDither>(context, rgbLine, width, currentLine, indexLine);
      break;
    case AssignLightDither:
      if (chained)
        AssignPixelsChained<AssignLightDither>(context, rgbLine, width, currentLine, indexLine);
      else
        AssignPixels<AssignLightDither>(context, rgbLine, width, currentLine, indexLine);
      break;
    default:
      AssignPixelsNearest(context, rgbLine, width, indexLine);
      break;
  }
}
