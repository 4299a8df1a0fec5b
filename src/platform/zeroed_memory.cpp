#include "platform/zeroed_memory.h"

#include <cstdint>
#include <cstdlib>

#if !defined(__EMSCRIPTEN__)
#include <sys/mman.h>

namespace {

constexpr size_t HugePage = size_t{2} << 20;
// Below this a huge page would hold more that is never used than the block.
// (The browser's memory has no pages to map: there every block is calloc's.)
constexpr size_t LeastMapped = HugePage / 4;

size_t Rounded(size_t bytes) { return (bytes + HugePage - 1) & ~(HugePage - 1); }

void* MapInHugePages(size_t bytes) {
  const size_t rounded = Rounded(bytes);
  if (rounded < bytes || rounded > SIZE_MAX - HugePage) return nullptr;
  // One huge page more of address space, so the block can start on a
  // boundary; what lies outside the block is given back at once.
  void* mapping = mmap(nullptr, rounded + HugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapping);
  const uintptr_t block = (start + HugePage - 1) & ~(HugePage - 1);
  if (block > start) munmap(mapping, block - start);
  const uintptr_t tail = block + rounded;
  if (start + rounded + HugePage > tail) munmap(reinterpret_cast<void*>(tail), start + rounded + HugePage - tail);
#if defined(MADV_HUGEPAGE)
  // A host that refuses huge pages gives small ones: the block works all the same.
  madvise(reinterpret_cast<void*>(block), rounded, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(block);
}

}  // namespace
#endif

void* AllocateZeroed(size_t bytes) {
#if !defined(__EMSCRIPTEN__)
  if (bytes >= LeastMapped) return MapInHugePages(bytes);
#endif
  return std::calloc(1, bytes);
}

void FreeZeroed(void* block, size_t bytes) {
  if (block == nullptr) return;
#if !defined(__EMSCRIPTEN__)
  if (bytes >= LeastMapped) {
    munmap(block, Rounded(bytes));
    return;
  }
#else
  (void)bytes;
#endif
  std::free(block);
}
