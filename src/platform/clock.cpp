#include "platform/clock.h"

#include <time.h>

uint32_t HostTimerClocks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 1193181.667 clocks a second, as the PC interval timer counts them.
  long double seconds = static_cast<long double>(now.tv_sec) + now.tv_nsec / 1e9L;
  long double clocks = seconds * 1193181.667L;
  return static_cast<uint32_t>(static_cast<uint64_t>(clocks));
}
