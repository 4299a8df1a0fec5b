#include "run/assign_beside.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Thrown inside a wait when the other thread has ended the pass.
struct PassStopped {};

struct alignas(64) Counter {
  std::atomic<uint32_t> Value{0};
};

class BesideRun {
 public:
  BesideRun(const BesideLines& job, const AssignContext& context, AssignOverlay& overlay)
      : Job(job),
        Context(context),
        Overlay(overlay),
        Finals(job.Lines),
        Positions(job.Lines),
        Rows(3 * (size_t{job.Width} + 1)),
        Rgb(RgbDepth * 3 * size_t{job.Width}),
        Indexes(IndexDepth * (size_t{job.Width} + 1)) {
    Limit.Value.store(job.Lines, std::memory_order_relaxed);
  }

  uint32_t Run();

 private:
  // Line r's view of the line above it.
  class Link : public LineBeside {
   public:
    Link(BesideRun& run, uint32_t r) : Run(run), R(r) {}
    bool AboveComplete() override { return R == 0 || Run.Load(Run.Completed) >= R; }
    uint32_t WaitAbove(uint32_t pixels) override {
      if (R == 0) return Run.Job.Width;
      return Run.WaitUntil([&] {
        const uint32_t final = Run.Load(Run.Finals[R - 1]);
        return final >= pixels ? final : 0;
      });
    }
    void Reached(uint32_t pixels) override { Run.Positions[R].Value.store(pixels, std::memory_order_relaxed); }
    void Final(uint32_t pixels) override {
      Reached(pixels);
      Run.Finals[R].Value.store(pixels, std::memory_order_release);
      if (pixels == Run.Job.Width) Run.Completed.Value.store(R + 1, std::memory_order_release);
    }

   private:
    BesideRun& Run;
    uint32_t R;
  };

  // Until ready() gives a value other than 0, which it returns. Spins while
  // the other thread is about as fast, the usual case with a processor each,
  // then polls gently; either way it ends when the pass stops.
  template <class Ready>
  uint32_t WaitUntil(Ready ready) {
    if (const uint32_t value = ready()) return value;
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    bool spinning = true;
    for (;;) {
      for (int i = 0; i < 16; ++i) {
        if (spinning) {
#if defined(__SSE2__)
          _mm_pause();
#endif
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        if (const uint32_t value = ready()) return value;
        if (Load(Stop) != 0) throw PassStopped{};
      }
      if (spinning && std::chrono::steady_clock::now() >= spinUntil) spinning = false;
    }
  }

  uint32_t Load(const Counter& counter) const { return counter.Value.load(std::memory_order_acquire); }

  // Whether the helper may take line r: made, and the line above it half
  // done, so the two lines keep out of each other's way (a line close behind
  // another reads each carry as soon as the other processor wrote it).
  bool Takeable(uint32_t r, uint32_t limit) const {
    return r < limit && r < Load(Produced) &&
           (r == 0 || Positions[r - 1].Value.load(std::memory_order_relaxed) >= Job.Width / 2u);
  }

  void Assign(uint32_t r) {
    Link link(*this, r);
    AssignLineBeside(Context, Overlay, RgbSlot(r), Job.Width, static_cast<uint16_t>(Job.FirstLine + r), RowFor(r),
                     RowFor(r + 1), IndexSlot(r), link);
  }

  // The complete lines go to the writer, from this thread only.
  void WriteCompleted() {
    uint32_t written = Load(Written);
    for (const uint32_t complete = Load(Completed); written < complete; ++written) {
      if (Job.Write) Job.Write(IndexSlot(written));
      Written.Value.store(written + 1, std::memory_order_release);
    }
  }

  // Makes lines in order, as far ahead as the slots of complete lines allow
  // and at least up to line r.
  void ProduceUpTo(uint32_t r) {
    // Only this thread advances Produced.
    uint32_t next = Produced.Value.load(std::memory_order_relaxed);
    for (;;) {
      const uint32_t complete = Load(Completed);
      while (next < Ended && next < complete + RgbDepth) {
        if (Job.Produce(next, RgbSlot(next))) {
          Produced.Value.store(++next, std::memory_order_release);
        } else {
          Ended = next;
          Limit.Value.store(Ended, std::memory_order_release);
        }
      }
      if (next > r || r >= Ended) return;
      // The helper holds the lines whose slots line r needs.
      WaitUntil([&] { return Load(Completed) > complete ? 1u : 0u; });
    }
  }

  void Helper();

  ErrorTriple* RowFor(uint32_t r) { return Rows.data() + (r % 3) * (size_t{Job.Width} + 1); }
  uint8_t* RgbSlot(uint32_t r) { return Rgb.data() + (r % RgbDepth) * 3 * size_t{Job.Width}; }
  uint8_t* IndexSlot(uint32_t r) { return Indexes.data() + (r % IndexDepth) * (size_t{Job.Width} + 1); }

  const BesideLines& Job;
  const AssignContext& Context;
  AssignOverlay& Overlay;
  std::vector<Counter> Finals;     // each line's pixels with final carries
  std::vector<Counter> Positions;  // how far each line has got
  Counter Claimed;                 // lines taken by either thread, in order
  Counter Completed;               // lines assigned to their end, all in order
  Counter Written;                 // lines passed to the writer, all in order
  Counter Produced;                // lines made, all in order
  Counter Limit;                   // lines to assign: fewer once the input has ended
  Counter Stop;                    // set by a thread that ends the pass early
  uint32_t Ended = 0;              // this thread's copy of Limit
  std::exception_ptr HelperFailure;
  std::vector<ErrorTriple> Rows;  // three rows of carries, line r's above at r % 3
  // The lines made ahead, line r at r % RgbDepth until it is complete, so
  // that the helper finds the line it takes already made.
  static constexpr uint32_t RgbDepth = 6;
  std::vector<uint8_t> Rgb;
  // The lines' indexes until written, line r at r % IndexDepth.
  static constexpr uint32_t IndexDepth = 8;
  std::vector<uint8_t> Indexes;
};

void BesideRun::Helper() {
  try {
    for (;;) {
      const uint32_t limit = Load(Limit);
      const uint32_t next = Load(Claimed);
      if (next >= limit) return;
      uint32_t expected = next;
      if (Takeable(next, limit) && Load(Written) + IndexDepth > next &&
          Claimed.Value.compare_exchange_strong(expected, next + 1, std::memory_order_acq_rel)) {
        Assign(next);
        continue;
      }
      WaitUntil([&] {
        return Load(Claimed) != next || Load(Limit) != limit ||
                       (Takeable(next, limit) && Load(Written) + IndexDepth > next)
                   ? 1u
                   : 0u;
      });
    }
  } catch (const PassStopped&) {
  } catch (...) {
    HelperFailure = std::current_exception();
    Stop.Value.store(1, std::memory_order_release);
  }
}

uint32_t BesideRun::Run() {
  Ended = Job.Lines;
  std::thread helper([this] { Helper(); });
  // However this thread leaves, the helper ends before the pass's memory goes.
  struct Join {
    BesideRun& Run;
    std::thread& Thread;
    ~Join() {
      Run.Stop.Value.store(1, std::memory_order_release);
      Thread.join();
    }
  } join{*this, helper};

  uint32_t told = 0;
  auto tellWritten = [&] {
    for (const uint32_t written = Load(Written); told < written; ++told) Job.Told(told);
  };
  try {
    for (;;) {
      Job.Poll();
      const uint32_t r = Claimed.Value.fetch_add(1, std::memory_order_acq_rel);
      ProduceUpTo(r);
      if (r >= Ended) break;
      // The line's slot for indexes is free once the line IndexDepth before it is written.
      while (Load(Written) + IndexDepth <= r) {
        WriteCompleted();
        if (Load(Written) + IndexDepth <= r) WaitUntil([&] { return Load(Completed) > Load(Written) ? 1u : 0u; });
      }
      Assign(r);
      WriteCompleted();
      tellWritten();
    }
    Limit.Value.store(Ended, std::memory_order_release);
    WaitUntil([&] { return Load(Completed) >= Ended ? 1u : 0u; });
    WriteCompleted();
  } catch (const PassStopped&) {
    if (HelperFailure) std::rethrow_exception(HelperFailure);
    throw;
  }
  tellWritten();
  return Ended;
}

}  // namespace

uint32_t AssignBeside(const BesideLines& job, const AssignContext& context, AssignOverlay& overlay) {
  BesideRun run(job, context, overlay);
  return run.Run();
}
