#include "platform/processors.h"

#include <cerrno>
#include <cstdint>
#include <sched.h>
#include <unistd.h>

int ProcessorsAvailable() {
  // The affinity mask, not the machine's count: a container or taskset may
  // allow fewer. The mask grows until the kernel's fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>

namespace {

// The register state the system saves for the vector widths asked (XCR0).
bool SystemSavesState(uint64_t mask) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
  uint32_t low = 0, high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return ((uint64_t{high} << 32 | low) & mask) == mask;
}

unsigned LeafSevenEbx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
  return ebx;
}

}  // namespace

bool ProcessorHasAvx2() { return (LeafSevenEbx() & bit_AVX2) != 0 && SystemSavesState(0x6); }
bool ProcessorHasAvx512() {
  const unsigned ebx = LeafSevenEbx();
  const unsigned wanted = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  return (ebx & wanted) == wanted && SystemSavesState(0xE6);
}
#else
bool ProcessorHasAvx2() { return false; }
bool ProcessorHasAvx512() { return false; }
#endif
