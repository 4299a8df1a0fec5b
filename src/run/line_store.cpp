/*
 * Keeps a stream's bytes in one memory block of fixed size, where reads and writes share a
 * position and fail whole, never partly.
 */
#include "run/line_store.h"

#include <cstring>
#include <new>

#include "platform/zeroed_memory.h"

LineStore::LineStore(uint32_t capacity) : Capacity(capacity) {
  if (capacity == 0) return;
  Block = static_cast<uint8_t*>(AllocateZeroed(capacity));
  if (Block == nullptr) throw std::bad_alloc();
}

LineStore::~LineStore() { FreeZeroed(Block, Capacity); }

bool LineStore::DoRead(void* buffer, uint32_t count) {
  // A seek can leave Position beyond Size, so that is tested first: the unsigned subtraction would
  // wrap.
  if (Position > Size || Size - Position < count) return false;
  std::memcpy(buffer, Block + Position, count);
  Position += count;
  return true;
}

bool LineStore::DoWrite(const void* buffer, uint32_t count) {
  // A gap left by a seek past the end reads as zeros, as the fresh pages are.
  if (Position > Capacity || Capacity - Position < count) return false;
  std::memcpy(Block + Position, buffer, count);
  Position += count;
  if (Position > Size) Size = Position;
  return true;
}

bool LineStore::DoSeek(uint64_t position) {
  // Compared in 64 bits, before the cast could cut a huge position down to one in range.
  if (position > Capacity) return false;
  Position = static_cast<uint32_t>(position);
  return true;
}
