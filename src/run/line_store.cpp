#include "run/line_store.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {
constexpr size_t HugePage = size_t{2} << 20;
}

LineStore::LineStore(uint32_t capacity) : Capacity(capacity) {
  if (capacity == 0) return;
  // Stores of a huge page or more are mapped in whole huge pages (a partial
  // one at the end would fall back to small pages), with one more huge page
  // of address space so the block can start on a huge-page boundary.
  const bool huge = capacity >= HugePage;
  const size_t rounded = huge ? (size_t{capacity} + HugePage - 1) & ~(HugePage - 1) : capacity;
  Mapped = rounded + (huge ? HugePage : 0);
  MapStart = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (MapStart == MAP_FAILED) {
    MapStart = nullptr;
    throw std::bad_alloc();
  }
  auto address = reinterpret_cast<uintptr_t>(MapStart);
  if (huge) {
    address = (address + HugePage - 1) & ~(HugePage - 1);
    // Without huge pages (a host that refuses them) the store works all the same.
    madvise(reinterpret_cast<void*>(address), rounded, MADV_HUGEPAGE);
  }
  Block = reinterpret_cast<uint8_t*>(address);
}

LineStore::~LineStore() {
  if (MapStart != nullptr) munmap(MapStart, Mapped);
}

bool LineStore::DoRead(void* buffer, uint32_t count) {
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
  if (position > Capacity) return false;
  Position = static_cast<uint32_t>(position);
  return true;
}
