// Start-up, the batch loop over the input files, and the exit handler.
#include <cstdio>
#include <new>

#include "cli/names.h"
#include "cli/options.h"
#include "formats/format_table.h"
#include "pipeline/linefetch.h"
#include "pipeline/transfer.h"
#include "platform/breaks.h"
#include "platform/files.h"
#include "platform/program_exit.h"
#include "reduce/histogram_file.h"
#include "run/histogram_lock.h"
#include "run/merge.h"
#include "run/parallel_batch.h"
#include "run/state.h"

namespace {

std::string CutTo(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

std::string CountText(int32_t count) { return NumberText(count) + (count == 1 ? " file" : " files"); }


// Opens the input and tells what it is; the picture is planned from that.
PictureFacts OpenInputPicture(RunState& state) {
  const Settings& options = state.Options;
  const std::string& name = state.Batch.InputFileName;
  PictureFacts facts;

  std::unique_ptr<PictureReader> reader =
      CreateReader(OpenInputFile(name, WantsBufferedInput(name)), name, options.Flip);
  if (!reader) state.Msg.ErrorExit(ExitOptionError, "File format not supported: " + ShownInputName(state));
  if (reader->Status == StatusCantOpen) state.Msg.ErrorExit(ExitInputError, "Can't open " + ShownInputName(state));
  if (reader->Status == StatusTooLarge) state.Msg.ErrorExit(ExitInputError, "Picture too large!");
  if (reader->Status != StatusOk) state.Msg.ErrorExit(ExitInputError, ShownInputName(state) + ": Bad format");

  if (!reader->Grey && reader->BitsPerPixel == 8) {
    facts.InputPaletted = true;
    reader->ReadPalette(state.InputPalette);
  }
  facts.BitsPerPixel = reader->BitsPerPixel;
  facts.InWidth = static_cast<uint16_t>(reader->MaxX + 1);
  facts.InHeight = static_cast<uint16_t>(reader->MaxY + 1);
  if (facts.InWidth == 0) {
    state.Msg.PrintMessage("File doesn't contain valid size information: Assuming 320x200");
    facts.InWidth = 320;
    facts.InHeight = 200;
    reader->SetSize(319, 199);
  }
  facts.TopMargin = reader->TopMargin;
  state.Reader = std::move(reader);
  return facts;
}

}  // namespace

PictureNames NamesOfFoundFile(const RunState& state, const std::string& foundName) {
  const Settings& options = state.Options;
  const NameRules& rules = state.Environment.Names;
  PictureNames names;
  names.Input = CutTo(WithBackslash(DirectoryOf(options.InputSpec)) + foundName, rules.PathLength);
  names.InputWritten = CutTo(WithBackslash(DirectoryOf(options.InputSpecWritten)) + foundName, rules.PathLength);
  if (!options.OutputSpec.empty()) {
    const std::string merged = MergeWildcards(foundName, NameOf(options.OutputSpec, rules), rules);
    names.Output = CutTo(WithBackslash(DirectoryOf(options.OutputSpec)) + merged, rules.PathLength);
    names.OutputWritten = CutTo(WithBackslash(DirectoryOf(options.OutputSpecWritten)) + merged, rules.PathLength);
  }
  return names;
}

void ConvertFoundFile(RunState& state, const std::string& foundName) {
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;
  const NameRules& rules = state.Environment.Names;

  PictureNames names = NamesOfFoundFile(state, foundName);
  batch.InputFileName = names.Input;
  batch.InputFileWritten = names.InputWritten;
  batch.OutputFileName = names.Output;
  batch.OutputFileWritten = names.OutputWritten;
  batch.FilesFound++;

  if (!batch.OutputFileName.empty() &&
      ShortPath83(FullPathName(batch.InputFileName), rules) == ShortPath83(FullPathName(batch.OutputFileName), rules))
    state.Msg.ErrorExit(ExitOptionError, "Input file and output file are identical!");
  if (!options.HistogramReadFile.empty() && !options.HistogramWriteFile.empty())
    state.Msg.ErrorExit(ExitOptionError, "Don't combine -hn or -hu with -hr!");
  if (!options.Overwrite && !batch.OutputFileName.empty() && FileExists(batch.OutputFileName)) {
    state.Msg.PrintMessage(ShownOutputName(state) + " exists, skipped.");
    batch.FilesSkipped++;
    return;
  }

  batch.PictureStart = state.Timer.ReadTicks();
  BuildTransferTables(state.Transfer, options.Contrast, options.Brightness, options.Gamma);

  PictureFacts facts = OpenInputPicture(state);
  facts.HasOutput = !batch.OutputFileName.empty();
  facts.OutputExtension = ExtensionOf(batch.OutputFileName, rules);
  state.Plan = PlanPicture(options, facts, batch.Carry);
  const PicturePlan& plan = state.Plan;
  batch.Carry.DepthReduction = plan.DepthReduction;
  if (plan.TakesPreditherRows) state.PreditherErrors = std::make_unique<ErrorRows>(plan.Geometry.OutWidth);

  if (plan.OutputTypeRefused) state.Msg.ErrorExit(ExitOptionError, "Output type not supported with this format");
  if (plan.TooLarge) state.Msg.ErrorExit(ExitInputError, "Picture too large!");

  ConvertPicture(state);
  state.Reader.reset();
  if (batch.HistogramOverflow) throw ProgramExit(ExitHistogramFull);
  if (plan.TakesPreditherRows) state.PreditherErrors.reset();
}

namespace {

int RunBatch(RunState& state, const std::vector<std::string>& args) {
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;

  ParseOptions(args, state.ParsedOptions, state.Msg, state.Environment.Names);
  // Workers would show previews at once: several of them mean no preview unless asked for.
  if (options.Jobs != 1 && !options.DisplayGiven) state.ParsedOptions.DisplayWanted = false;
  batch.Carry = StartingCarry(options);
  if (!options.MergeHistogramsFile.empty()) return MergeHistogramFiles(state);
  if (options.InputSpec.empty()) state.Msg.ShowUsage();
  state.Msg.ShowBanner();

  std::vector<std::string> found = SearchFiles(options.InputSpec);
  batch.BatchStart = state.Timer.ReadTicks();
  HistogramAllocate(state.Hist);
  InverseMapAllocate(state.InverseMap);
  if (found.empty())
    state.Msg.ErrorExit(ExitInputError, ShownName(options.InputSpec, options.InputSpecWritten) + " not found!");

  if (!RunBatchInParallel(state, found)) {
    for (size_t i = 0; i < found.size(); ++i) {
      batch.MoreFiles = i + 1 < found.size();
      ConvertFoundFile(state, found[i]);
    }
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
  if (batch.HistogramReadFailed) return ExitInputError;
  return batch.FilesSkipped != 0 ? ExitSkipped : ExitOk;
}

// Runs on every way out: gives the line store back, saves a pending
// histogram, and closes the preview.
int ExitHandler(RunState& state, int code, bool outOfMemory) {
  state.LineStore.reset();
  state.Writer.reset();
  state.Reader.reset();
  if (state.Environment.Display.InPreviewMode()) state.Environment.Display.LeavePreviewMode();
  try {
    if (state.Batch.HistogramSavePending) SaveHistogram(state);
  } catch (const ProgramExit&) {
    // A second break while saving: the save is abandoned, the code stays.
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  DiscardOutputFiles();  // whatever was not finished leaves no file behind
  if (outOfMemory) {
    state.Environment.Sink.WriteErr("Fatal error: Out of memory! (Huevat needs 400,000-540,000 Bytes)\n");
    return ExitOutOfMemory;
  }
  // Scripts must notice a series whose histogram could not be kept.
  if (state.Batch.HistogramSaveFailed && (code == ExitOk || code == ExitSkipped)) code = ExitOutputError;
  return code;
}

}  // namespace

std::string ShownInputName(const RunState& state) {
  return ShownName(state.Batch.InputFileName, state.Batch.InputFileWritten);
}

std::string ShownOutputName(const RunState& state) {
  return ShownName(state.Batch.OutputFileName, state.Batch.OutputFileWritten, true);
}

bool SaveHistogramAs(RunState& state, const Histogram& histogram, const std::string& name,
                     const std::string& written) {
  // The outcome completes the line begun here.
  if (!state.Msg.Quiet()) {
    if (state.Con.Column() != 0) state.Con.EndLine();  // a previewing pass's header
    state.Con.Write("Saving histogram...");
  }
  HistogramSaveResult result = SaveHistogramFile(histogram, name);
  switch (result) {
    case HistogramSaveResult::Saved:
      state.Msg.CompleteLine("Ok.");
      break;
    case HistogramSaveResult::CantCreate:
      state.Msg.CompleteLine("Can't create " + ShownName(name, written, true) + "!");
      break;
    case HistogramSaveResult::DiskError:
      state.Msg.CompleteLine("Disk error!");
      break;
  }
  return result == HistogramSaveResult::Saved;
}

void SaveHistogram(RunState& state) {
  const std::string& name = state.Options.HistogramWriteFile;
  if (name.empty()) {
    state.Batch.HistogramSavePending = false;
    return;
  }
  LockHistogramWriteFile(state);
  // A failed save keeps the histogram pending, so the series is not lost.
  bool saved = SaveHistogramAs(state, state.Hist, name, state.Options.HistogramWriteFileWritten);
  state.Batch.HistogramSavePending = !saved;
  state.Batch.HistogramSaveFailed = !saved;
}

RunState::RunState(RunEnvironment& environment, Console& console)
    : Environment(environment),
      Con(console),
      Msg(console, environment.Keys, ParsedOptions),
      Timer(environment.Clock),
      RgbLine(RgbLineBytesFor(1280)),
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
