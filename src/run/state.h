#pragma once
// The run's records: one owner, passed by reference to every stage.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/settings.h"
#include "display/display.h"
#include "formats/palette.h"
#include "formats/picture.h"
#include "pipeline/transfer.h"
#include "platform/console.h"
#include "platform/file_lock.h"
#include "platform/stream.h"
#include "reduce/histogram.h"
#include "reduce/kernels.h"
#include "reduce/palette.h"
#include "reduce/search.h"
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
  bool PictureFailed = false;  // --keep-going skipped a picture it could not read
  std::string StandardInputName;  // the copy of standard input, when read
  // Every regular file this run wrote a picture to (full names): a later
  // picture of the run never replaces one.
  std::set<std::string> WrittenOutputs;
  BatchCarry Carry;  // what the pictures so far leave to the next one
};

// The state of the pass that runs; what the picture needs is in its plan.
struct PictureFlags {
  int PassNumber = 0;
  bool FirstPass = false;
  bool LastPass = false;
  uint16_t CurrentLine = 0;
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

// Thrown on a worker whose picture cannot be counted from its kept lines
// as one worker would count it (the histogram fills up, the load ends the
// run): the picture runs again in its turn, as one worker runs it.
struct RunPictureAgainInTurn {};

struct RunState {
  RunState(RunEnvironment& environment, Console& console);

  RunEnvironment& Environment;
  // Written by the option parser alone; every stage after it reads Options.
  Settings ParsedOptions;
  const Settings& Options = ParsedOptions;
  Console& Con;
  Messages Msg;
  PrecisionTimer Timer;

  BatchState Batch;
  PicturePlan Plan;
  PictureFlags Flags;

  Histogram Hist;
  PaletteBuilder Builder;
  NearestSearch Search;
  InverseMapPlanes InverseMap;
  TransferTables Transfer;
  std::unique_ptr<ErrorRows> AssignErrors;
  std::unique_ptr<ErrorRows> PreditherErrors;

  Palette InputPalette{};
  Palette OutputPalette{};
  uint16_t ColorCount = 0;
  uint16_t PaletteOffset = 0;

  std::unique_ptr<PictureReader> Reader;
  std::unique_ptr<PictureWriter> Writer;
  std::unique_ptr<DataStream> LineStore;

  HistogramTurn* Turn = nullptr;  // set on a worker that shares the histogram
  bool TurnHeld = false;
  std::unique_ptr<DataStream> CountedLines;  // the first pass's lines, until the turn

  // Held from the write file's first load or save to the end of the run.
  std::unique_ptr<CompanionLock> HistogramLock;
  bool HistogramLockTaken = false;

  // The processed line: three bytes a pixel in the order blue, green, red,
  // as TGA and BMP files hold them.
  std::vector<uint8_t> RgbLine;
  std::vector<uint8_t> IndexLine;
  std::vector<uint8_t> WideLine;  // 32-bit output lines
};

// The current input and output names as messages show them.
std::string ShownInputName(const RunState& state);
std::string ShownOutputName(const RunState& state);

// Remembers that a picture of the run was written to this output.
void NoteOutputWritten(RunState& state, const std::string& outputName);

// Saves to the write file; a failed save stays pending and is tried again.
void SaveHistogram(RunState& state);
// Saves any histogram under a name with the save's console lines; true when saved.
bool SaveHistogramAs(RunState& state, const Histogram& histogram, const std::string& name,
                     const std::string& written);

// The picture conversion driver: decides the passes and runs them.
void ConvertPicture(RunState& state);
