#include "pipeline/predither.h"

#include <algorithm>


namespace {

void DitherLine(uint8_t* line, uint16_t width, uint16_t y, uint8_t mask, ErrorRows& errors) {
  ErrorTriple* current = errors.Rows[y & 1];
  ErrorTriple* next = errors.Rows[(y & 1) ^ 1];
  std::fill(next, next + width, ErrorTriple{0, 0, 0});
  // Right to left on every line; slot 0 is the rightmost pixel, so the
  // kernel's "right" share goes to the pixel taken next.
  for (int n = width; n >= 1; --n) {
    uint8_t* pixel = line + 3 * (n - 1);
    int slot = width - n;
    int16_t wanted[3];
    int16_t achieved[3];
    for (int c = 0; c < 3; ++c) {  // red, green, blue: bytes 2, 1, 0
      uint8_t& byte = pixel[2 - c];
      int v = std::min<int>(byte, mask);
      wanted[c] = Wrap16(v + current[slot][c]);
      int r = std::clamp(wanted[c] + 2, 0, 255);
      achieved[c] = static_cast<int16_t>(r & mask);
      byte = static_cast<uint8_t>(achieved[c]);
    }
    FullKernel(wanted, achieved, (n + y) & 1, current, next, slot);
  }
}

}  // namespace

void Predither(uint8_t* line, uint16_t width, uint16_t currentLine, DepthReductionKind depthReduction, uint8_t mask,
               ErrorRows* errors) {
  if (depthReduction == DepthDither) {
    if (errors) DitherLine(line, width, currentLine, mask, *errors);
  } else if (depthReduction == DepthCutOff) {
    for (uint32_t i = 0; i < 3u * width; ++i) line[i] &= mask;
  }
}
