#pragma once
// The command line's run: its records, one owner, passed by reference to
// every stage above the conversion.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/settings.h"
#include "display/display.h"
#include "platform/breaks.h"
#include "platform/console.h"
#include "platform/file_lock.h"
#include "reduce/histogram.h"
#include "run/conversion_state.h"
#include "run/plan.h"
#include "run/program.h"
#include "run/timer.h"

struct BatchState {
  std::string InputFileName;
  std::string OutputFileName;
  // The same names built from the options as written, for messages.
  std::string InputFileWritten;
  std::string OutputFileWritten;
  int16_t FilesFound = 0;
  int16_t FilesSkipped = 0;
  bool MoreFiles = false;  // the directory search has a further file
  uint32_t BatchStart = 0;
  uint32_t BatchEnd = 0;
  uint32_t PictureStart = 0;
  uint32_t PictureEnd = 0;
  double PausedTime = 0;
  bool HistogramSavePending = false;
  bool HistogramSaveFailed = false;  // the last save attempt failed
  bool HistogramOverflow = false;
  bool HistogramReadFailed = false;  // a picture could not read its -hr file
  bool HistogramFileHoldsMemory = false;  // a worker's save is still to be made
  BatchCarry Carry;  // what the pictures so far leave to the next one
};

struct RunState;

// A worker of a parallel batch that adds to a histogram file counts its
// picture into the batch's one histogram in batch order, in its turn. It
// keeps the counted lines of its first pass aside and takes the turn after
// that pass; the lines a load of the file prints go where one worker would
// have printed them, before the picture's own.
class HistogramTurn {
 public:
  virtual ~HistogramTurn() = default;
  virtual bool MayWaitUntilCounting() const = 0;
  virtual void MarkLoadText() = 0;
  // Waits for the turn; the state then holds the batch's histogram and the
  // flags that go with it, to the end of the picture.
  virtual void Take(RunState& state) = 0;
  virtual void BeginLoadText() = 0;
  virtual void EndLoadText() = 0;
  // The save of the first pass's counts, left to the picture's playback.
  virtual void DeferSave(RunState& state) = 0;
  // The histogram is done with: the next picture may take it.
  virtual void Release(RunState& state) = 0;
};

struct RunState {
  RunState(RunEnvironment& environment, Console& console);

  RunEnvironment& Environment;
  // Written by the option parser alone; every stage after it reads Options.
  Settings ParsedOptions;
  const Settings& Options = ParsedOptions;
  // What each picture's conversion is asked, made from Options once they are parsed.
  ConversionSettings Conversion;
  Console& Con;
  Messages Msg;
  PrecisionTimer Timer;

  BatchState Batch;
  // Asks the pictures' conversions to stop: a break does.
  CancelRequest Cancel{&ProcessBreak()};

  // The series' counts: the write file's (-hn, -ha) or the read file's (-hr)
  // histogram, or each picture's own.
  Histogram Hist;
  std::unique_ptr<ConversionWorkspace> Work;

  HistogramTurn* Turn = nullptr;  // set on a worker that shares the histogram
  bool TurnHeld = false;

  // Held from the write file's first load or save to the end of the run.
  std::unique_ptr<CompanionLock> HistogramLock;
  bool HistogramLockTaken = false;
};

// The current input and output names as messages show them.
std::string ShownInputName(const RunState& state);
std::string ShownOutputName(const RunState& state);

// Saves to the write file; a failed save stays pending and is tried again.
void SaveHistogram(RunState& state);
// Saves any histogram under a name with the save's console lines; true when saved.
bool SaveHistogramAs(RunState& state, const Histogram& histogram, const std::string& name,
                     const std::string& written);


// The run's histogram files as the series of its conversions: the counts
// are the run's one histogram, loads and saves are those of -hr, -hn and
// -ha, and what a load tells goes to the picture's events.
class FileSeries : public HistogramSeries {
 public:
  FileSeries(RunState& state, ConversionEvents& events) : State(state), Events(events) {}
  Histogram& Counts() override { return State.Hist; }
  bool Load(HistogramUse use, bool startsNew, bool& loaded) override;
  bool HoldsUnkeptCounts() const override;
  void Counted() override { State.Batch.HistogramSavePending = true; }
  void BeforePalette() override;
  bool Shared() const override { return State.Turn != nullptr; }
  bool TurnHeld() const override { return State.TurnHeld; }
  bool MayCountLater() const override { return State.Turn->MayWaitUntilCounting(); }
  void TakeTurn(BatchCarry& carry) override;
  void ReleaseTurn(const BatchCarry& carry) override;
  void MarkLoadText() override { State.Turn->MarkLoadText(); }
  void BeginLoadText() override { State.Turn->BeginLoadText(); }
  void EndLoadText() override { State.Turn->EndLoadText(); }

 private:
  RunState& State;
  ConversionEvents& Events;
};

// What became of one picture of the batch; the main thread renders it in
// batch order (RenderOutcome).
struct PictureOutcome {
  enum class Kind : uint8_t { Converted, Exists, Refused };
  Kind What = Kind::Converted;
  int Code = 0;      // Refused: the exit code
  std::string Text;  // Exists: the skip message; Refused: the error
  ConversionReport Report;
};

// The console text of a picture's events: the renderer of the command line.
class ConsoleEvents : public ConversionEvents {
 public:
  explicit ConsoleEvents(RunState& state) : State(state) {}
  void Text(ConversionText kind, std::string_view text) override;
  bool Progress(const LineProgress& progress) override;
  void PassEnded(const LineProgress& progress) override;
  void PaletteStep(PaletteEvent event, int steps, int colors) override;
  bool EnterPreview() override;
  void PreviewPalette(const Palette& palette) override;
  void PreviewLine(const uint8_t* indexes, uint16_t count, uint16_t y) override;
  void WaitAfterPreview() override;
  void LeavePreview() override;

  // Where the wait after a preview is added up when the conversion's report
  // cannot tell it (a picture played back after a worker converted it).
  double* PausedTime = nullptr;

 private:
  RunState& State;
};

// Prints what a picture's outcome adds to the console after its events
// (statistics, a skip, an error) and keeps the batch's counts; a picture
// that ends the run throws ProgramExit (or std::bad_alloc) as it did.
void RenderOutcome(RunState& state, const PictureOutcome& outcome);
// The exit code of a failed conversion.
int ExitCodeOf(ConversionError error);
