#pragma once
// The line store of two-pass pictures: a block of fixed capacity, in 2 MiB
// pages where the host gives them (platform/zeroed_memory.h), so storing a
// picture of a few megabytes costs a handful of page faults, not a thousand.
#include <cstdint>
#include <memory>

#include "platform/stream.h"

class LineStore : public DataStream {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit LineStore(uint32_t capacity);  // at most 1 GiB is asked for
  ~LineStore() override;
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

 protected:
  bool DoRead(void* buffer, uint32_t count) override;
  bool DoWrite(const void* buffer, uint32_t count) override;
  int64_t DoGetPos() override { return Position; }
  int64_t DoGetSize() override { return Size; }
  bool DoSeek(uint64_t position) override;

 private:
  uint8_t* Block = nullptr;  // Capacity bytes, zero until written
  uint32_t Capacity = 0;
  uint32_t Size = 0;  // the furthest byte written
  uint32_t Position = 0;
};
