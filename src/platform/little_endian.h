#pragma once
// Every file the program reads or writes stores its numbers least
// significant byte first, whatever the host's own order.
#include <cstdint>

inline uint16_t GetWord(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

inline uint32_t GetDoubleWord(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

inline void PutWord(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline void PutDoubleWord(uint8_t* bytes, uint32_t value) {
  PutWord(bytes, value);
  PutWord(bytes + 2, value >> 16);
}
