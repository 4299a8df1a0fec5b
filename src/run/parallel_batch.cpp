// The parallel batch: the pictures are converted on workers, each with a
// state of its own and its events recorded, and the main thread then
// renders their events and outcomes in batch order, committing their
// outputs and saving the histogram where one worker would have. What a
// picture leaves to the next one (the carry) is guessed for a whole round of
// workers; a picture that started from a wrong guess is thrown away and the
// batch goes on from it with the right one, so the result never depends on
// the guess. A histogram file the pictures add to is one histogram passed
// from picture to picture in batch order (SharedHistogram).
#include "run/parallel_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "cli/names.h"
#include "display/display.h"
#include "platform/files.h"
#include "platform/program_exit.h"
#include "run/event_record.h"
#include "run/histogram_lock.h"
#include "run/shared_histogram.h"

namespace {

// Nobody reads keys or writes to a console on a worker.
class NoKeys : public Keyboard {
 public:
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};

class NoText : public TextSink {
 public:
  void WriteOut(std::string_view) override {}
  void WriteErr(std::string_view) override {}
  bool IsTerminal() const override { return false; }
};

// With a shared histogram, whether it starts anew is taken in the turn.
// When each name gives its output's type, the carried output bits are read
// by no picture, so a guess that differs only there was as good as right.
bool SameCarry(const BatchCarry& a, const BatchCarry& b, bool sharedHistogram, bool typeFromNames) {
  return a.DepthReduction == b.DepthReduction && (typeFromNames || a.OutputBits == b.OutputBits) &&
         (sharedHistogram || a.HistogramNew == b.HistogramNew);
}

struct PictureResult {
  bool Done = false;
  BatchCarry StartCarry;
  BatchCarry EndCarry;
  std::optional<EventRecord> Record;
  PictureOutcome Outcome;
  bool Ended = false;  // the picture ended the batch
  bool OutOfMemory = false;
};

int ExitCodeOf(const PictureOutcome& outcome) {
  if (outcome.What == PictureOutcome::Kind::Refused) return outcome.Code;
  return outcome.What == PictureOutcome::Kind::Converted && outcome.Report.Outcome == ConversionOutcome::Failed
             ? ExitCodeOf(outcome.Report.Error)
             : ExitOk;
}

bool EndsBatch(const PictureOutcome& outcome) {
  return outcome.What == PictureOutcome::Kind::Refused ||
         (outcome.What == PictureOutcome::Kind::Converted && outcome.Report.Outcome == ConversionOutcome::Failed);
}

// Runs picture index of the batch as the one-worker loop would, given the
// carry. A picture that cannot be counted from its kept lines runs once
// more from the start, in its turn.
// workspace: the worker's tables and line buffers, kept from picture to
// picture as one worker keeps them (made when null).
void ConvertOnWorker(const RunState& main, SharedHistogram* shared, bool previewWorks,
                     const std::vector<std::string>& found, size_t index, PictureResult& result,
                     std::unique_ptr<ConversionWorkspace>& workspace) {
  for (int attempt = 0;; ++attempt) {
    result.Record.emplace(previewWorks);
    EventRecord& record = *result.Record;
    result.Outcome = PictureOutcome{};
    result.EndCarry = result.StartCarry;
    NoText sink;
    NoKeys keys;
    std::unique_ptr<PreviewDevice> display = MakeNullDisplay();
    RunEnvironment environment{sink, keys, *display, main.Environment.Clock, main.Environment.AllowLineStore,
                               main.Environment.Names};
    bool again = false;
    try {
      Console console(sink);
      auto state = std::make_unique<RunState>(environment, console);
      state->ParsedOptions = main.ParsedOptions;
      state->Conversion = main.Conversion;
      state->Timer = main.Timer;
      state->Batch.Carry = result.StartCarry;
      HistogramAllocate(state->Hist);
      state->Work = workspace ? std::move(workspace) : std::make_unique<ConversionWorkspace>();
      std::optional<PictureTurn> turn;
      if (shared) {
        turn.emplace(*shared, index, record, attempt == 0);
        state->Turn = &*turn;
      }
      {
        // The histogram goes back to the main state on every way out.
        RunState& picture = *state;
        auto giveBack = [&turn, &picture](void*) {
          if (turn) turn->Finish(picture);
        };
        std::unique_ptr<void, decltype(giveBack)> guard(&turn, giveBack);
        try {
          // The outputs are committed as the main thread renders the picture.
          result.Outcome = ConvertFoundFile(*state, found[index], record, main.Cancel, [&record](const std::string& name) {
            record.Commit(name);
            return true;
          });
          result.Ended = EndsBatch(result.Outcome);
          if (result.Outcome.What == PictureOutcome::Kind::Converted) result.EndCarry = result.Outcome.Report.Carry;
        } catch (const RunPictureAgainInTurn&) {
          turn->Undo();
          turn.reset();  // the second try takes the turn again
          again = true;
        } catch (const TurnAbandoned&) {
          // A later round runs it, or nobody needs it.
        }
      }
      HistogramRelease(state->Hist);
      workspace = std::move(state->Work);
    } catch (const std::bad_alloc&) {
      result.Ended = true;
      result.OutOfMemory = true;
    }
    if (again && attempt == 0) {
      std::string output = NamesOfFoundFile(main, found[index]).Output;
      if (!output.empty()) DiscardOutputFile(output);
      result.Ended = false;
      continue;
    }
    return;
  }
}

// One round of workers over the pictures from first on, all started from
// the same carry; they stop taking pictures at StopAt.
class WorkerRound {
 public:
  WorkerRound(const RunState& main, SharedHistogram* shared, bool previewWorks, const std::vector<std::string>& found,
              size_t first, size_t end, const BatchCarry& carry, int workers)
      : Main(main),
        Shared(shared),
        PreviewWorks(previewWorks),
        Found(found),
        Results(found.size()),
        Next(first),
        StopAt(end) {
    if (Shared) Shared->Open(first);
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
    std::unique_ptr<ConversionWorkspace> workspace;
    for (;;) {
      size_t index = Next.fetch_add(1);
      if (index >= StopAt.load()) return;
      PictureResult result;
      result.StartCarry = Results[index].StartCarry;
      ConvertOnWorker(Main, Shared, PreviewWorks, Found, index, result, workspace);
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
  bool PreviewWorks;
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

// Renders a finished picture on the main console: its events, the renames
// of its outputs and the saves of the histogram where the worker made them,
// then its outcome. saveFailed tells whether such a save failed.
void PlayBack(RunState& state, const PictureResult& result, SharedHistogram* shared, size_t index,
              bool& saveFailed) {
  ConsoleEvents console(state);
  console.PausedTime = &state.Batch.PausedTime;  // the wait for a key is no conversion time
  result.Record->Play(
      console,
      [&state](const std::string& name) {
        if (!CommitOutputFile(name)) state.Msg.ErrorExit(ExitOutputError, "Error writing " + ShownOutputName(state));
        NoteOutputWritten(state, name);
      },
      [&] {
        LockHistogramWriteFile(state);
        if (!SaveHistogramAs(state, shared->AfterPicture(index), state.Options.HistogramWriteFile,
                             state.Options.HistogramWriteFileWritten))
          saveFailed = true;
      });
  if (result.OutOfMemory) throw std::bad_alloc();
  RenderOutcome(state, result.Outcome);
}

}  // namespace

bool RunBatchInParallel(RunState& state, const std::vector<std::string>& found) {
  const Settings& options = state.Options;
  // A picture that reads one histogram file and adds to another is left to
  // one worker.
  if (options.Jobs <= 1 || found.size() < 2) return false;
  if (!options.HistogramWriteFile.empty() && !options.HistogramReadFile.empty()) return false;
  if (NamesMeet(state, found)) return false;
  BatchState& batch = state.Batch;
  int workers = static_cast<int>(std::min<size_t>(options.Jobs, found.size()));
  std::optional<SharedHistogram> shared;
  if (!options.HistogramWriteFile.empty()) {
    // Workers take no lock: one that adds to the file reads it first, so
    // the lock comes now; one that starts anew takes it at its first save.
    if (!batch.Carry.HistogramNew) LockHistogramWriteFile(state);
    shared.emplace(state);
  }
  SharedHistogram* sharedHistogram = shared ? &*shared : nullptr;
  const bool previewWorks = options.DisplayWanted && state.Environment.Display.IsVga();

  size_t first = 0;
  // A picture whose output failed while others were being written runs
  // again on its own: the disk the others filled may be what it lacked, and
  // one worker would have had that room.
  std::optional<size_t> alone;
  while (first < found.size()) {
    const BatchCarry guess = batch.Carry;
    const bool onItsOwn = alone == first;
    const size_t end = onItsOwn ? first + 1 : found.size();
    WorkerRound round(state, sharedHistogram, previewWorks, found, first, end, guess, onItsOwn ? 1 : workers);
    size_t index = first;
    bool saveFailed = false;
    for (; index < end; ++index) {
      // A picture that began from a wrong guess runs again.
      if (!SameCarry(guess, batch.Carry, shared.has_value(), options.OutputTypeFromExtension)) break;
      PictureResult& result = round.Wait(index);
      if (result.Ended && ExitCodeOf(result.Outcome) == ExitOutputError && !onItsOwn) {
        alone = index;
        break;
      }
      batch.FilesFound++;
      batch.MoreFiles = index + 1 < found.size();
      const PictureNames names = NamesOfFoundFile(state, found[index]);
      batch.InputFileName = names.Input;
      batch.InputFileWritten = names.InputWritten;
      batch.OutputFileName = names.Output;
      batch.OutputFileWritten = names.OutputWritten;
      try {
        PlayBack(state, result, sharedHistogram, index, saveFailed);
      } catch (...) {
        round.Stop(index + 1);
        if (shared) {
          shared->Rewind(index, saveFailed);
          shared->Settle();
        }
        throw;
      }
      batch.Carry = result.EndCarry;  // with a shared histogram, its flags come at Settle
      if (shared) shared->Forget(index);
      if (saveFailed) {
        ++index;  // the pictures after it counted on the save
        break;
      }
    }
    round.Stop(index);
    if (shared && index > first) shared->Rewind(index - 1, saveFailed);
    // Whatever the thrown-away pictures wrote goes; they run again.
    for (size_t i = index; i < found.size(); ++i) {
      std::string output = NamesOfFoundFile(state, found[i]).Output;
      if (!output.empty()) DiscardOutputFile(output);
    }
    first = index;
  }
  if (shared) shared->Settle();
  batch.MoreFiles = false;
  return true;
}
