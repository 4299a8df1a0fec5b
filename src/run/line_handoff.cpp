#include "run/line_handoff.h"

#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Whichever side waits is the faster one, and the queue hides how soon it
// wakes: it spins only for about the time a line takes when both sides are
// even, then sleeps until the other side is a few lines further, so that
// the slower side, the one that sets the pace, seldom makes a system call.
template <class Test>
uint32_t LineHandOff::WaitFor(const std::atomic<uint32_t>& counter, std::atomic<uint32_t>& sleeper, uint32_t wakeAt,
                              Test test) {
  uint32_t value = counter.load(std::memory_order_acquire);
  if (test(value)) return value;
  if (Spin) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    do {
      for (int spin = 0; spin < 16; ++spin) {
#if defined(__SSE2__)
        _mm_pause();
#endif
        value = counter.load(std::memory_order_acquire);
        if (test(value)) return value;
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  std::unique_lock<std::mutex> guard(Lock);
  sleeper.store(SleepingBit | wakeAt, std::memory_order_seq_cst);
  // Either the other side sees the sleeper, or this sees its change.
  while (!test(value = counter.load(std::memory_order_seq_cst))) Wake.wait(guard);
  sleeper.store(0, std::memory_order_relaxed);
  return value;
}

void LineHandOff::Changed(std::atomic<uint32_t>& sleeper, uint32_t value, bool force) {
  const uint32_t asked = sleeper.load(std::memory_order_seq_cst);
  if (asked == 0 || (!force && (value & Count) < (asked & Count))) return;
  std::lock_guard<std::mutex> guard(Lock);
  Wake.notify_all();
}

LineHandOff::LineHandOff(size_t lineBytes, Stage stage, bool spin, int depth)
    : LineBytes(lineBytes),
      Depth(static_cast<uint32_t>(depth)),
      Batch(static_cast<uint32_t>(depth > 1 ? depth / 2 : 1)),
      Spin(spin),
      Take(std::move(stage)),
      Lines(lineBytes * static_cast<size_t>(depth)) {
  Worker = std::thread([this] { Run(); });
}

LineHandOff::~LineHandOff() {
  const uint32_t handed = Handed.fetch_or(EndingBit, std::memory_order_seq_cst) | EndingBit;
  Changed(StageSleeps, handed, true);
  if (Worker.joinable()) Worker.join();
}

void LineHandOff::Rethrow() {
  if (Failed) std::rethrow_exception(Failure);
}

uint8_t* LineHandOff::NextSlot() {
  const uint32_t handed = Handed.load(std::memory_order_relaxed) & Count;
  // A slot is free once the line handed Depth lines before it is taken.
  const uint32_t done = WaitFor(Done, HanderSleeps, handed - Depth + Batch, [&](uint32_t d) {
    return (d & StoppedBit) != 0 || handed - (d & Count) < Depth;
  });
  if (done & StoppedBit) {
    Rethrow();
    return nullptr;
  }
  return Lines.data() + (handed % Depth) * LineBytes;
}

void LineHandOff::Hand() {
  const uint32_t handed = Handed.fetch_add(1, std::memory_order_seq_cst) + 1;
  Changed(StageSleeps, handed, false);
}

bool LineHandOff::Hand(const uint8_t* line) {
  uint8_t* slot = NextSlot();
  if (!slot) return false;
  std::memcpy(slot, line, LineBytes);
  Hand();
  return true;
}

void LineHandOff::Finish() {
  const uint32_t handed = Handed.load(std::memory_order_relaxed) & Count;
  // No more lines come for a while: the stage takes what there is now.
  Changed(StageSleeps, handed, true);
  const uint32_t done = WaitFor(Done, HanderSleeps, handed, [&](uint32_t d) {
    return (d & StoppedBit) != 0 || (d & Count) == handed;
  });
  if (done & StoppedBit) Rethrow();
}

void LineHandOff::Run() {
  uint32_t taken = 0;
  for (;;) {
    const uint32_t handed = WaitFor(Handed, StageSleeps, taken + Batch, [&](uint32_t h) {
      return (h & Count) != taken || (h & EndingBit) != 0;
    });
    if ((handed & Count) == taken) return;  // ending, and everything is taken
    bool more = false;
    try {
      more = Take(Lines.data() + (taken % Depth) * LineBytes);
    } catch (...) {
      Failure = std::current_exception();
      Failed = true;
    }
    if (!Failed) ++taken;
    const uint32_t done = taken | (more ? 0 : StoppedBit);
    Done.store(done, std::memory_order_seq_cst);
    Changed(HanderSleeps, done, !more);
    if (!more) return;
  }
}
