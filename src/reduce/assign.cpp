#include "reduce/assign.h"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A build with sanitizers checks memory, which the forms of the group loop
// share: it builds the plain form alone, and codes a GIF after each group,
// which saves minutes of compiling.
#if defined(__SANITIZE_ADDRESS__)
#define HUEVAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HUEVAT_SANITIZED 1
#endif
#endif
#ifndef HUEVAT_SANITIZED
#define HUEVAT_SANITIZED 0
#endif

namespace {

constexpr bool GroupForms = !HUEVAT_SANITIZED;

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

// The shares the last pixel of a line passes on, for its spare slots.
struct ChainCarry {
  intptr_t Right[3] = {0, 0, 0};
  intptr_t BelowRight[3] = {0, 0, 0};
};

// The last pixel's shares land in the spare slots, which are never read.
void ToSpareSlots(const ChainCarry& carry, ErrorTriple* current, ErrorTriple* next, int width) {
  for (int c = 0; c < 3; ++c) {
    current[width][c] = static_cast<int16_t>(current[width][c] + carry.Right[c]);
    next[width][c] = static_cast<int16_t>(next[width][c] + carry.BelowRight[c]);
  }
}

// The plain loop for limits up to 256, shaped for the chain from one
// pixel's error to the next pixel's cell: each component runs its own chain
// in general registers until the cell joins them.
template <uint8_t Method>
ChainCarry AssignPixelsChained(AssignContext& context, const uint8_t* pixel, int width, int currentLine,
                               ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine) {
  FillAchieved(context);
  const int limit = context.ErrorLimit;
  const auto offset = static_cast<uint8_t>(context.PaletteOffset);
  const int16_t* achievedTable = context.Achieved.data();
  uint8_t* const map = context.InverseMap->Storage.get();
  // Pointer-wide values, so that no index into a table is widened on the chain.
  ChainCarry carry;
  intptr_t* const right = carry.Right;
  intptr_t* const belowRight = carry.BelowRight;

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
  return carry;
}

template <uint8_t Method>
void AssignPixelsChained(AssignContext& context, const uint8_t* pixel, int width, int currentLine,
                         uint8_t* indexLine) {
  ErrorTriple* current = context.Errors->Rows[currentLine & 1];
  ErrorTriple* next = context.Errors->Rows[(currentLine & 1) ^ 1];
  ToSpareSlots(AssignPixelsChained<Method>(context, pixel, width, currentLine, current, next, indexLine), current,
               next, width);
}

// What a step does at a cell the map does not know yet (or knows as entry
// 255). The lines above are complete: the answer is final and goes into the map.
struct SearchIntoMap {
  const NearestSearch& Search;
  [[gnu::always_inline]] size_t operator()(uint8_t& cell, size_t, const int16_t asked[]) const {
    uint8_t found;
    const size_t index = FindNearest(Search, asked, found);
    cell = found;
    return index;
  }
};

// A later line of a group: the answer a line before it in the group found
// holds for it (that line comes first, and should its answer not hold, this
// line is assigned again too); its own answers are kept apart, and take the
// place of a later line's. Entry 255 takes no place: it leaves the cell
// unknown, so a later line's answer still holds for that line.
struct SearchInGroup {
  const NearestSearch& Search;
  AssignGroup& Group;
  uint8_t Line;
  [[gnu::always_inline]] size_t operator()(uint8_t&, size_t at, const int16_t asked[]) const {
    uint8_t& kept = Group.Cells[at];
    if (kept != 255 && Group.Owner[at] <= Line) return kept;
    uint8_t found;
    const size_t index = FindNearest(Search, asked, found);
    if (found != 255 && (kept == 255 || Group.Owner[at] > Line)) {
      kept = found;
      Group.Owner[at] = Line;
    }
    Group.Taken[Line].push_back({static_cast<uint32_t>(at), found});
    return index;
  }
};

// What a group's steps read of the context, as the loop's own values: a
// line's byte stores could otherwise be any of them, and each step would
// load them again.
struct StepContext {
  explicit StepContext(const AssignContext& context)
      : Map(context.InverseMap->Storage.get()),
        Achieved(context.Achieved.data()),
        ErrorLimit(context.ErrorLimit),
        PaletteOffset(static_cast<uint8_t>(context.PaletteOffset)) {}
  uint8_t* Map;
  const int16_t* Achieved;
  int ErrorLimit;
  uint8_t PaletteOffset;
};

// One pixel of a line of a group, where the lanes below are not to be had;
// right and below right are the shares the pixel before passed on. The row
// above is only read, as the line may be assigned again.
template <uint8_t Method, int Table, class Miss>
[[gnu::always_inline]] inline void ChainStep(const StepContext& context, const uint8_t* pixel, int x,
                                             const ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine,
                                             const Miss& miss, intptr_t right[3], intptr_t belowRight[3]) {
  const ShareTable& shares = Method == AssignDither ? FullTables[Table] : LightTable;
  const int limit = context.ErrorLimit;
  uint8_t* const map = context.Map;
  const intptr_t p[3] = {pixel[3 * x + 2], pixel[3 * x + 1], pixel[3 * x]};
  intptr_t wanted[3], level[3];
  // Unrolled by order: in a loop of several lines the compiler would
  // otherwise keep the components in a loop of their own, in memory, on the chain.
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const intptr_t carried = std::clamp<intptr_t>(current[x][c] + right[c], -limit, limit);
    wanted[c] = CappedSum(p[c], carried, limit);
    level[c] = std::max<intptr_t>(wanted[c], 0) >> 2;
  }
  const size_t at = static_cast<size_t>(level[0] << 12 | level[1] << 6 | level[2]);
  uint8_t& cell = map[at];
  size_t index = cell;
  // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
  if (index == 255) {
    const int16_t asked[3] = {static_cast<int16_t>(wanted[0]), static_cast<int16_t>(wanted[1]),
                              static_cast<int16_t>(wanted[2])};
    index = miss(cell, at, asked);
  }
  indexLine[x] = static_cast<uint8_t>(index + context.PaletteOffset);
  PassOnError(shares, wanted, context.Achieved + 4 * index, next[x], belowRight, right);
}

#if defined(__SSE2__)
// The step above with the three components side by side in one register,
// for the lines of a group: several lines' chains in one loop need fewer
// instructions a pixel than general registers give them. The shares are
// worked out rather than looked up, as a table takes one load per
// component; no value here leaves the 16 bits of a lane, and the fourth
// lane stays 0.
struct LaneCarry {
  __m128i Right = _mm_setzero_si128();
  __m128i BelowRight = _mm_setzero_si128();
  ChainCarry Wide() const {
    alignas(16) int16_t lanes[2][8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), Right);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), BelowRight);
    ChainCarry carry;
    for (int c = 0; c < 3; ++c) {
      carry.Right[c] = lanes[0][c];
      carry.BelowRight[c] = lanes[1][c];
    }
    return carry;
  }
};

template <uint8_t Method, int Table, class Miss>
[[gnu::always_inline]] inline void LaneStep(const StepContext& context, const uint8_t* pixel, int x,
                                            const ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine,
                                            const Miss& miss, LaneCarry& carry) {
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(context.ErrorLimit));
  const __m128i zero = _mm_setzero_si128();
  const uint8_t* at = pixel + 3 * x;
  const __m128i p = _mm_unpacklo_epi8(
      _mm_cvtsi32_si128(static_cast<int>(at[2] | uint32_t{at[1]} << 8 | uint32_t{at[0]} << 16)), zero);
  __m128i carried = _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(current + x)), carry.Right);
  carried = _mm_min_epi16(_mm_max_epi16(carried, _mm_sub_epi16(zero, limit)), limit);
  // min(pixel + carried, 252) is what the capped sum gives for a carried error within the limit.
  const __m128i wanted = _mm_min_epi16(_mm_add_epi16(p, carried), _mm_set1_epi16(252));
  const __m128i level = _mm_srli_epi16(_mm_max_epi16(wanted, zero), 2);
  // Red x 4096 + green x 64 in the low half, blue in the high half.
  const auto parts =
      static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_madd_epi16(level, _mm_setr_epi16(4096, 64, 1, 0, 0, 0, 0, 0))));
  const size_t cellAt = static_cast<uint32_t>(parts) + static_cast<uint32_t>(parts >> 32);
  uint8_t& cell = context.Map[cellAt];
  size_t index = cell;
  if (index == 255) {
    alignas(16) int16_t asked[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(asked), wanted);
    index = miss(cell, cellAt, asked);
  }
  indexLine[x] = static_cast<uint8_t>(index + context.PaletteOffset);
  const __m128i e =
      _mm_sub_epi16(wanted, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(context.Achieved + 4 * index)));
  __m128i belowRight, below, right;
  if constexpr (Method == AssignDither) {
    // FullShares: a = ((e >> 1) + parity) >> 1, b = (e - a + parity) >> 1, right e - a - b.
    const __m128i parity = _mm_set1_epi16(Table);
    belowRight = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(e, 1), parity), 1);
    const __m128i r = _mm_sub_epi16(e, belowRight);
    below = _mm_srai_epi16(_mm_add_epi16(r, parity), 1);
    right = _mm_sub_epi16(r, below);
  } else {
    // LightShares: e / 4 and 3e / 8, rounded toward zero as division is.
    belowRight = _mm_srai_epi16(_mm_add_epi16(e, _mm_and_si128(_mm_srai_epi16(e, 15), _mm_set1_epi16(3))), 2);
    const __m128i t = _mm_add_epi16(_mm_add_epi16(e, e), e);
    right = below = _mm_srai_epi16(_mm_add_epi16(t, _mm_and_si128(_mm_srai_epi16(t, 15), _mm_set1_epi16(7))), 3);
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(next + x), _mm_add_epi16(carry.BelowRight, below));
  carry.BelowRight = belowRight;
  carry.Right = right;
}

using GroupCarry = LaneCarry;
template <uint8_t Method, int Table, class Miss>
[[gnu::always_inline]] inline void GroupStep(const StepContext& context, const uint8_t* pixel, int x,
                                             const ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine,
                                             const Miss& miss, GroupCarry& carry) {
  LaneStep<Method, Table>(context, pixel, x, current, next, indexLine, miss, carry);
}
ChainCarry WideCarry(const GroupCarry& carry) { return carry.Wide(); }
#else
using GroupCarry = ChainCarry;
template <uint8_t Method, int Table, class Miss>
[[gnu::always_inline]] inline void GroupStep(const StepContext& context, const uint8_t* pixel, int x,
                                             const ErrorTriple* current, ErrorTriple* next, uint8_t* indexLine,
                                             const Miss& miss, GroupCarry& carry) {
  ChainStep<Method, Table>(context, pixel, x, current, next, indexLine, miss, carry.Right, carry.BelowRight);
}
ChainCarry WideCarry(const GroupCarry& carry) { return carry; }
#endif

// Whether the answers a line kept apart agree with the map, which holds
// the answers of the lines before it: where the map knows a cell this line
// searched, it came first. An answer of 255 stays unknown in the map, so
// the line searched there again each time, as it must only if the lines
// before it left it unknown too.
template <class Taken>
bool AgreesWithMap(const Taken& taken, const uint8_t* cells) {
  for (const auto& [at, found] : taken) {
    const uint8_t there = cells[at];
    if (there != 255 && there != found) return false;
  }
  return true;
}

template <class Taken>
void JoinMap(const Taken& taken, uint8_t* cells) {
  for (const auto& [at, found] : taken)
    if (found != 255 && cells[at] == 255) cells[at] = found;
}

// Lines of a group, each GroupLag pixels behind the one before it, in one
// loop: the pixels of a line form one chain from error to cell to error,
// and chains side by side keep the processor busy where one leaves it
// waiting. Line k reads rows[k] and writes rows[k + 1]; carries[k] gets
// what its last pixel passes on, for the spare slots. With Coding, the
// group's run codes the lines fed to the writer beside them.
template <uint8_t Method, int ParityA, int N, bool Coding>
[[gnu::always_inline]] inline void AssignPixelsGroupBody(AssignContext& context, AssignGroup& group,
                                                         const uint8_t* const pixel[], int width,
                                                         ErrorTriple* const rows[], uint8_t* const index[],
                                                         ChainCarry carries[]) {
  GroupCarry carry[N];
  // A local copy: the group's stores could otherwise be any of its values.
  GifRun run;
  if constexpr (Coding) run = group.Run;
  const SearchIntoMap first{*context.Search};
  const StepContext steps(context);
  auto step = [&]<int K, int Odd>(int x) __attribute__((always_inline)) {
    constexpr int Table = Method == AssignDither ? ParityA ^ (K & 1) ^ Odd : 0;
    if constexpr (K == 0)
      GroupStep<Method, Table>(steps, pixel[K], x, rows[K], rows[K + 1], index[K], first, carry[K]);
    else
      GroupStep<Method, Table>(steps, pixel[K], x, rows[K], rows[K + 1], index[K],
                               SearchInGroup{*context.Search, group, K}, carry[K]);
    // A coded byte at each of the first line's steps: more would make the
    // coding's chain, through memory here, the longer one.
    if constexpr (Coding && K == 0)
      if (run.Active && !GifStep(run)) run = group.Feed->Resume(run);
  };
  // Every line's two pixels from t on, where the line has them.
  auto edge = [&]<int... K>(std::integer_sequence<int, K...>, int t) __attribute__((always_inline)) {
    auto one = [&]<int L, int Odd>() __attribute__((always_inline)) {
      const int x = t - L * GroupLag + Odd;
      if (x >= 0 && x < width) step.template operator()<L, Odd>(x);
    };
    (one.template operator()<K, 0>(), ...);
    (one.template operator()<K, 1>(), ...);
  };
  auto steady = [&]<int... K>(std::integer_sequence<int, K...>, int t) __attribute__((always_inline)) {
    (step.template operator()<K, 0>(t - K * GroupLag), ...);
    (step.template operator()<K, 1>(t - K * GroupLag + 1), ...);
  };
  constexpr auto lines = std::make_integer_sequence<int, N>{};
  constexpr int behind = (N - 1) * GroupLag;
  int t = 0;
  for (; t < behind; t += 2) edge(lines, t);
  for (; t + 1 < width; t += 2) steady(lines, t);
  for (; t < width + behind; t += 2) edge(lines, t);
  for (int k = 0; k < N; ++k) carries[k] = WideCarry(carry[k]);
  if constexpr (Coding) group.Run = run;
}

template <uint8_t Method, int ParityA, int N, bool Coding>
void AssignPixelsGroup(AssignContext& context, AssignGroup& group, const uint8_t* const pixel[], int width,
                       ErrorTriple* const rows[], uint8_t* const index[], ChainCarry carries[]) {
  AssignPixelsGroupBody<Method, ParityA, N, Coding>(context, group, pixel, width, rows, index, carries);
}

#if defined(__x86_64__) && defined(__GNUC__) && !HUEVAT_SANITIZED
// The same loop with three-operand instructions and 32 vector registers,
// where the processor has AVX-512: fewer copies and fewer values on the stack.
template <uint8_t Method, int ParityA, int N, bool Coding>
[[gnu::target("avx512f,avx512vl,avx512bw")]] void AssignPixelsGroupWide(AssignContext& context, AssignGroup& group,
                                                                        const uint8_t* const pixel[], int width,
                                                                        ErrorTriple* const rows[],
                                                                        uint8_t* const index[], ChainCarry carries[]) {
  AssignPixelsGroupBody<Method, ParityA, N, Coding>(context, group, pixel, width, rows, index, carries);
}

// And with three-operand instructions where it has AVX2.
template <uint8_t Method, int ParityA, int N, bool Coding>
[[gnu::target("avx2")]] void AssignPixelsGroupAvx2(AssignContext& context, AssignGroup& group,
                                                   const uint8_t* const pixel[], int width, ErrorTriple* const rows[],
                                                   uint8_t* const index[], ChainCarry carries[]) {
  AssignPixelsGroupBody<Method, ParityA, N, Coding>(context, group, pixel, width, rows, index, carries);
}
#endif

// The lines [from, count) of a group in one loop, the first of them with
// its answers final.
template <uint8_t Method>
void AssignPixelsGroupFrom(AssignContext& context, AssignGroup& group, int from, int count,
                           const uint8_t* const pixel[], int width, int firstLine, ErrorTriple* const rows[],
                           uint8_t* const index[], ChainCarry carries[]) {
  const bool odd = Method == AssignDither && ((firstLine + from) & 1) != 0;
  auto run = [&]<int ParityA>() {
    auto lines = [&]<int N>() {
      // Groups of two and three are lines assigned again, too few to pay
      // for more forms of the loop: they code nothing beside them (their
      // share is coded after the group).
      if constexpr (N == GroupLines && GroupForms) {
        auto assign = [&]<bool Coding>() {
#if defined(__x86_64__) && defined(__GNUC__) && !HUEVAT_SANITIZED
          // The search has 32 lanes exactly where the processor has AVX-512,
          // and 16 where it has AVX2.
          if (context.Search->Lanes == 32)
            return AssignPixelsGroupWide<Method, ParityA, N, Coding>(context, group, pixel + from, width,
                                                                     rows + from, index + from, carries + from);
          if (context.Search->Lanes == 16)
            return AssignPixelsGroupAvx2<Method, ParityA, N, Coding>(context, group, pixel + from, width,
                                                                     rows + from, index + from, carries + from);
#endif
          AssignPixelsGroup<Method, ParityA, N, Coding>(context, group, pixel + from, width, rows + from,
                                                        index + from, carries + from);
        };
        if (group.Feed)
          assign.template operator()<true>();
        else
          assign.template operator()<false>();
      } else {
        AssignPixelsGroup<Method, ParityA, N, false>(context, group, pixel + from, width, rows + from, index + from,
                                                     carries + from);
      }
    };
    switch (count - from) {
      case 2:
        return lines.template operator()<2>();
      case 3:
        return lines.template operator()<3>();
      default:
        return lines.template operator()<4>();
    }
  };
  if (odd)
    run.template operator()<1>();
  else
    run.template operator()<0>();
}

template <uint8_t Method>
int AssignGroupOf(AssignContext& context, AssignGroup& group, int count, const uint8_t* const pixel[], int width,
                  int firstLine, uint8_t* const index[]) {
  FillAchieved(context);
  ErrorTriple* const* physical = context.Errors->Rows;
  const size_t slots = size_t{static_cast<uint32_t>(width)} + 1;
  if (group.Spare.size() < 2 * slots) group.Spare.resize(2 * slots);
  // Line k reads rows[k] and writes rows[k + 1]: a line assigned again
  // finds the row the line before it left. The last line of an even group
  // writes where the first read, behind it; an odd group's last row is
  // copied to where the next line reads it.
  ErrorTriple* rows[GroupLines + 1];
  rows[0] = physical[firstLine & 1];
  rows[1] = physical[(firstLine & 1) ^ 1];
  for (int k = 2; k < count; ++k) rows[k] = group.Spare.data() + (k - 2) * slots;
  rows[count] = count % 2 == 0 ? rows[0] : group.Spare.data() + (count - 2) * slots;
  ChainCarry carries[GroupLines];

  // The lines' answers join the map in the lines' order, up to the first
  // line whose answers do not hold; it and the lines after it are assigned
  // again, as a group of their own where there are two or more.
  uint8_t* const cells = context.InverseMap->Storage.get();
  int from = 0;
  int firstAgain = count;
  while (count - from >= 2) {
    AssignPixelsGroupFrom<Method>(context, group, from, count, pixel, width, firstLine, rows, index, carries);
    int again = count;
    for (int k = from + 1; k < count && again == count; ++k) {
      if (AgreesWithMap(group.Taken[k - from], cells))
        JoinMap(group.Taken[k - from], cells);
      else
        again = k;
    }
    for (auto& taken : group.Taken) {
      for (const auto& [at, found] : taken) group.Cells[at] = 255;
      taken.clear();
    }
    if (again == count) break;
    firstAgain = std::min(firstAgain, again);
    from = again;
  }
  if (count - from == 1)
    carries[from] = AssignPixelsChained<Method>(context, pixel[from], width, firstLine + from, rows[from],
                                                rows[from + 1], index[from]);
  if (count % 2 != 0) std::copy(rows[count], rows[count] + width, physical[(firstLine + count) & 1]);
  // The spare slots as one line at a time leaves them.
  for (int k = 0; k < count; ++k)
    ToSpareSlots(carries[k], physical[(firstLine + k) & 1], physical[(firstLine + k + 1) & 1], width);
  return firstAgain;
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

AssignGroup::AssignGroup() : Cells(new uint8_t[CubeCells]), Owner(new uint8_t[CubeCells]) {
  std::fill(Cells.get(), Cells.get() + CubeCells, uint8_t{255});
}

int AssignLineGroup(AssignContext& context, AssignGroup& group, int count, const uint8_t* const rgb[],
                    uint16_t width, uint16_t firstLine, uint8_t* const indexes[]) {
  if (context.Method == AssignDither)
    return AssignGroupOf<AssignDither>(context, group, count, rgb, width, firstLine, indexes);
  return AssignGroupOf<AssignLightDither>(context, group, count, rgb, width, firstLine, indexes);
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
