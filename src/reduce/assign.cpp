#include "reduce/assign.h"

#include <algorithm>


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

}  // namespace

void AssignLine(AssignContext& context, const uint8_t* rgbLine, uint16_t width, uint16_t currentLine,
                uint8_t* indexLine) {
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
