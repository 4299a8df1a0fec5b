#pragma once
// The run's records: one owner, passed by reference to every stage.
#include <cstdint>
#include <memory>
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
#include "run/program.h"
#include "run/timer.h"

struct BatchState {
  std::string InputFileName;
  std::string OutputFileName;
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
};

struct PictureGeometry {
  uint16_t InWidth = 0;
  uint16_t InHeight = 0;
  uint16_t OutWidth = 0;
  uint16_t OutHeight = 0;
  uint16_t TopLines = 0;
  uint16_t TopMargin = 0;
  uint16_t ShrinkArea = 1;
  bool InputPaletted = false;
  bool ShowPreview = false;
};

struct PictureFlags {
  bool NeedsPalette = false;
  bool KeepInputPalette = false;
  bool BuildHistogram = false;
  bool CountPicture = false;
  bool TwoPass = false;
  bool HistogramLoaded = false;
  bool HistogramReadFailed = false;
  int PassNumber = 0;
  bool FirstPass = false;
  bool LastPass = false;
  uint16_t CurrentLine = 0;
};

struct RunState {
  RunState(RunEnvironment& environment, Console& console);

  RunEnvironment& Environment;
  Settings Options;
  Console& Con;
  Messages Msg;
  PrecisionTimer Timer;

  BatchState Batch;
  PictureGeometry Geometry;
  PictureFlags Flags;

  Histogram Hist;
  // The histogram kept aside while its planes serve as the inverse map and
  // its save is still owed.
  std::unique_ptr<Histogram> PendingCopy;
  PaletteBuilder Builder;
  NearestSearch Search;
  TransferTables Transfer;
  std::unique_ptr<ErrorRows> AssignErrors;
  std::unique_ptr<ErrorRows> PreditherErrors;
  uint8_t PreditherMask = 0xFC;

  Palette InputPalette{};
  Palette OutputPalette{};
  uint16_t ColorCount = 0;
  uint16_t PaletteOffset = 0;

  std::unique_ptr<PictureReader> Reader;
  std::unique_ptr<PictureWriter> Writer;
  std::unique_ptr<MemoryStream> LineStore;

  // Held from the write file's first load or save to the end of the run.
  std::unique_ptr<CompanionLock> HistogramLock;
  bool HistogramLockTaken = false;

  std::vector<uint8_t> RgbLine;
  std::vector<uint8_t> IndexLine;
  std::vector<uint8_t> WideLine;  // 32-bit output lines
};

// Saves to the write file; a failed save stays pending and is tried again.
void SaveHistogram(RunState& state);
void KeepPendingHistogram(RunState& state);
void RestorePendingHistogram(RunState& state);

// The picture conversion driver: decides the passes and runs them.
void ConvertPicture(RunState& state);
// One pass over the output lines of the current picture.
void RunLinePass(RunState& state);
