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
  enum class Kind { Out, Err, Clear, Commit };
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

  std::vector<Piece> Pieces;

 private:
  void Add(Kind what, std::string_view text) {
    if (what == Kind::Out && !Pieces.empty() && Pieces.back().What == Kind::Out)
      Pieces.back().Text += text;
    else
      Pieces.push_back({what, std::string(text)});
  }
  bool Terminal;
};

// Nobody presses keys on a worker.
class NoKeys : public Keyboard {
 public:
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};

bool SameCarry(const BatchCarry& a, const BatchCarry& b) {
  return a.DepthReduction == b.DepthReduction && a.OutputBits == b.OutputBits && a.HistogramNew == b.HistogramNew;
}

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

// Runs picture index of the batch as the one-worker loop would, given the carry.
void ConvertOnWorker(const RunState& main, const std::vector<std::string>& found, size_t index,
                     PictureResult& result) {
  RecordingSink sink(main.Environment.Sink.IsTerminal());
  NoKeys keys;
  RunEnvironment environment{sink, keys, main.Environment.Display, main.Environment.Clock,
                             main.Environment.AllowLineStore, main.Environment.Names};
  DeferCommitsOnThisThread([&sink](const std::string& name) { sink.Commit(name); });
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
    try {
      ConvertFoundFile(*state, found[index]);
    } catch (const ProgramExit& exit) {
      result.Ended = true;
      result.Code = exit.Code;
    }
    result.EndCarry = state->Batch.Carry;
    result.Skipped = state->Batch.FilesSkipped;
    state->LineStore.reset();
    state->Writer.reset();
    state->Reader.reset();
    HistogramRelease(state->Hist);
  } catch (const std::bad_alloc&) {
    result.Ended = true;
    result.OutOfMemory = true;
  }
  DeferCommitsOnThisThread(nullptr);
  result.Text = std::move(sink.Pieces);
}

// One round of workers over the pictures from first on, all started from
// the same carry; they stop taking pictures at StopAt.
class WorkerRound {
 public:
  WorkerRound(const RunState& main, const std::vector<std::string>& found, size_t first, const BatchCarry& carry,
              int workers)
      : Main(main), Found(found), Results(found.size()), Next(first), StopAt(found.size()) {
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
      ConvertOnWorker(Main, Found, index, result);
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
      case RecordingSink::Kind::Commit:
        if (!CommitOutputFile(piece.Text)) state.Msg.ErrorExit(ExitOutputError, "Error writing " + piece.Text);
        break;
    }
  }
  if (result.OutOfMemory) throw std::bad_alloc();
  if (result.Ended) throw ProgramExit(result.Code);
}

}  // namespace

bool RunBatchInParallel(RunState& state, const std::vector<std::string>& found) {
  const Settings& options = state.Options;
  // A histogram file that pictures add to is counted and saved in batch
  // order; a preview needs the one screen.
  if (options.Jobs <= 1 || found.size() < 2 || !options.HistogramWriteFile.empty() || options.DisplayWanted)
    return false;
  if (NamesMeet(state, found)) return false;
  BatchState& batch = state.Batch;
  int workers = static_cast<int>(std::min<size_t>(options.Jobs, found.size()));

  size_t first = 0;
  while (first < found.size()) {
    WorkerRound round(state, found, first, batch.Carry, workers);
    size_t index = first;
    for (; index < found.size(); ++index) {
      PictureResult& result = round.Wait(index);
      if (!SameCarry(result.StartCarry, batch.Carry)) break;  // began from a wrong guess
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
      batch.Carry = result.EndCarry;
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
