#include "platform/clock.h"

#include <time.h>

uint32_t HostTimerClocks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 1193181.667 clocks a second, as the PC interval timer counts them: in
  // whole numbers, 1193181667 clocks per 10^12 ns. 128 bits keep every
  // nanosecond of any uptime, where a long double would lose the low bits.
  unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<unsigned __int128>(now.tv_nsec);
  return static_cast<uint32_t>(nanoseconds * 1193181667u / 1000000000000u);
}
