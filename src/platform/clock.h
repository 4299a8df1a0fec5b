#pragma once
#include <cstdint>
// The host's monotonic clock in units of 1/1193181.667 s, modulo 2^32.
uint32_t HostTimerClocks();
// The same for a monotonic reading of seconds and nanoseconds.
uint32_t TimerClocksOf(uint64_t seconds, uint32_t nanoseconds);
