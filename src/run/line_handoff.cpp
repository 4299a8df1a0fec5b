#include "run/line_handoff.h"

#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A line takes some microseconds either side, so a wait first spins for
// about that long: most waits end there, and a hand-over then costs no
// system call. A side that still waits sleeps, and says so, so that only
// then does a change go through the lock.
template <class Test>
uint32_t LineHandOff::WaitFor(const std::atomic<uint32_t>& counter, Test test) {
  uint32_t value = counter.load(std::memory_order_acquire);
  if (test(value)) return value;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(Spin ? 50 : 0);
  do {
    for (int spin = 0; spin < 32; ++spin) {
#if defined(__SSE2__)
      _mm_pause();
#endif
      value = counter.load(std::memory_order_acquire);
      if (test(value)) return value;
    }
  } while (std::chrono::steady_clock::now() < until);
  std::unique_lock<std::mutex> guard(Lock);
  Sleepers.fetch_add(1, std::memory_order_seq_cst);
  // Either the other side sees the sleeper, or this sees its change.
  while (!test(value = counter.load(std::memory_order_seq_cst))) Wake.wait(guard);
  Sleepers.fetch_sub(1, std::memory_order_relaxed);
  return value;
}

void LineHandOff::Changed() {
  if (Sleepers.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> guard(Lock);
  Wake.notify_all();
}
LineHandOff::LineHandOff(size_t lineBytes, Stage stage, bool spin, int depth)
    : LineBytes(lineBytes),
      Depth(static_cast<uint32_t>(depth)),
      Spin(spin),
      Take(std::move(stage)),
      Lines(lineBytes * static_cast<size_t>(depth)) {
  Worker = std::thread([this] { Run(); });
}

LineHandOff::~LineHandOff() {
  Handed.fetch_or(EndingBit, std::memory_order_seq_cst);
  Changed();
  if (Worker.joinable()) Worker.join();
}

void LineHandOff::Rethrow() {
  if (Failed) std::rethrow_exception(Failure);
}

uint8_t* LineHandOff::NextSlot() {
  const uint32_t handed = Handed.load(std::memory_order_relaxed) & Count;
  // A slot is free once the line handed Depth lines before it is taken.
  const uint32_t done = WaitFor(Done, [&](uint32_t d) { return (d & StoppedBit) != 0 || handed - (d & Count) < Depth; });
  if (done & StoppedBit) {
    Rethrow();
    return nullptr;
  }
  return Lines.data() + (handed % Depth) * LineBytes;
}

void LineHandOff::Hand() {
  Handed.fetch_add(1, std::memory_order_seq_cst);
  Changed();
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
  const uint32_t done = WaitFor(Done, [&](uint32_t d) { return (d & StoppedBit) != 0 || (d & Count) == handed; });
  if (done & StoppedBit) Rethrow();
}

void LineHandOff::Run() {
  uint32_t taken = 0;
  for (;;) {
    const uint32_t handed =
        WaitFor(Handed, [&](uint32_t h) { return (h & Count) != taken || (h & EndingBit) != 0; });
    if ((handed & Count) == taken) return;  // ending, and everything is taken
    bool more = false;
    try {
      more = Take(Lines.data() + (taken % Depth) * LineBytes);
    } catch (...) {
      Failure = std::current_exception();
      Failed = true;
    }
    if (!Failed) ++taken;
    Done.store(taken | (more ? 0 : StoppedBit), std::memory_order_seq_cst);
    Changed();
    if (!more) return;
  }
}
