#pragma once
#include <array>
#include <cstdint>

// 256 entries of red, green, blue, each a 6-bit level 0..63 in a byte.
using Palette = std::array<uint8_t, 768>;
