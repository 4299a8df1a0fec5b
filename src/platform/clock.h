#pragma once
#include <cstdint>
// The host's monotonic clock in units of 1/1193181.667 s, modulo 2^32.
uint32_t HostTimerClocks();
