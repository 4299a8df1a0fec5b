#include "platform/clock.h"

#include <time.h>

uint32_t TimerClocksOf(uint64_t seconds, uint32_t nanoseconds) {
  // 1193181.667 clocks a second, as the PC interval timer counts them: in
  // whole numbers, 1193181667 clocks per 10^12 ns. 128 bits keep every
  // nanosecond of any uptime, where a long double would lose the low bits.
  // 10^12 is 2^12 x 5^12, and below 2^28 the division goes by 32-bit
  // limbs with constant divisors, not through a 128-bit division.
  const unsigned __int128 scaled =
      (static_cast<unsigned __int128>(seconds) * 1000000000u + nanoseconds) * 1193181667u >> 12;
  constexpr uint64_t FivePower12 = 244140625;
  const auto top = static_cast<uint64_t>(scaled >> 64);
  const uint64_t middle = (top % FivePower12) << 32 | static_cast<uint32_t>(scaled >> 32);
  const uint64_t low = (middle % FivePower12) << 32 | static_cast<uint32_t>(scaled);
  return static_cast<uint32_t>(low / FivePower12);
}

uint32_t HostTimerClocks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return TimerClocksOf(static_cast<uint64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec));
}
