/*
 * Keeps a ring of Depth line slots between the thread that produces lines and the one that calls
 * the writer. Handed and Written only grow: their difference is the number of lines waiting, and
 * each modulo Depth gives a slot. One mutex guards both counters, and each change wakes all
 * waiters, which test their own conditions again.
 */
#include "run/line_handoff.h"

#include <cstring>

LineHandOff::LineHandOff(PictureWriter& writer, size_t lineBytes, int depth)
    : Writer(writer), LineBytes(lineBytes), Depth(depth), Lines(lineBytes * static_cast<size_t>(depth)) {
  Worker = std::thread([this] { Run(); });
}

LineHandOff::~LineHandOff() {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Ending = true;
  }
  Changed.notify_all();
  if (Worker.joinable()) Worker.join();
}

void LineHandOff::Hand(const uint8_t* line) {
  std::unique_lock<std::mutex> guard(Lock);
  // A slot is free once the line handed Depth lines before is written.
  Changed.wait(guard, [this] { return Handed - Written < static_cast<uint64_t>(Depth) || Failure; });
  if (Failure) std::rethrow_exception(Failure);
  const size_t slot = Handed % static_cast<uint64_t>(Depth);
  guard.unlock();
  // The writer reads this slot only after Handed moves past it.
  std::memcpy(Lines.data() + slot * LineBytes, line, LineBytes);
  guard.lock();
  ++Handed;
  guard.unlock();
  Changed.notify_all();
}

void LineHandOff::Finish() {
  std::unique_lock<std::mutex> guard(Lock);
  Changed.wait(guard, [this] { return Written == Handed || Failure; });
  if (Failure) std::rethrow_exception(Failure);
}

void LineHandOff::Run() {
  std::unique_lock<std::mutex> guard(Lock);
  for (;;) {
    Changed.wait(guard, [this] { return Written < Handed || Ending; });
    if (Written == Handed) return;  // ending, and everything is written
    const size_t slot = Written % static_cast<uint64_t>(Depth);
    guard.unlock();
    try {
      Writer.WriteLine(Lines.data() + slot * LineBytes);
    } catch (...) {
      guard.lock();
      // Written stays behind Handed after a failure, so Hand and Finish wake on Failure instead.
      Failure = std::current_exception();
      Changed.notify_all();
      return;
    }
    guard.lock();
    ++Written;
    Changed.notify_all();
  }
}
