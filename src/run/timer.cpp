#include "run/timer.h"
// Placeholder.
PrecisionTimer::PrecisionTimer(std::function<uint32_t()> clock) : Clock(std::move(clock)) {}
void PrecisionTimer::Calibrate() { TimerOverhead = 0; }
uint32_t PrecisionTimer::ReadTicks() { return Clock(); }
double PrecisionTimer::ElapsedMilliseconds(uint32_t start, uint32_t end) const { return (end - start) * 1000.0 / 1193181.667; }
