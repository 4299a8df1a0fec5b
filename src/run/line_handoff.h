#pragma once
// Hands finished lines, in order, to a stage that runs on a thread of its
// own: the writer of the last pass, or the counting of the first. The stage
// sees the same lines in the same order as when called directly; up to
// `depth` lines are made ahead while it works on one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class LineHandOff {
 public:
  // Takes a line; false when it wants no more (the lines after it are
  // then not taken). It may throw: the thread ends and the failure goes to
  // the hander.
  using Stage = std::function<bool(const uint8_t* line)>;

  // lineBytes: what one line holds. spin: whether a wait first spins, which
  // pays only when the two sides have processors of their own.
  LineHandOff(size_t lineBytes, Stage stage, bool spin, int depth = 8);
  ~LineHandOff();  // lets the stage take what was handed over, then ends the thread
  LineHandOff(const LineHandOff&) = delete;
  LineHandOff& operator=(const LineHandOff&) = delete;

  // Where the next line is to be made; waits while every slot is taken.
  // Rethrows what the stage threw. Null once the stage wants no more.
  uint8_t* NextSlot();
  // The line in the slot NextSlot gave is made.
  void Hand();
  // NextSlot and Hand with a copy of line; false once the stage wants no more.
  bool Hand(const uint8_t* line);
  // How far the stage is, without waiting: the lines it has taken, and
  // whether it wants no more after the last of them.
  struct Progress {
    uint32_t Taken;
    bool Stopped;
  };
  Progress Look() const {
    const uint32_t done = Done.load(std::memory_order_acquire);
    return {done & Count, (done & StoppedBit) != 0};
  }
  // Waits until the stage has taken every line handed over or stopped.
  // Rethrows what the stage threw.
  void Finish();

 private:
  static constexpr uint32_t Count = 0x3FFFFFFF;
  static constexpr uint32_t StoppedBit = 0x40000000;
  static constexpr uint32_t EndingBit = 0x80000000;  // in Handed: no more lines will come
  void Run();
  void Rethrow();
  // Waits until test(counter's value) holds; returns that value. A waiter
  // that sleeps asks to be woken only once the counter reaches wakeAt (or
  // on a forced wake), so that the other side, which is then the slower
  // one, pays a wake-up only every few lines.
  template <class Test>
  uint32_t WaitFor(const std::atomic<uint32_t>& counter, std::atomic<uint32_t>& sleeper, uint32_t wakeAt, Test test);
  // After a change of counter to value: wakes its sleeper if it asked for
  // that value, or whatever it asked for when forced.
  void Changed(std::atomic<uint32_t>& sleeper, uint32_t value, bool force);

  size_t LineBytes;
  uint32_t Depth;
  uint32_t Batch;  // the lines a sleeping side waits for
  bool Spin;
  Stage Take;
  std::vector<uint8_t> Lines;
  // Each side waits on the other's counter alone, so a change of state is
  // always a change of the counter the other side waits on.
  std::atomic<uint32_t> Handed{0};
  std::atomic<uint32_t> Done{0};
  // A sleeping side's wake-up point with SleepingBit, or 0: the stage's on
  // Handed, the hander's on Done.
  static constexpr uint32_t SleepingBit = 0x80000000;
  std::atomic<uint32_t> StageSleeps{0};
  std::atomic<uint32_t> HanderSleeps{0};
  std::mutex Lock;
  std::condition_variable Wake;
  bool Failed = false;  // written before StoppedBit is set
  std::exception_ptr Failure;
  std::thread Worker;
};
