#include "reduce/assign.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One loop per method, so the pixel loop carries no test of the method.
// The share a pixel passes to its right neighbour stays in registers until
// that neighbour reads it, and each slot of the next row is written once:
// the below-right share of the pixel before plus the below share of this one.
// No sum here can leave 16 bits (errors are limited to 256, colours to 252),
// so working in int gives the rows the same values as 16-bit sums would.
template <uint8_t Method>
void AssignPixels(const AssignContext& context, const uint8_t* pixel, int width, int currentLine,
                  uint8_t* indexLine) {
  constexpr bool diffuse = Method != AssignNearest;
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
    if constexpr (diffuse) {
      for (int c = 0; c < 3; ++c) {
        const int carried = std::clamp(current[x][c] + right[c], -limit, limit);
        current[x][c] = static_cast<int16_t>(carried);
        wanted[c] += carried;
      }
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

    if constexpr (diffuse) {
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
  }
  if constexpr (diffuse) {
    // The last pixel's shares land in the spare slot, which is never read.
    for (int c = 0; c < 3; ++c) {
      current[width][c] = static_cast<int16_t>(current[width][c] + right[c]);
      next[width][c] = static_cast<int16_t>(next[width][c] + belowRight[c]);
    }
  }
}

#if defined(__SSE2__)
// The same loop with the three components side by side in one vector of
// 16-bit lanes (the fourth lane stays 0). Every value fits in 16 bits, as
// above, so the lanes give the very numbers of the loop above.
template <uint8_t Method>
void AssignPixelsVector(AssignContext& context, const uint8_t* pixel, int width, int currentLine,
                        uint8_t* indexLine) {
  constexpr bool diffuse = Method != AssignNearest;
  if (context.AchievedFrom != context.OutputPalette) {
    const uint8_t* palette = context.OutputPalette->data();
    for (int i = 0; i < 256; ++i)
      for (int c = 0; c < 3; ++c) context.Achieved[4 * i + c] = static_cast<int16_t>(4 * palette[3 * i + c]);
    context.AchievedFrom = context.OutputPalette;
  }
  const auto offset = static_cast<uint8_t>(context.PaletteOffset);
  const int16_t* achievedTable = context.Achieved.data();
  uint8_t* const map = context.InverseMap->Storage.get();
  ErrorTriple* current = context.Errors->Rows[currentLine & 1];
  ErrorTriple* next = context.Errors->Rows[(currentLine & 1) ^ 1];
  const auto limit = static_cast<int16_t>(std::min<int>(context.ErrorLimit, 32767));
  const __m128i high = _mm_setr_epi16(limit, limit, limit, 0, 0, 0, 0, 0);
  const __m128i low = _mm_setr_epi16(static_cast<int16_t>(-limit), static_cast<int16_t>(-limit),
                                     static_cast<int16_t>(-limit), 0, 0, 0, 0, 0);
  const __m128i top = _mm_set1_epi16(252);
  const __m128i zero = _mm_setzero_si128();
  // Red level x 4096 + green level x 64 in one 32-bit lane, blue level in the next.
  const __m128i weights = _mm_setr_epi16(4096, 64, 1, 0, 0, 0, 0, 0);
  const __m128i one = _mm_setr_epi16(1, 1, 1, 0, 0, 0, 0, 0);
  const __m128i three = _mm_set1_epi16(3);
  __m128i right = zero;
  __m128i belowRight = zero;
  __m128i parity = (currentLine & 1) ? one : zero;
  const __m128i flip = one;

  for (int x = 0; x < width; ++x, pixel += 3) {
    const uint32_t bgr = uint32_t{pixel[0]} | uint32_t{pixel[1]} << 8 | uint32_t{pixel[2]} << 16;
    __m128i wanted = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bgr)), zero);
    wanted = _mm_shufflelo_epi16(wanted, _MM_SHUFFLE(3, 0, 1, 2));
    if constexpr (diffuse) {
      __m128i carried = _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(current + x)), right);
      carried = _mm_max_epi16(_mm_min_epi16(carried, high), low);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(current + x), carried);
      wanted = _mm_add_epi16(wanted, carried);
    }
    wanted = _mm_min_epi16(wanted, top);

    const __m128i levels = _mm_srai_epi16(_mm_max_epi16(wanted, zero), 2);
    const auto pair = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_madd_epi16(levels, weights)));
    const uint32_t place = static_cast<uint32_t>(pair) + static_cast<uint32_t>(pair >> 32);
    uint8_t& cell = map[place];
    uint8_t index = cell;
    // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
    if (index == 255) {
      alignas(16) int16_t asked[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(asked), wanted);
      index = FindNearest(*context.Search, asked, cell);
    }
    indexLine[x] = static_cast<uint8_t>(index + offset);

    if constexpr (diffuse) {
      const __m128i achieved = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(achievedTable + 4 * index));
      const __m128i e = _mm_sub_epi16(wanted, achieved);
      __m128i below, nextBelowRight;
      if constexpr (Method == AssignDither) {
        nextBelowRight = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(e, 1), parity), 1);
        const __m128i rest = _mm_sub_epi16(e, nextBelowRight);
        below = _mm_srai_epi16(_mm_add_epi16(rest, parity), 1);
        right = _mm_sub_epi16(rest, below);
        parity = _mm_xor_si128(parity, flip);
      } else {
        // Division rounding toward zero, as C's.
        nextBelowRight = _mm_srai_epi16(_mm_add_epi16(e, _mm_and_si128(_mm_srai_epi16(e, 15), three)), 2);
        const __m128i t3 = _mm_mullo_epi16(e, three);
        below = _mm_srai_epi16(_mm_add_epi16(t3, _mm_srli_epi16(_mm_srai_epi16(t3, 15), 13)), 3);
        right = below;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(next + x), _mm_add_epi16(belowRight, below));
      belowRight = nextBelowRight;
    }
  }
  if constexpr (diffuse) {
    // The last pixel's shares land in the spare slot, which is never read.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(current + width),
                     _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(current + width)), right));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(next + width),
                     _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(next + width)), belowRight));
  }
}
#endif

}  // namespace

void AssignLine(AssignContext& context, const uint8_t* rgbLine, uint16_t width, uint16_t currentLine,
                uint8_t* indexLine) {
#if defined(__SSE2__)
  switch (context.Method) {
    case AssignDither:
      AssignPixelsVector<AssignDither>(context, rgbLine, width, currentLine, indexLine);
      return;
    case AssignLightDither:
      AssignPixelsVector<AssignLightDither>(context, rgbLine, width, currentLine, indexLine);
      return;
    default:
      AssignPixelsVector<AssignNearest>(context, rgbLine, width, currentLine, indexLine);
      return;
  }
#endif
  switch (context.Method) {
    case AssignDither:
      AssignPixels<AssignDither>(context, rgbLine, width, currentLine, indexLine);
      break;
    case AssignLightDither:
      AssignPixels<AssignLightDither>(context, rgbLine, width, currentLine, indexLine);
      break;
    default:
      AssignPixels<AssignNearest>(context, rgbLine, width, currentLine, indexLine);
      break;
  }
}
