// The picture conversion driver: what a picture needs, its passes, its
// statistics.
#include <cstdio>
#include <new>

#include "cli/names.h"
#include "pipeline/linefetch.h"
#include "pipeline/transfer.h"
#include "reduce/histogram_file.h"
#include "reduce/histogram_merge.h"
#include "platform/files.h"
#include "platform/program_exit.h"
#include "run/histogram_lock.h"
#include "run/line_store.h"
#include "run/linepass.h"
#include "run/state.h"

namespace {

enum class HistogramFileRole { Read, Write };

// The write file is not read while a save is pending: the histogram in
// memory already holds more than the file. Otherwise it is read again before
// the picture, even though memory still holds the same counts, so that the
// console shows "Reading histogram..." (or "New histogram" and a cleared
// histogram when the file has gone) as a series always has. False when a
// named file could not be read; loaded tells whether the histogram was filled.
bool LoadHistogram(RunState& state, const std::string& name, const std::string& written, HistogramFileRole role,
                   bool& loaded) {
  if (name.empty()) return true;
  if (role == HistogramFileRole::Write && state.Batch.HistogramSavePending) return true;
  if (role == HistogramFileRole::Write && state.Batch.HistogramFileHoldsMemory) {
    // A worker's save waits for its playback; the file will hold what memory holds.
    state.Msg.PrintMessage("Reading histogram...");
    loaded = true;
    return true;
  }
  if (role == HistogramFileRole::Write) LockHistogramWriteFile(state);
  Messages& msg = state.Msg;
  HistogramLoadResult result = LoadHistogramFile(state.Hist, name);
  if (result == HistogramLoadResult::Missing) {
    msg.PrintMessage(role == HistogramFileRole::Write ? "New histogram" : ShownName(name, written) + " not found!");
    return false;
  }
  msg.PrintMessage("Reading histogram...");
  if (result == HistogramLoadResult::LaterVersion)
    msg.PrintMessage("Need later version of Huevat to read this histogram!");
  else if (result == HistogramLoadResult::Corrupt)
    msg.PrintMessage("Histogram file corrupt!");
  if (result != HistogramLoadResult::Loaded) return false;
  loaded = true;
  return true;
}

// Beyond this the second pass re-reads the input rather than hold the picture.
constexpr uint64_t LineStoreLimit = uint64_t{1} << 30;

void MakeLineStore(RunState& state) {
  const PictureGeometry& geometry = state.Plan.Geometry;
  uint64_t size = uint64_t{geometry.OutWidth} * 3 * geometry.OutHeight;
  state.LineStore.reset();
  if (!state.Environment.AllowLineStore || size > LineStoreLimit) return;
  // A reader that holds the whole picture gives it again at no cost: two
  // copies would double the picture's memory.
  if (state.Reader && state.Reader->KeepsWholePicture()) return;
  try {
    state.LineStore = std::make_unique<LineStore>(static_cast<uint32_t>(size));
  } catch (const std::bad_alloc&) {
    state.LineStore.reset();  // the second pass re-reads the input instead
  }
}

// Lines counted while waiting for the turn are kept under the line
// store's bound; a larger picture waits for its turn before it starts.
bool KeepCountedLines(RunState& state) {
  const PictureGeometry& geometry = state.Plan.Geometry;
  const uint64_t size = uint64_t{geometry.OutWidth} * 3 * (geometry.OutHeight - geometry.TopLines);
  if (!state.Environment.AllowLineStore || size > LineStoreLimit) return false;
  if (state.Reader && state.Reader->KeepsWholePicture()) return false;
  try {
    state.CountedLines = std::make_unique<LineStore>(static_cast<uint32_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The write file's histogram for the picture: started anew, read again,
// kept while a save is pending, or cleared; loaded tells whether a file
// already filled it. True when counting the picture would take the total
// past 2^31 - 1: the histogram is then full and the picture is not counted.
bool StartWriteHistogram(RunState& state, bool startsNew, bool countsPicture, bool loaded) {
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;
  const PictureGeometry& geometry = state.Plan.Geometry;
  if (startsNew)
    batch.Carry.HistogramNew = false;
  else
    LoadHistogram(state, options.HistogramWriteFile, options.HistogramWriteFileWritten, HistogramFileRole::Write,
                  loaded);
  if (!loaded && (!batch.HistogramSavePending || options.HistogramWriteFile.empty())) HistogramClear(state.Hist);
  return countsPicture &&
         !HistogramAddTotal(state.Hist,
                            uint64_t{geometry.OutWidth} * static_cast<uint16_t>(geometry.OutHeight - geometry.TopLines));
}

// Loads or starts the write file's histogram and counts the kept lines
// into it, in the picture's turn, as the first pass would have. Anything
// one worker would have seen in the middle of that pass runs the picture
// again instead.
void CountInTurn(RunState& state) {
  BatchState& batch = state.Batch;
  const PictureGeometry& geometry = state.Plan.Geometry;
  state.Turn->Take(state);
  state.Turn->BeginLoadText();
  bool totalFull = false;
  try {
    totalFull = StartWriteHistogram(state, batch.Carry.HistogramNew, true, false);
  } catch (const ProgramExit&) {
    state.Turn->EndLoadText();
    throw RunPictureAgainInTurn{};
  }
  state.Turn->EndLoadText();
  if (totalFull || HistogramFull(state.Hist)) throw RunPictureAgainInTurn{};
  DataStream& lines = *state.CountedLines;
  lines.Seek(0);
  const uint32_t lineBytes = uint32_t{geometry.OutWidth} * 3;
  for (uint32_t y = geometry.TopLines; y < geometry.OutHeight; ++y) {
    lines.Read(state.RgbLine.data(), lineBytes);
    HistogramAddLine(state.Hist, state.RgbLine.data(), geometry.OutWidth);
    if (HistogramFull(state.Hist)) throw RunPictureAgainInTurn{};
  }
  state.CountedLines.reset();
  batch.HistogramSavePending = true;  // as the first pass leaves it
  if (!state.Plan.TwoPass) state.Turn->Release(state);
}

// The line buffers and the assignment's error rows follow the picture's
// width; they only grow, so a batch of equal pictures takes them once.
void SizeLineBuffers(RunState& state) {
  const uint32_t width = state.Plan.Geometry.OutWidth;
  if (state.RgbLine.size() < RgbLineBytesFor(width)) state.RgbLine.resize(RgbLineBytesFor(width));
  // One byte more: a writer of even-length lines (PCX) reads a pad byte past an odd width.
  if (state.IndexLine.size() < width + 1) state.IndexLine.resize(width + 1);
  if (!state.AssignErrors || state.AssignErrors->Width() < width)
    state.AssignErrors = std::make_unique<ErrorRows>(width);
}

void CloseWriter(RunState& state) {
  if (!state.Writer) return;
  state.Writer->Finish();
  DataStream& stream = *state.Writer->Stream;
  stream.Flush();
  bool failed = stream.Status != StreamOk;
  state.Writer.reset();
  if (failed) state.Msg.ErrorExit(ExitOutputError, "Error writing " + ShownOutputName(state));
  // A picture cut short by a full histogram leaves no file; the exit handler removes it.
  if (!state.Batch.HistogramOverflow && !CommitOutputFile(state.Batch.OutputFileName))
    state.Msg.ErrorExit(ExitOutputError, "Error writing " + ShownOutputName(state));
}

void PrintStatistics(RunState& state, bool totalFull) {
  Console& con = state.Con;
  const PicturePlan& plan = state.Plan;
  // A previewing pass leaves its header line open; statistics start their own.
  if (con.Column() != 0) con.EndLine();
  if (plan.BuildHistogram) {
    con.Write("Histogram filled " + NumberText(totalFull ? 100 : HistogramFillPercent(state.Hist)) + "%");
    con.EndLine();
  }
  if (state.Batch.HistogramOverflow) return;
  if (plan.NeedsPalette && !plan.KeepInputPalette) {
    if (plan.Geometry.ShowPreview) {
      con.Write("Number of colors: " + NumberText(state.ColorCount));
      con.EndLine();
    }
    GreatestBoxResult box = GreatestBox(state.Builder);
    std::string line = "Greatest color volume (opt.=1): ";
    for (int c = 0; c < 3; ++c) {
      if (c) line += "*";
      line += NumberText(box.High[c] - box.Low[c]);
    }
    line += " = " + NumberText(static_cast<int32_t>(box.Volume));
    con.Write(line);
    con.EndLine();
  }
  if (state.Batch.FilesFound == 1 && !state.Batch.MoreFiles) {
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed time: %.3f s",
                  state.Timer.ElapsedMilliseconds(state.Batch.PictureStart, state.Batch.PictureEnd) / 1000);
    con.Write(text);
    con.EndLine();
  }
  con.EndLine();
}

}  // namespace

void ConvertPicture(RunState& state) {
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;
  const PicturePlan& plan = state.Plan;
  const PictureGeometry& geometry = plan.Geometry;
  PictureFlags& flags = state.Flags;

  if (batch.OutputFileName.empty() && !geometry.ShowPreview && options.HistogramWriteFile.empty()) {
    state.Msg.PrintMessage("Nothing to do (neither save nor display)!");
    batch.FilesSkipped++;
    return;
  }
  flags = PictureFlags{};
  SizeLineBuffers(state);
  state.PaletteOffset = 0;
  if (state.Transfer.TransferActive && geometry.InputPaletted) ApplyTransferToPalette(state.Transfer, state.InputPalette);
  if (plan.KeepInputPalette) {
    state.OutputPalette = state.InputPalette;
    state.ColorCount = 256;
  }

  // A worker sharing the histogram counts in its turn: after the first
  // pass when it can keep the lines, else from the start.
  bool countLater = false;
  if (state.Turn && !state.TurnHeld) {
    countLater = state.Turn->MayWaitUntilCounting() && plan.CountPicture && KeepCountedLines(state);
    if (!countLater) {
      state.Turn->Take(state);
      state.Plan.StartsNewHistogram = plan.BuildHistogram && batch.Carry.HistogramNew;
    }
  }

  bool readFailed = false;
  bool totalFull = false;
  if (countLater) {
    state.Turn->MarkLoadText();
  } else if (plan.BuildHistogram) {
    bool loaded = false;
    if (!LoadHistogram(state, options.HistogramReadFile, options.HistogramReadFileWritten, HistogramFileRole::Read, loaded)) {
      // No output was made: the picture counts as skipped, and the run's
      // exit code tells of the input problem.
      readFailed = true;
      batch.FilesSkipped++;
      batch.HistogramReadFailed = true;
    } else {
      totalFull = StartWriteHistogram(state, plan.StartsNewHistogram, plan.CountPicture, loaded);
    }
  }

  if (!readFailed) {
    if (plan.TwoPass) MakeLineStore(state);
    batch.HistogramOverflow = totalFull || HistogramFull(state.Hist);
    int lastPass = plan.TwoPass ? 1 : 0;
    for (int pass = 0; pass <= lastPass && !batch.HistogramOverflow; ++pass) {
      flags.PassNumber = pass;
      flags.FirstPass = pass == 0;
      flags.LastPass = pass == lastPass;
      RunLinePass(state);
      if (countLater && pass == 0) CountInTurn(state);
    }
  }
  CloseWriter(state);
  if (options.Quiet || readFailed) return;
  PrintStatistics(state, totalFull);
}
