#include "run/timer.h"

namespace {
constexpr double TimerFrequency = 1193181.667;
constexpr int CalibrationRounds = 1000;
}  // namespace

PrecisionTimer::PrecisionTimer(std::function<uint32_t()> clock) : Clock(std::move(clock)) {}

void PrecisionTimer::Calibrate() {
  TimerOverhead = 32767;
  for (int round = 0; round < CalibrationRounds; ++round) {
    uint32_t a = Clock();
    uint32_t b = Clock();
    auto difference = static_cast<int32_t>(b - a);
    if (difference < TimerOverhead) TimerOverhead = difference;
  }
}

uint32_t PrecisionTimer::ReadTicks() { return Clock(); }

double PrecisionTimer::ElapsedMilliseconds(uint32_t start, uint32_t end) const {
  // Modulo 2^32, so an interval across the wrap still comes out right; one
  // that is negative reads as nearly an hour.
  uint32_t clocks = end - (start + static_cast<uint32_t>(TimerOverhead));
  return static_cast<double>(clocks) * 1000.0 / TimerFrequency;
}
