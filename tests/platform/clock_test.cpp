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
