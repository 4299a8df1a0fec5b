// Start-up, the batch loop over the input files, and the exit handler.
#include <cstdio>
#include <new>

#include "cli/names.h"
#include "cli/options.h"
#include "pipeline/linefetch.h"
#include "pipeline/transfer.h"
#include "platform/breaks.h"
#include "platform/files.h"
#include "platform/program_exit.h"
#include "reduce/histogram_file.h"
#include "run/histogram_lock.h"
#include "run/merge.h"
#include "run/state.h"

namespace {

std::string CutTo(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

std::string CountText(int32_t count) { return NumberText(count) + (count == 1 ? " file" : " files"); }


void OpenInputPicture(RunState& state) {
  Settings& options = state.Options;
  PictureGeometry& geometry = state.Geometry;
  const std::string& name = state.Batch.InputFileName;
  geometry.InputPaletted = false;

  std::unique_ptr<PictureReader> reader;
  bool madeReader = true;
  if (FormatExtension(name) == "DIS") {
    reader = MakeDisReader(OpenInputFile(name, false));
  } else {
    reader = CreateReader(OpenInputFile(name, WantsBufferedInput(name)), name, options.Flip);
    madeReader = reader != nullptr;
  }
  if (!madeReader) state.Msg.ErrorExit(ExitOptionError, "File format not supported: " + name);
  if (!reader || reader->Status == StatusCantOpen) state.Msg.ErrorExit(ExitInputError, "Can't open " + name);
  if (reader->Status != StatusOk) state.Msg.ErrorExit(ExitInputError, name + ": Bad format");

  if (!reader->Grey && reader->BitsPerPixel == 8) {
    geometry.InputPaletted = true;
    reader->ReadPalette(state.InputPalette);
  }
  geometry.InWidth = static_cast<uint16_t>(reader->MaxX + 1);
  geometry.InHeight = static_cast<uint16_t>(reader->MaxY + 1);
  if (geometry.InWidth == 0) {
    state.Msg.PrintMessage("File doesn't contain valid size information: Assuming 320x200");
    geometry.InWidth = 320;
    geometry.InHeight = 200;
    reader->SetSize(319, 199);
  }
  geometry.TopMargin = reader->TopMargin;

  if (((geometry.InputPaletted && options.MaxColors == 256 && options.OutputBits != 16) ||
       reader->BitsPerPixel == 16) &&
      options.ShrinkFactor == 1)
    options.DepthReduction = DepthNone;
  if (options.DepthReduction != DepthNone) {
    if (!state.Batch.OutputFileName.empty() && options.OutputBits == 16) {
      state.PreditherMask = 0xF8;
      if (options.DepthReduction == DepthCutOff) options.DepthReduction = DepthNone;
    } else {
      state.PreditherMask = 0xFC;
    }
  }
  state.Reader = std::move(reader);
}

void ConvertFoundFile(RunState& state, const std::string& foundName) {
  Settings& options = state.Options;
  BatchState& batch = state.Batch;
  PictureGeometry& geometry = state.Geometry;
  const NameRules& rules = state.Environment.Names;

  batch.InputFileName = CutTo(WithBackslash(DirectoryOf(options.InputSpec)) + foundName, rules.PathLength);
  if (!options.OutputSpec.empty())
    batch.OutputFileName =
        CutTo(WithBackslash(DirectoryOf(options.OutputSpec)) +
                  MergeWildcards(foundName, NameOf(options.OutputSpec, rules), rules),
              rules.PathLength);
  else
    batch.OutputFileName.clear();
  batch.FilesFound++;

  if (options.OutputTypeFromExtension) {
    options.OutputBits = 24;
    std::string extension = ExtensionOf(batch.OutputFileName, rules);
    options.PalettedOutput = extension == "GIF" || extension == "PCX";
  }
  if (!batch.OutputFileName.empty() &&
      ShortPath83(FullPathName(batch.InputFileName), rules) == ShortPath83(FullPathName(batch.OutputFileName), rules))
    state.Msg.ErrorExit(ExitOptionError, "Input file and output file are identical!");
  if (!options.HistogramReadFile.empty() && !options.HistogramWriteFile.empty())
    state.Msg.ErrorExit(ExitOptionError, "Don't combine -hn or -hu with -hr!");
  if (!options.Overwrite && !batch.OutputFileName.empty() && FileExists(batch.OutputFileName)) {
    state.Msg.PrintMessage(batch.OutputFileName + " exists, skipped.");
    batch.FilesSkipped++;
    return;
  }

  batch.PictureStart = state.Timer.ReadTicks();
  BuildTransferTables(state.Transfer, options);
  bool tookPreditherRows = options.DepthReduction == DepthDither || options.AssignMethod != AssignNearest;
  if (tookPreditherRows) state.PreditherErrors = std::make_unique<ErrorRows>();

  OpenInputPicture(state);

  std::string outputExtension = ExtensionOf(batch.OutputFileName, rules);
  if ((!options.PalettedOutput && outputExtension == "GIF") ||
      (outputExtension == "DIS" && (options.OutputBits != 24 || options.PalettedOutput || options.GrayOutput)))
    state.Msg.ErrorExit(ExitOptionError, "Output type not supported with this format");

  geometry.OutWidth = static_cast<uint16_t>(geometry.InWidth / options.ShrinkFactor);
  geometry.OutHeight = static_cast<uint16_t>(geometry.InHeight / options.ShrinkFactor);
  // A margin beyond the picture would make blank lines the header does not count.
  geometry.TopLines =
      geometry.InHeight == 0
          ? 0
          : static_cast<uint16_t>(uint32_t{geometry.TopMargin} * geometry.OutHeight / geometry.InHeight);
  if (geometry.TopLines > geometry.OutHeight) geometry.TopLines = geometry.OutHeight;
  if (geometry.InWidth > 20480 || geometry.OutWidth > 1280) state.Msg.ErrorExit(ExitInputError, "Picture too large!");

  geometry.ShowPreview = options.DisplayWanted &&
                         (geometry.InputPaletted || options.PalettedOutput || batch.OutputFileName.empty()) &&
                         geometry.OutWidth <= 320 && geometry.OutHeight <= 200;
  geometry.ShrinkArea = static_cast<uint16_t>(options.ShrinkFactor * options.ShrinkFactor);

  ConvertPicture(state);
  state.Reader.reset();
  if (batch.HistogramOverflow) throw ProgramExit(ExitHistogramFull);
  if (tookPreditherRows) state.PreditherErrors.reset();
}

int RunBatch(RunState& state, const std::vector<std::string>& args) {
  Settings& options = state.Options;
  BatchState& batch = state.Batch;

  ClearReaderRegistry();
  RegisterStandardReaders(options.Flip);
  ParseOptions(args, options, state.Msg, state.Environment.Names);
  if (!options.MergeHistogramsFile.empty()) return MergeHistogramFiles(state);
  if (options.InputSpec.empty()) state.Msg.ShowUsage();
  state.Msg.ShowBanner();
  state.AssignErrors = std::make_unique<ErrorRows>();

  std::vector<std::string> found = SearchFiles(options.InputSpec);
  batch.BatchStart = state.Timer.ReadTicks();
  HistogramAllocate(state.Hist);
  if (found.empty()) state.Msg.ErrorExit(ExitInputError, options.InputSpec + " not found!");

  for (size_t i = 0; i < found.size(); ++i) {
    batch.MoreFiles = i + 1 < found.size();
    ConvertFoundFile(state, found[i]);
  }

  if (batch.HistogramSavePending) {
    SaveHistogram(state);
    batch.HistogramSavePending = false;  // the last chance was this one; a failure is in the exit code
  }
  HistogramRelease(state.Hist);
  batch.BatchEnd = state.Timer.ReadTicks();
  if (!options.Quiet && batch.FilesFound > 1) {
    std::string line = CountText(batch.FilesFound - batch.FilesSkipped) + " processed";
    if (batch.FilesSkipped != 0) line += ", " + CountText(batch.FilesSkipped) + " skipped";
    double seconds = (state.Timer.ElapsedMilliseconds(batch.BatchStart, batch.BatchEnd) - batch.PausedTime) / 1000;
    char time[64];
    std::snprintf(time, sizeof time, " in %.1f s", seconds);
    state.Con.Write(line + time);
    state.Con.EndLine();
  }
  return batch.FilesSkipped != 0 ? ExitSkipped : ExitOk;
}

// Runs on every way out: gives the line store back, saves a pending
// histogram, and closes the preview.
int ExitHandler(RunState& state, int code, bool outOfMemory) {
  state.LineStore.reset();
  state.Writer.reset();
  state.Reader.reset();
  RestorePendingHistogram(state);
  if (state.Environment.Display.InPreviewMode()) state.Environment.Display.LeavePreviewMode();
  try {
    if (state.Batch.HistogramSavePending) SaveHistogram(state);
  } catch (const ProgramExit&) {
    // A second break while saving: the save is abandoned, the code stays.
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    state.Environment.Sink.WriteErr("Fatal error: Out of memory! (Huevat needs 400,000-540,000 Bytes)\n");
    return ExitOutOfMemory;
  }
  // Scripts must notice a series whose histogram could not be kept.
  if (state.Batch.HistogramSaveFailed && (code == ExitOk || code == ExitSkipped)) code = ExitOutputError;
  return code;
}

}  // namespace

void SaveHistogram(RunState& state) {
  if (state.Options.HistogramWriteFile.empty()) {
    state.Batch.HistogramSavePending = false;
    return;
  }
  LockHistogramWriteFile(state);
  // A failed save keeps the histogram pending, so the series is not lost.
  bool saved = SaveHistogramFile(state.Hist, state.Options.HistogramWriteFile, state.Msg);
  state.Batch.HistogramSavePending = !saved;
  state.Batch.HistogramSaveFailed = !saved;
}

RunState::RunState(RunEnvironment& environment, Console& console)
    : Environment(environment),
      Con(console),
      Msg(console, environment.Keys, Options),
      Timer(environment.Clock),
      RgbLine(RgbLineBytes),
      IndexLine(1280) {}

int RunProgram(const std::vector<std::string>& args, RunEnvironment& environment) {
  Console console(environment.Sink);
  std::unique_ptr<RunState> state;
  try {
    state = std::make_unique<RunState>(environment, console);
  } catch (const std::bad_alloc&) {
    environment.Sink.WriteErr("Fatal error: Out of memory! (Huevat needs 400,000-540,000 Bytes)\n");
    return ExitOutOfMemory;
  }
  state->Timer.Calibrate();
  int code = ExitOk;
  bool outOfMemory = false;
  try {
    code = RunBatch(*state, args);
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  return ExitHandler(*state, code, outOfMemory);
}
