#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "run/timer.h"

namespace {

// A clock that plays its readings over and over.
struct ScriptedClock {
  std::vector<uint32_t> Readings;
  size_t Next = 0;
  uint32_t operator()() { return Readings[Next++ % Readings.size()]; }
};

}  // namespace

TEST(PrecisionTimer, CalibrationKeepsTheSmallestSignedDifference) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> Pairs;  // A, B, A, B, ...
    int32_t Overhead;
  } cases[] = {
      {"smallest of several", {100, 105, 200, 203, 300, 307}, 3},
      {"across the wrap", {0xFFFFFFFE, 1, 50, 60}, 3},
      {"a pair going back", {10, 12, 20, 18}, -2},
      {"nothing below 32767", {0, 40000, 0, 32767}, 32767},
  };
  for (const Case& c : cases) {
    ScriptedClock script{c.Pairs};
    PrecisionTimer timer([&script] { return script(); });
    timer.TimerOverhead = -100;  // calibration starts afresh
    timer.Calibrate();
    EXPECT_EQ(script.Next, 2000u) << c.Name;  // 1000 rounds of two readings
    EXPECT_EQ(timer.TimerOverhead, c.Overhead) << c.Name;
  }
}

TEST(PrecisionTimer, ElapsedMillisecondsIsModulo2To32) {
  PrecisionTimer timer([] { return 0u; });
  struct Case {
    int32_t Overhead;
    uint32_t Start, End;
    double Milliseconds;
  } cases[] = {
      {0, 1000, 1000, 0.0},
      {0, 0, 1193182, 1000.000279},                // one second
      {0, 0xFFFFFF00u, 0x100, 0.429104816},        // 512 clocks across the wrap
      {12, 0xFFFFFFFAu, 0x206, 0.429104816},       // overhead taken off across the wrap
      {12, 100, 105, 3599592.088771},              // shorter than the overhead: 2^32 - 7 clocks
      {0, 5000, 4999, 3599592.093800},             // end before start: nearly an hour
      {0, 0, 0xFFFFFFFFu, 3599592.093800},
  };
  for (const Case& c : cases) {
    timer.TimerOverhead = c.Overhead;
    EXPECT_NEAR(timer.ElapsedMilliseconds(c.Start, c.End), c.Milliseconds, 1e-5)
        << c.Start << " .. " << c.End << " overhead " << c.Overhead;
  }
}

TEST(PrecisionTimer, BackToBackReadingsOnTheHostClock) {
  PrecisionTimer timer(HostTimerClocks);
  timer.Calibrate();
  EXPECT_GE(timer.TimerOverhead, 0);
  double smallest = 1e12;
  for (int i = 0; i < 100; ++i) {
    uint32_t start = timer.ReadTicks();
    uint32_t end = timer.ReadTicks();
    double elapsed = timer.ElapsedMilliseconds(start, end);
    EXPECT_LT(elapsed, 1000000.0);  // never wrapped round to nearly an hour
    smallest = std::min(smallest, elapsed);
  }
  EXPECT_GE(smallest, 0.0);
  EXPECT_LT(smallest, 0.01);
}
