#pragma once
// Error-diffusion kernels, shared by the palette assignment and the
// pre-dithering. All arithmetic is signed 16-bit, as the stored rows are.
#include <array>
#include <cstdint>
#include <cstring>

using ErrorTriple = std::array<int16_t, 3>;  // red, green, blue
constexpr int ErrorSlots = 1281;             // one spare beyond the widest line

struct ErrorRows {
  ErrorTriple Rows[2][ErrorSlots];
  void Clear() { std::memset(Rows, 0, sizeof Rows); }
};

inline int16_t Wrap16(int value) { return static_cast<int16_t>(value); }

// About a quarter below right, three eighths below, three eighths right; the
// parity bit moves the rounding in a checkerboard so no direction is favoured.
// A zero error or remainder gives zero shares, so no early exit is taken:
// with dithered pictures those branches cannot be predicted.
inline void FullKernel(const int16_t wanted[3], const int16_t achieved[3], int parity, ErrorTriple* current,
                       ErrorTriple* next, int slot) {
  for (int c = 0; c < 3; ++c) {
    int16_t e = Wrap16(wanted[c] - achieved[c]);
    int16_t a = Wrap16(((e >> 1) + parity) >> 1);
    next[slot + 1][c] = Wrap16(next[slot + 1][c] + a);
    int16_t r = Wrap16(e - a);
    int16_t b = Wrap16((r + parity) >> 1);
    next[slot][c] = Wrap16(next[slot][c] + b);
    current[slot + 1][c] = Wrap16(current[slot + 1][c] + (r - b));
  }
}

// Passes on less than the whole error, so carried errors die out sooner.
inline void LightKernel(const int16_t wanted[3], const int16_t achieved[3], ErrorTriple* current, ErrorTriple* next,
                        int slot) {
  for (int c = 0; c < 3; ++c) {
    int16_t e = Wrap16(wanted[c] - achieved[c]);
    next[slot + 1][c] = Wrap16(next[slot + 1][c] + e / 4);
    int16_t t = Wrap16(Wrap16(3 * e) / 8);
    next[slot][c] = Wrap16(next[slot][c] + t);
    current[slot + 1][c] = Wrap16(current[slot + 1][c] + t);
  }
}
