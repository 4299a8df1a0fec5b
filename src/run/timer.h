#pragma once
// Precision timer: readings in interval-timer clocks (1193181.667 Hz)
// modulo 2^32, with the cost of a reading calibrated away.
#include <cstdint>
#include <functional>

class PrecisionTimer {
 public:
  explicit PrecisionTimer(std::function<uint32_t()> clock);
  void Calibrate();  // 1000 back-to-back pairs; keeps the smallest difference
  uint32_t ReadTicks();
  double ElapsedMilliseconds(uint32_t start, uint32_t end) const;

  int32_t TimerOverhead = 32767;

 private:
  std::function<uint32_t()> Clock;
};
