#include "reduce/search.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 takes the undefined pass-through of the wide instructions' masked
// forms, inside this header, for a value used uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "platform/processors.h"
#include "reduce/palette.h"

void InverseMapAllocate(InverseMapPlanes& map) {
  // Not zeroed: every pass clears it to "unknown" first.
  map.Storage = std::make_unique_for_overwrite<uint8_t[]>(HistogramPlanes * PlaneCells);
  for (int r = 0; r < HistogramPlanes; ++r) map.Planes[r] = map.Storage.get() + r * PlaneCells;
}

void InverseMapClear(InverseMapPlanes& map) { std::memset(map.Storage.get(), 255, HistogramPlanes * PlaneCells); }

void PrepareSearch(NearestSearch& search, Palette& outputPalette, uint16_t colorCount) {
  search.ColorCount = colorCount;
  search.SortedPalette = outputPalette;
  for (int i = 0; i < colorCount; ++i) {
    search.SortedToIndex[i] = static_cast<uint8_t>(i);
    search.SortKeys[i] = outputPalette[i * 3];
  }
  // The sort works on the output palette itself; the exchange hands the
  // sorted order over and gives the output palette its built order back.
  SortPalette(outputPalette, search.SortKeys, search.SortedToIndex, 0, colorCount - 1);
  std::swap(outputPalette, search.SortedPalette);

  int previous = 0;
  for (int i = 0; i < colorCount; ++i) {
    const int red = search.SortedPalette[i * 3];
    for (int v = previous; v < red; ++v) search.RedStart[v] = static_cast<uint8_t>(i);
    previous = red;
  }
  for (int v = previous; v < 64; ++v) search.RedStart[v] = static_cast<uint8_t>(colorCount - 1);

  for (auto& plane : search.Levels) std::fill(std::begin(plane), std::end(plane), NearestSearch::FarOff);
  for (int i = 0; i < colorCount; ++i)
    for (int c = 0; c < 3; ++c)
      search.Levels[c][i + NearestSearch::LevelsBefore] = static_cast<int16_t>(4 * search.SortedPalette[i * 3 + c]);
#if defined(__x86_64__) && defined(__GNUC__)
  search.Lanes = ProcessorHasAvx512() ? 32 : ProcessorHasAvx2() ? 16 : 8;
#endif
}

#if defined(__SSE2__)
namespace {

inline __m128i Distance(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }

// The smallest of eight lanes, in every lane.
inline __m128i Smallest(__m128i v) {
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_min_epi16(v, _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
}

}  // namespace
#endif

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

[[gnu::target("avx2")]] inline __m256i Distance16(__m256i a, __m256i b) {
  return _mm256_sub_epi16(_mm256_max_epi16(a, b), _mm256_min_epi16(a, b));
}

// The smallest of sixteen lanes, in every lane.
[[gnu::target("avx2")]] inline __m256i Smallest16(__m256i v) {
  v = _mm256_min_epi16(v, _mm256_permute2x128_si256(v, v, 1));
  v = _mm256_min_epi16(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm256_min_epi16(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm256_min_epi16(
      v, _mm256_shufflelo_epi16(_mm256_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
}

// The distances of the sixteen positions from first on; the red ones apart.
[[gnu::target("avx2")]] inline __m256i Block16(const NearestSearch& search, int first, __m256i wr, __m256i wg,
                                              __m256i wb, __m256i& dR) {
  const int at = first + NearestSearch::LevelsBefore;
  dR = Distance16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&search.Levels[0][at])), wr);
  const __m256i dG = Distance16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&search.Levels[1][at])), wg);
  const __m256i dB = Distance16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&search.Levels[2][at])), wb);
  return _mm256_add_epi16(_mm256_add_epi16(dR, dG), dB);
}

// The eight-lane search below with sixteen lanes: the same answer, as within
// each sixteen the first position of least distance wins. A loop of its own,
// as one template cannot be built for two instruction sets.
[[gnu::target("avx2")]] uint8_t FindNearestWide(const NearestSearch& search, const int16_t wanted[3], uint8_t& cell) {
  const int start = search.RedStart[wanted[0] < 0 ? 0 : wanted[0] >> 2];
  const __m256i wr = _mm256_set1_epi16(wanted[0]), wg = _mm256_set1_epi16(wanted[1]), wb = _mm256_set1_epi16(wanted[2]);
  int best = 32767;
  int found = start;
  for (int p = start; p < search.ColorCount && best != 0; p += 16) {
    __m256i dR;
    const __m256i d = Block16(search, p, wr, wg, wb, dR);
    if ((_mm256_extract_epi16(dR, 0) & 0xFFFF) >= best) break;
    const __m256i least = Smallest16(d);
    const int m = _mm256_extract_epi16(least, 0) & 0xFFFF;
    if (m < best) {
      const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(d, least)));
      found = p + __builtin_ctz(mask) / 2;
      best = m;
    }
  }
  for (int p = start - 1; p >= 0 && best != 0; p -= 16) {
    __m256i dR;
    const __m256i d = Block16(search, p - 15, wr, wg, wb, dR);
    if ((_mm256_extract_epi16(dR, 15) & 0xFFFF) >= best) break;
    const __m256i least = Smallest16(d);
    const int m = _mm256_extract_epi16(least, 0) & 0xFFFF;
    if (m < best) {
      const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(d, least)));
      found = p - 15 + (31 - __builtin_clz(mask)) / 2;
      best = m;
    }
  }
  cell = search.SortedToIndex[found];
  return cell;
}

[[gnu::target("avx512bw")]] inline __m512i Distance32(__m512i a, __m512i b) {
  return _mm512_sub_epi16(_mm512_max_epi16(a, b), _mm512_min_epi16(a, b));
}

[[gnu::target("avx512bw")]] inline __m512i Block32(const NearestSearch& search, int first, __m512i wr, __m512i wg,
                                                   __m512i wb, __m512i& dR) {
  const int at = first + NearestSearch::LevelsBefore;
  dR = Distance32(_mm512_loadu_si512(&search.Levels[0][at]), wr);
  const __m512i dG = Distance32(_mm512_loadu_si512(&search.Levels[1][at]), wg);
  const __m512i dB = Distance32(_mm512_loadu_si512(&search.Levels[2][at]), wb);
  return _mm512_add_epi16(_mm512_add_epi16(dR, dG), dB);
}

// The smallest of thirty-two lanes, in the first.
[[gnu::target("avx512bw")]] inline int Smallest32(__m512i d) {
  // (Shuffles rather than extracts, which GCC 12 warns about.)
  const __m256i high = _mm512_castsi512_si256(_mm512_shuffle_i64x2(d, d, _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm256_extract_epi16(Smallest16(_mm256_min_epi16(_mm512_castsi512_si256(d), high)), 0) & 0xFFFF;
}

// The search with thirty-two lanes, over 64 positions either side of the
// start at once, without the branches that end each scan. The scans' answer
// is the first position in their order (up from the start, then down) at
// the least distance of all; it lies in the window when the positions just
// beyond it are no nearer in red alone (all past them are farther still)
// than the least distance within: farther up, where a tie would come before
// the window's positions below the start; at least as far down, where a tie
// comes after all of them. Otherwise the sixteen-lane scans answer, which is
// seldom.
[[gnu::target("avx512bw")]] uint8_t FindNearestWindow(const NearestSearch& search, const int16_t wanted[3],
                                                      uint8_t& cell) {
  const int start = search.RedStart[wanted[0] < 0 ? 0 : wanted[0] >> 2];
  const __m512i wr = _mm512_set1_epi16(wanted[0]), wg = _mm512_set1_epi16(wanted[1]),
                wb = _mm512_set1_epi16(wanted[2]);
  __m512i dR;
  const __m512i up0 = Block32(search, start, wr, wg, wb, dR);
  const __m512i up1 = Block32(search, start + 32, wr, wg, wb, dR);
  const __m512i down0 = Block32(search, start - 32, wr, wg, wb, dR);
  const __m512i down1 = Block32(search, start - 64, wr, wg, wb, dR);
  const int best = Smallest32(_mm512_min_epi16(_mm512_min_epi16(up0, up1), _mm512_min_epi16(down0, down1)));
  const int after = start + 64, before = start - 65;
  const int red = wanted[0];
  if ((after < search.ColorCount && std::abs(search.Levels[0][after + NearestSearch::LevelsBefore] - red) <= best) ||
      (before >= 0 && std::abs(search.Levels[0][before + NearestSearch::LevelsBefore] - red) < best))
    return FindNearestWide(search, wanted, cell);
  const __m512i least = _mm512_set1_epi16(static_cast<int16_t>(best));
  // Up: positions from the start in order; down: the nearest to the start highest.
  const uint64_t up = _mm512_cmpeq_epi16_mask(up0, least) | uint64_t{_mm512_cmpeq_epi16_mask(up1, least)} << 32;
  const uint64_t down = _mm512_cmpeq_epi16_mask(down1, least) | uint64_t{_mm512_cmpeq_epi16_mask(down0, least)} << 32;
  const int found = up != 0 ? start + __builtin_ctzll(up) : start - 64 + (63 - __builtin_clzll(down));
  cell = search.SortedToIndex[found];
  return cell;
}

}  // namespace
#endif

uint8_t FindNearest(const NearestSearch& search, const int16_t wanted[3], uint8_t& cell) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (search.Lanes == 32) return FindNearestWindow(search, wanted, cell);
  if (search.Lanes == 16) return FindNearestWide(search, wanted, cell);
#endif
#if defined(__SSE2__)
  // Eight positions at a time, in the order of the loops below: within each
  // eight the first position of least distance wins, so the answer is theirs.
  // Positions past the point where those loops stop are no nearer than the
  // best found before it and cannot change it; the far-off entries never win.
  {
    const int start = search.RedStart[wanted[0] < 0 ? 0 : wanted[0] >> 2];
    const __m128i wr = _mm_set1_epi16(wanted[0]), wg = _mm_set1_epi16(wanted[1]), wb = _mm_set1_epi16(wanted[2]);
    int best = 32767;  // above any real distance (3 x 508)
    int found = start;
    auto block = [&](int first, __m128i& distance) {
      const int at = first + NearestSearch::LevelsBefore;
      const __m128i dR = Distance(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&search.Levels[0][at])), wr);
      distance = _mm_add_epi16(
          _mm_add_epi16(dR, Distance(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&search.Levels[1][at])), wg)),
          Distance(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&search.Levels[2][at])), wb));
      return dR;
    };
    for (int p = start; p < search.ColorCount && best != 0; p += 8) {
      __m128i d;
      const __m128i dR = block(p, d);
      if ((_mm_cvtsi128_si32(dR) & 0xFFFF) >= best) break;
      const __m128i least = Smallest(d);
      const int m = _mm_cvtsi128_si32(least) & 0xFFFF;
      if (m < best) {
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(d, least)));
        found = p + __builtin_ctz(mask) / 2;
        best = m;
      }
    }
    for (int p = start - 1; p >= 0 && best != 0; p -= 8) {
      __m128i d;
      const __m128i dR = block(p - 7, d);
      if (_mm_extract_epi16(dR, 7) >= best) break;
      const __m128i least = Smallest(d);
      const int m = _mm_cvtsi128_si32(least) & 0xFFFF;
      if (m < best) {
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(d, least)));
        found = p - 7 + (31 - __builtin_clz(mask)) / 2;
        best = m;
      }
    }
    cell = search.SortedToIndex[found];
    return cell;
  }
#endif
  const Palette& sorted = search.SortedPalette;
  const int start = search.RedStart[wanted[0] < 0 ? 0 : wanted[0] >> 2];
  int best = 65535;
  int found = start;
  // Positions from start up have red levels above the wanted one and those
  // below it at most the wanted one, so in each direction the red distance
  // only grows and ends the scan once it alone cannot beat the best.
  auto consider = [&](int p) {
    const int dR = std::abs(4 * sorted[p * 3] - wanted[0]);
    if (dR >= best) return false;
    const int d = dR + std::abs(4 * sorted[p * 3 + 1] - wanted[1]) + std::abs(4 * sorted[p * 3 + 2] - wanted[2]);
    if (d < best) {
      best = d;
      found = p;
    }
    return best != 0;
  };
  for (int p = start; p < search.ColorCount; ++p)
    if (!consider(p)) break;
  for (int p = start - 1; p >= 0; --p)
    if (!consider(p)) break;
  cell = search.SortedToIndex[found];
  return cell;
}
