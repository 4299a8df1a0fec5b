// The parallel batch. Each picture runs on a worker with a state of its own
// and a console that only records; the main thread then plays the pictures
// back in batch order: their text, the renames of their outputs, and the
// error that ends the batch. What a picture leaves to the next one (the
// carry) is guessed for a whole round of workers; a picture that started
// from a wrong guess is thrown away and the batch goes on from it with the
// right one, so the result never depends on the guess.
#include "run/parallel_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "cli/names.h"
#include "platform/files.h"
#include "platform/program_exit.h"

namespace {

// Console text of one picture, kept in order with the points where its
// output was finished.
class RecordingSink : public TextSink {
 public:
  enum class Kind { Out, Err, Clear, Commit, Slot };
  struct Piece {
    Kind What;
    std::string Text;
  };

  explicit RecordingSink(bool terminal) : Terminal(terminal) {}
  void WriteOut(std::string_view text) override { Add(Kind::Out, text); }
  void WriteErr(std::string_view text) override { Add(Kind::Err, text); }
  bool IsTerminal() const override { return Terminal; }
  void ClearToEndOfLine() override { Add(Kind::Clear, ""); }
  void Commit(const std::string& name) { Add(Kind::Commit, name); }

  // Text recorded later that belongs here: what comes between BeginSlot and
  // EndSlot goes to the place of the last MarkSlot.
  void MarkSlot() {
    Slot = Pieces.size();
    Pieces.push_back({Kind::Slot, ""});
  }
  void BeginSlot() {
    Later = std::move(Pieces);
    Pieces.clear();
  }
  void EndSlot() {
    std::vector<Piece> filled = std::move(Pieces);
    Pieces = std::move(Later);
    Pieces.erase(Pieces.begin() + static_cast<std::ptrdiff_t>(Slot));
    Pieces.insert(Pieces.begin() + static_cast<std::ptrdiff_t>(Slot), std::make_move_iterator(filled.begin()),
                  std::make_move_iterator(filled.end()));
  }

  std::vector<Piece> Pieces;

 private:
  void Add(Kind what, std::string_view text) {
    if (what == Kind::Out && !Pieces.empty() && Pieces.back().What == Kind::Out)
      Pieces.back().Text += text;
    else
      Pieces.push_back({what, std::string(text)});
  }
  bool Terminal;
  size_t Slot = 0;
  std::vector<Piece> Later;
};

// Nobody presses keys on a worker.
class NoKeys : public Keyboard {
 public:
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};

// With a shared histogram, whether it starts anew is taken in the turn.
bool SameCarry(const BatchCarry& a, const BatchCarry& b, bool sharedHistogram) {
  return a.DepthReduction == b.DepthReduction && a.OutputBits == b.OutputBits &&
         (sharedHistogram || a.HistogramNew == b.HistogramNew);
}

struct TurnAbandoned {};

// The batch's histogram and what goes with it, passed from picture to
// picture in batch order: the main thread gives the turn to a picture once
// the one before it has been played back, so a picture after one that ends
// the batch is never counted.
class SharedHistogram {
 public:
  explicit SharedHistogram(RunState& main) : Main(main) { HistogramAllocate(Snapshot); }
  ~SharedHistogram() { HistogramRelease(Snapshot); }

  void Give(size_t index) {
    std::lock_guard<std::mutex> lock(Mutex);
    Turn = index;
    Changed.notify_all();
  }
  // Waiting pictures give up; a new round starts with Reopen.
  void Abandon() {
    std::lock_guard<std::mutex> lock(Mutex);
    Abandoned = true;
    Changed.notify_all();
  }
  void Reopen() {
    std::lock_guard<std::mutex> lock(Mutex);
    Abandoned = false;
    Turn = SIZE_MAX;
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
    Flags = FlagsOf(state);
  }
  // The histogram as it was when the turn was taken.
  void Restore(RunState& state) {
    HistogramCopy(state.Hist, Snapshot);
    SetFlags(state, Flags);
  }
  // Hands the histogram back to the main state.
  void Return(RunState& state) { Exchange(state); }

 private:
  struct HistogramFlags {
    bool SavePending, SaveFailed, Overflow, New;
  };
  static HistogramFlags FlagsOf(const RunState& state) {
    const BatchState& b = state.Batch;
    return {b.HistogramSavePending, b.HistogramSaveFailed, b.HistogramOverflow, b.Carry.HistogramNew};
  }
  static void SetFlags(RunState& state, const HistogramFlags& flags) {
    BatchState& b = state.Batch;
    b.HistogramSavePending = flags.SavePending;
    b.HistogramSaveFailed = flags.SaveFailed;
    b.HistogramOverflow = flags.Overflow;
    b.Carry.HistogramNew = flags.New;
  }
  void Exchange(RunState& state) {
    std::swap(state.Hist, Main.Hist);
    HistogramFlags mine = FlagsOf(state);
    SetFlags(state, FlagsOf(Main));
    SetFlags(Main, mine);
    std::swap(state.HistogramLock, Main.HistogramLock);
    std::swap(state.HistogramLockTaken, Main.HistogramLockTaken);
  }

  RunState& Main;
  Histogram Snapshot;
  HistogramFlags Flags{};
  std::mutex Mutex;
  std::condition_variable Changed;
  size_t Turn = SIZE_MAX;
  bool Abandoned = false;
};

// One picture's side of the turn.
class PictureTurn : public HistogramTurn {
 public:
  PictureTurn(SharedHistogram& shared, size_t index, RecordingSink& sink, bool mayWait)
      : Shared(shared), Index(index), Sink(sink), MayWait(mayWait) {}
  bool MayWaitUntilCounting() const override { return MayWait; }
  void MarkLoadText() override { Sink.MarkSlot(); }
  void Take(RunState& state) override {
    Shared.Take(Index, state);
    Held = &state;
    state.TurnHeld = true;
  }
  void BeginLoadText() override { Sink.BeginSlot(); }
  void EndLoadText() override { Sink.EndSlot(); }
  // Undoes what the picture did to the histogram.
  void Restore() {
    if (Held) Shared.Restore(*Held);
  }
  void Return() {
    if (!Held) return;
    Shared.Return(*Held);
    Held->TurnHeld = false;
    Held = nullptr;
  }

 private:
  SharedHistogram& Shared;
  size_t Index;
  RecordingSink& Sink;
  bool MayWait;
  RunState* Held = nullptr;
};

struct PictureResult {
  bool Done = false;
  BatchCarry StartCarry;
  BatchCarry EndCarry;
  std::vector<RecordingSink::Piece> Text;
  int16_t Skipped = 0;
  bool Ended = false;  // the picture ended the batch
  int Code = 0;
  bool OutOfMemory = false;
};

// Runs picture index of the batch as the one-worker loop would, given the
// carry. A picture that cannot be counted from its kept lines runs once
// more from the start, in its turn.
void ConvertOnWorker(const RunState& main, SharedHistogram* shared, const std::vector<std::string>& found,
                     size_t index, PictureResult& result) {
  for (int attempt = 0;; ++attempt) {
    RecordingSink sink(main.Environment.Sink.IsTerminal());
    NoKeys keys;
    RunEnvironment environment{sink, keys, main.Environment.Display, main.Environment.Clock,
                               main.Environment.AllowLineStore, main.Environment.Names};
    DeferCommitsOnThisThread([&sink](const std::string& name) { sink.Commit(name); });
    bool again = false;
    try {
      Console console(sink);
      auto state = std::make_unique<RunState>(environment, console);
      state->ParsedOptions = main.ParsedOptions;
      state->Msg.BannerShown = main.Msg.BannerShown;
      state->Timer = main.Timer;
      state->Batch.FilesFound = static_cast<int16_t>(index);
      state->Batch.MoreFiles = index + 1 < found.size();
      state->Batch.BatchStart = main.Batch.BatchStart;
      state->Batch.Carry = result.StartCarry;
      HistogramAllocate(state->Hist);
      InverseMapAllocate(state->InverseMap);
      std::optional<PictureTurn> turn;
      if (shared) {
        turn.emplace(*shared, index, sink, attempt == 0);
        state->Turn = &*turn;
      }
      {
        // The histogram goes back to the main state on every way out.
        auto giveBack = [&turn](void*) {
          if (turn) turn->Return();
        };
        std::unique_ptr<void, decltype(giveBack)> guard(&turn, giveBack);
        try {
          ConvertFoundFile(*state, found[index]);
        } catch (const ProgramExit& exit) {
          result.Ended = true;
          result.Code = exit.Code;
        } catch (const RunPictureAgainInTurn&) {
          turn->Restore();
          again = true;
        } catch (const TurnAbandoned&) {
          // A later round runs it, or nobody needs it.
        }
      }
      result.EndCarry = state->Batch.Carry;
      result.Skipped = state->Batch.FilesSkipped;
      state->LineStore.reset();
      state->CountedLines.reset();
      state->Writer.reset();
      state->Reader.reset();
      HistogramRelease(state->Hist);
    } catch (const std::bad_alloc&) {
      result.Ended = true;
      result.OutOfMemory = true;
    }
    DeferCommitsOnThisThread(nullptr);
    if (again && attempt == 0) {
      std::string output = NamesOfFoundFile(main, found[index]).Output;
      if (!output.empty()) DiscardOutputFile(output);
      result.Ended = false;
      result.Skipped = 0;
      continue;
    }
    result.Text = std::move(sink.Pieces);
    return;
  }
}

// One round of workers over the pictures from first on, all started from
// the same carry; they stop taking pictures at StopAt.
class WorkerRound {
 public:
  WorkerRound(const RunState& main, SharedHistogram* shared, const std::vector<std::string>& found, size_t first,
              const BatchCarry& carry, int workers)
      : Main(main), Shared(shared), Found(found), Results(found.size()), Next(first), StopAt(found.size()) {
    if (Shared) Shared->Reopen();
    for (size_t i = first; i < found.size(); ++i) Results[i].StartCarry = carry;
    for (int w = 0; w < workers; ++w) Threads.emplace_back([this] { Work(); });
  }
  ~WorkerRound() { Stop(0); }

  // Waits for picture index and gives it.
  PictureResult& Wait(size_t index) {
    std::unique_lock<std::mutex> lock(Mutex);
    Finished.wait(lock, [&] { return Results[index].Done; });
    return Results[index];
  }

  // No picture from index on is started; waits for the workers.
  void Stop(size_t index) {
    size_t current = StopAt.load();
    while (index < current && !StopAt.compare_exchange_weak(current, index)) {
    }
    // Pictures from index on never get the turn they may be waiting for.
    if (Shared) Shared->Abandon();
    for (std::thread& thread : Threads)
      if (thread.joinable()) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      size_t index = Next.fetch_add(1);
      if (index >= StopAt.load()) return;
      PictureResult result;
      result.StartCarry = Results[index].StartCarry;
      ConvertOnWorker(Main, Shared, Found, index, result);
      std::lock_guard<std::mutex> lock(Mutex);
      result.Done = true;
      Results[index] = std::move(result);
      Finished.notify_all();
      if (Results[index].Ended) {
        size_t current = StopAt.load();
        while (index + 1 < current && !StopAt.compare_exchange_weak(current, index + 1)) {
        }
      }
    }
  }

  const RunState& Main;
  SharedHistogram* Shared;
  const std::vector<std::string>& Found;
  std::vector<PictureResult> Results;
  std::atomic<size_t> Next;
  std::atomic<size_t> StopAt;
  std::mutex Mutex;
  std::condition_variable Finished;
  std::vector<std::thread> Threads;
};

// Whether any picture's output is another picture's input or output: then a
// picture sees what an earlier one wrote ("exists, skipped", its input), and
// only the one-worker order gives that.
bool NamesMeet(const RunState& state, const std::vector<std::string>& found) {
  const NameRules& rules = state.Environment.Names;
  std::set<std::string> inputs;
  std::set<std::string> outputs;
  for (const std::string& name : found) {
    PictureNames names = NamesOfFoundFile(state, name);
    inputs.insert(ShortPath83(FullPathName(names.Input), rules));
    if (names.Output.empty()) continue;
    if (!outputs.insert(ShortPath83(FullPathName(names.Output), rules)).second) return true;
  }
  for (const std::string& output : outputs)
    if (inputs.count(output)) return true;
  return false;
}

// Plays a finished picture back on the main console, renaming its output
// where the worker finished it.
void PlayBack(RunState& state, const PictureResult& result) {
  for (const RecordingSink::Piece& piece : result.Text) {
    switch (piece.What) {
      case RecordingSink::Kind::Out:
        state.Con.Write(piece.Text);
        break;
      case RecordingSink::Kind::Err:
        state.Environment.Sink.WriteErr(piece.Text);
        break;
      case RecordingSink::Kind::Clear:
        state.Con.ClearToEndOfLine();
        break;
      case RecordingSink::Kind::Slot:
        break;
      case RecordingSink::Kind::Commit:
        if (!CommitOutputFile(piece.Text)) state.Msg.ErrorExit(ExitOutputError, "Error writing " + ShownOutputName(state));
        break;
    }
  }
  if (result.OutOfMemory) throw std::bad_alloc();
  if (result.Ended) throw ProgramExit(result.Code);
}

}  // namespace

bool RunBatchInParallel(RunState& state, const std::vector<std::string>& found) {
  const Settings& options = state.Options;
  // A preview needs the one screen; a picture that reads one histogram
  // file and adds to another is left to one worker.
  if (options.Jobs <= 1 || found.size() < 2 || options.DisplayWanted) return false;
  if (!options.HistogramWriteFile.empty() && !options.HistogramReadFile.empty()) return false;
  if (NamesMeet(state, found)) return false;
  BatchState& batch = state.Batch;
  int workers = static_cast<int>(std::min<size_t>(options.Jobs, found.size()));
  std::optional<SharedHistogram> shared;
  if (!options.HistogramWriteFile.empty()) shared.emplace(state);
  SharedHistogram* sharedHistogram = shared ? &*shared : nullptr;

  size_t first = 0;
  while (first < found.size()) {
    const BatchCarry guess = batch.Carry;
    WorkerRound round(state, sharedHistogram, found, first, guess, workers);
    size_t index = first;
    for (; index < found.size(); ++index) {
      // A picture that began from a wrong guess gets no turn, and runs again.
      if (!SameCarry(guess, batch.Carry, shared.has_value())) break;
      if (shared) shared->Give(index);
      PictureResult& result = round.Wait(index);
      batch.FilesFound++;
      const PictureNames names = NamesOfFoundFile(state, found[index]);
      batch.InputFileName = names.Input;
      batch.InputFileWritten = names.InputWritten;
      batch.OutputFileName = names.Output;
      batch.OutputFileWritten = names.OutputWritten;
      try {
        PlayBack(state, result);
      } catch (...) {
        round.Stop(index + 1);
        throw;
      }
      batch.FilesSkipped += result.Skipped;
      const bool histogramNew = batch.Carry.HistogramNew;  // the turn's, when shared
      batch.Carry = result.EndCarry;
      if (shared) batch.Carry.HistogramNew = histogramNew;
    }
    round.Stop(index);
    // Whatever the thrown-away pictures wrote goes; they run again.
    for (size_t i = index; i < found.size(); ++i) {
      std::string output = NamesOfFoundFile(state, found[i]).Output;
      if (!output.empty()) DiscardOutputFile(output);
    }
    first = index;
  }
  batch.MoreFiles = false;
  return true;
}
