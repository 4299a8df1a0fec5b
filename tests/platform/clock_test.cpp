#include <gtest/gtest.h>

#include "platform/clock.h"

// The readings count forwards modulo 2^32: a later one never lies behind.
TEST(HostTimerClocks, ReadingsNeverGoBack) {
  uint32_t previous = HostTimerClocks();
  for (int i = 0; i < 10000; ++i) {
    uint32_t now = HostTimerClocks();
    ASSERT_GE(static_cast<int32_t>(now - previous), 0);
    previous = now;
  }
}

// Whole clocks of the exact quotient, modulo 2^32, for readings from the
// first nanosecond to centuries of uptime.
TEST(HostTimerClocks, ReadingsAreTheExactQuotientModulo2To32) {
  auto exact = [](uint64_t seconds, uint32_t nanoseconds) {
    const unsigned __int128 ns = static_cast<unsigned __int128>(seconds) * 1000000000u + nanoseconds;
    return static_cast<uint32_t>(ns * 1193181667u / 1000000000000u);
  };
  uint64_t state = 7;
  auto next = [&state] { return state = state * 6364136223846793005u + 1442695040888963407u; };
  for (uint64_t seconds : {uint64_t{0}, uint64_t{1}, uint64_t{3599}, uint64_t{63000}, uint64_t{86400 * 365},
                           uint64_t{1} << 33, uint64_t{1} << 40})
    for (uint32_t nanoseconds : {0u, 1u, 838u, 999999999u})
      ASSERT_EQ(TimerClocksOf(seconds, nanoseconds), exact(seconds, nanoseconds)) << seconds << " " << nanoseconds;
  for (int i = 0; i < 100000; ++i) {
    const uint64_t seconds = next() >> (24 + i % 40);
    const auto nanoseconds = static_cast<uint32_t>(next() % 1000000000u);
    ASSERT_EQ(TimerClocksOf(seconds, nanoseconds), exact(seconds, nanoseconds)) << seconds << " " << nanoseconds;
  }
}
