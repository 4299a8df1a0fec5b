#pragma once
// The histogram file a parallel batch adds to (-hn, -ha with --jobs): one
// histogram passed from picture to picture in batch order, and each
// picture's side of the turn.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "run/event_record.h"
#include "run/state.h"

// Thrown to a picture waiting for a turn that will not come.
struct TurnAbandoned {};

// The batch's histogram and what goes with it, passed from picture to
// picture in batch order. A picture takes it once its first pass is done,
// counts, builds its palette and gives it on; its saves wait for its
// playback, where the main thread makes them. A picture that runs again
// (a wrong carry, a failed save, the end of the batch) finds the histogram
// as the picture before it left it.
class SharedHistogram {
 public:
  explicit SharedHistogram(RunState& main) : Main(main) {
    HistogramAllocate(Snapshot);
    std::swap(Current, main.Hist);
    Flags = FlagsOf(main);
  }
  ~SharedHistogram() {
    HistogramRelease(Snapshot);
    for (auto& [index, after] : Afters) HistogramRelease(after.Hist);
  }

  // A round begins: the pictures from first on wait for their turns.
  void Open(size_t first) {
    std::lock_guard<std::mutex> lock(Mutex);
    Abandoned = false;
    Turn = first;
  }
  // Waiting pictures give up.
  void Abandon() {
    std::lock_guard<std::mutex> lock(Mutex);
    Abandoned = true;
    Changed.notify_all();
  }
  // Waits for index's turn, then moves the histogram into state.
  void Take(size_t index, RunState& state) {
    {
      std::unique_lock<std::mutex> lock(Mutex);
      Changed.wait(lock, [&] { return Abandoned || Turn == index; });
      if (Abandoned) throw TurnAbandoned{};
    }
    Exchange(state);
    HistogramCopy(Snapshot, state.Hist);
    SnapshotFlags = FlagsOf(state);
  }
  // The histogram as it was when the turn was taken, kept for a second try.
  void Restore(RunState& state) {
    HistogramCopy(state.Hist, Snapshot);
    SetFlags(state, SnapshotFlags);
    Exchange(state);
  }
  // Keeps what index leaves, for its save and for a rewind, gives state a
  // copy to go on with, and the next picture the turn.
  void Release(size_t index, RunState& state) {
    After& after = Entry(index);
    if (!after.Hist.Storage) HistogramAllocate(after.Hist);
    HistogramCopy(after.Hist, state.Hist);
    after.Flags = FlagsOf(state);
    Exchange(state);
    HistogramCopy(state.Hist, after.Hist);
    SetFlags(state, after.Flags);
    std::lock_guard<std::mutex> lock(Mutex);
    Turn = index + 1;
    Changed.notify_all();
  }
  const Histogram& AfterPicture(size_t index) {
    std::lock_guard<std::mutex> lock(AftersMutex);
    return Afters.at(index).Hist;
  }

  // With the workers stopped: the histogram as picture index left it (its
  // save failed: still to be saved); what came after is undone.
  void Rewind(size_t index, bool saveFailed) {
    const After& after = Afters.at(index);
    HistogramCopy(Current, after.Hist);
    Flags = after.Flags;
    if (saveFailed) {
      Flags.SavePending = true;
      Flags.SaveFailed = true;
    }
    for (auto it = Afters.begin(); it != Afters.end();) {
      if (it->first > index) {
        HistogramRelease(it->second.Hist);
        it = Afters.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What is kept for pictures before index is no longer needed.
  void Forget(size_t index) {
    std::lock_guard<std::mutex> lock(AftersMutex);
    while (!Afters.empty() && Afters.begin()->first < index) {
      HistogramRelease(Afters.begin()->second.Hist);
      Afters.erase(Afters.begin());
    }
  }
  // With the workers stopped: the main state gets the histogram back.
  void Settle() {
    std::swap(Current, Main.Hist);
    SetFlags(Main, Flags);
  }

 private:
  struct HistogramFlags {
    bool SavePending, SaveFailed, Overflow, New, FileHoldsMemory;
  };
  struct After {
    Histogram Hist;
    HistogramFlags Flags{};
  };
  static HistogramFlags FlagsOf(const RunState& state) {
    const BatchState& b = state.Batch;
    return {b.HistogramSavePending, b.HistogramSaveFailed, b.HistogramOverflow, b.Carry.HistogramNew,
            b.HistogramFileHoldsMemory};
  }
  static void SetFlags(RunState& state, const HistogramFlags& flags) {
    BatchState& b = state.Batch;
    b.HistogramSavePending = flags.SavePending;
    b.HistogramSaveFailed = flags.SaveFailed;
    b.HistogramOverflow = flags.Overflow;
    b.Carry.HistogramNew = flags.New;
    b.HistogramFileHoldsMemory = flags.FileHoldsMemory;
  }
  // An entry is written by its picture alone; the map itself is shared.
  After& Entry(size_t index) {
    std::lock_guard<std::mutex> lock(AftersMutex);
    return Afters[index];
  }

  // Between the batch's histogram and a worker's own.
  void Exchange(RunState& state) {
    std::swap(state.Hist, Current);
    HistogramFlags theirs = FlagsOf(state);
    SetFlags(state, Flags);
    Flags = theirs;
  }

  RunState& Main;
  Histogram Current;
  HistogramFlags Flags{};
  Histogram Snapshot;
  HistogramFlags SnapshotFlags{};
  std::map<size_t, After> Afters;
  std::mutex AftersMutex;
  std::mutex Mutex;
  std::condition_variable Changed;
  size_t Turn = SIZE_MAX;
  bool Abandoned = false;
};

// One picture's side of the turn.
class PictureTurn : public HistogramTurn {
 public:
  PictureTurn(SharedHistogram& shared, size_t index, EventRecord& record, bool mayWait)
      : Shared(shared), Index(index), Record(record), MayWait(mayWait) {}
  bool MayWaitUntilCounting() const override { return MayWait; }
  void MarkLoadText() override { Record.MarkSlot(); }
  void Take(RunState& state) override {
    Shared.Take(Index, state);
    Held = &state;
    state.TurnHeld = true;
  }
  void BeginLoadText() override { Record.BeginSlot(); }
  void EndLoadText() override { Record.EndSlot(); }
  // The save is made at playback, where it stands in the text; the file
  // then holds what memory holds, unless it fails, and then the pictures
  // after this one run again.
  void DeferSave(RunState& state) override {
    Record.MarkSave();
    state.Batch.HistogramSavePending = false;
    state.Batch.HistogramSaveFailed = false;
    state.Batch.HistogramFileHoldsMemory = true;
  }
  void Release(RunState& state) override {
    if (!Held) return;
    Shared.Release(Index, state);
    Held->TurnHeld = false;
    Held = nullptr;
    Released = true;
  }
  // A second try: the histogram as it was before this one.
  void Undo() {
    if (!Held) return;
    Shared.Restore(*Held);
    Held->TurnHeld = false;
    Held = nullptr;
  }
  // Every picture takes and gives the turn once, so the next one gets it.
  void Finish(RunState& state) {
    if (Released) return;
    if (!Held) {
      try {
        Take(state);
      } catch (const TurnAbandoned&) {
        return;
      }
    }
    Release(state);
  }

 private:
  SharedHistogram& Shared;
  size_t Index;
  EventRecord& Record;
  bool MayWait;
  RunState* Held = nullptr;
  bool Released = false;
};

