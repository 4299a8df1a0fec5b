#pragma once
// Error-diffusion kernels, shared by the palette assignment and the
// pre-dithering. All arithmetic is signed 16-bit, as the stored rows are.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

// Red, green, blue and a lane that stays 0: a slot of 8 bytes is reached
// with one scaled index.
using ErrorTriple = std::array<int16_t, 4>;

// Two rows of error carries for lines of up to `width` pixels, with one spare
// slot beyond the last pixel. Rows[0] and Rows[1] point into one block.
struct ErrorRows {
  explicit ErrorRows(uint32_t width = 1280) : Slots(width + 1), Storage(2 * size_t{width + 1}) {
    Rows[0] = Storage.data();
    Rows[1] = Storage.data() + Slots;
  }
  ErrorRows(const ErrorRows&) = delete;
  ErrorRows& operator=(const ErrorRows&) = delete;
  void Clear() { std::memset(Storage.data(), 0, Storage.size() * sizeof(ErrorTriple)); }
  uint32_t Width() const { return Slots - 1; }

  uint32_t Slots;
  std::vector<ErrorTriple> Storage;
  ErrorTriple* Rows[2];
};

constexpr int16_t Wrap16(int value) { return static_cast<int16_t>(value); }

// The shares of one component's error e, for the three places it goes to.
struct KernelShares {
  int BelowRight, Below, Right;
};

// About a quarter below right, three eighths below, three eighths right; the
// parity bit moves the rounding in a checkerboard so no direction is favoured.
// A zero error or remainder gives zero shares, so no early exit is taken:
// with dithered pictures those branches cannot be predicted. For any 16-bit
// e the shares fit in 16 bits; only the sums in the rows wrap.
constexpr KernelShares FullShares(int16_t e, int parity) {
  const int a = ((e >> 1) + parity) >> 1;
  const int r = e - a;
  const int b = (r + parity) >> 1;
  return {a, b, r - b};
}

// Passes on less than the whole error, so carried errors die out sooner.
constexpr KernelShares LightShares(int16_t e) {
  const int t = Wrap16(3 * e) / 8;
  return {e / 4, t, t};
}

inline void FullKernel(const int16_t wanted[3], const int16_t achieved[3], int parity, ErrorTriple* current,
                       ErrorTriple* next, int slot) {
  for (int c = 0; c < 3; ++c) {
    const KernelShares s = FullShares(Wrap16(wanted[c] - achieved[c]), parity);
    next[slot + 1][c] = Wrap16(next[slot + 1][c] + s.BelowRight);
    next[slot][c] = Wrap16(next[slot][c] + s.Below);
    current[slot + 1][c] = Wrap16(current[slot + 1][c] + s.Right);
  }
}

inline void LightKernel(const int16_t wanted[3], const int16_t achieved[3], ErrorTriple* current, ErrorTriple* next,
                        int slot) {
  for (int c = 0; c < 3; ++c) {
    const KernelShares s = LightShares(Wrap16(wanted[c] - achieved[c]));
    next[slot + 1][c] = Wrap16(next[slot + 1][c] + s.BelowRight);
    next[slot][c] = Wrap16(next[slot][c] + s.Below);
    current[slot + 1][c] = Wrap16(current[slot + 1][c] + s.Right);
  }
}
