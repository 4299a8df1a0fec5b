// The picture conversion driver: what a picture needs, its passes, its
// statistics.
#include <cstdio>
#include <new>

#include "cli/names.h"
#include "pipeline/linefetch.h"
#include "pipeline/transfer.h"
#include "reduce/histogram_file.h"
#include "reduce/histogram_merge.h"
#include "platform/program_exit.h"
#include "run/histogram_lock.h"
#include "run/state.h"

namespace {

// The write file is not read while a save is pending: the histogram in
// memory already holds more than the file.
bool LoadHistogram(RunState& state, const std::string& name, HistogramFileRole role) {
  if (name.empty()) return true;
  if (role == HistogramFileRole::Write && state.Batch.HistogramSavePending) return true;
  if (role == HistogramFileRole::Write) LockHistogramWriteFile(state);
  return LoadHistogramFile(state.Hist, name, role, state.Msg, state.Flags.HistogramLoaded);
}

void MakeLineStore(RunState& state) {
  const PictureGeometry& geometry = state.Geometry;
  uint32_t size = uint32_t{geometry.OutWidth} * 3 * geometry.OutHeight;
  state.LineStore.reset();
  if (!state.Environment.AllowLineStore) return;
  try {
    state.LineStore = MemoryStream::WithLimit(size);
  } catch (const std::bad_alloc&) {
    state.LineStore.reset();  // the second pass re-reads the input instead
  }
}

void CloseWriter(RunState& state) {
  if (!state.Writer) return;
  state.Writer->Finish();
  DataStream& stream = *state.Writer->Stream;
  stream.Flush();
  bool failed = stream.Status != StreamOk;
  state.Writer.reset();
  if (failed) state.Msg.ErrorExit(ExitOutputError, "Error writing " + state.Batch.OutputFileName);
}

void PrintStatistics(RunState& state, bool totalFull) {
  Console& con = state.Con;
  const PictureFlags& flags = state.Flags;
  // A previewing pass leaves its header line open; statistics start their own.
  if (con.Column() != 0) con.EndLine();
  if (flags.BuildHistogram) {
    con.Write("Histogram filled " + NumberText(totalFull ? 100 : HistogramFillPercent(state.Hist)) + "%");
    con.EndLine();
  }
  if (state.Batch.HistogramOverflow) return;
  if (flags.NeedsPalette && !flags.KeepInputPalette) {
    if (state.Geometry.ShowPreview) {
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
  Settings& options = state.Options;
  BatchState& batch = state.Batch;
  PictureGeometry& geometry = state.Geometry;
  PictureFlags& flags = state.Flags;

  if (batch.OutputFileName.empty() && !geometry.ShowPreview && options.HistogramWriteFile.empty()) {
    state.Msg.PrintMessage("Nothing to do (neither save nor display)!");
    batch.FilesSkipped++;
    return;
  }
  flags = PictureFlags{};
  flags.NeedsPalette = options.PalettedOutput || geometry.ShowPreview;
  flags.KeepInputPalette = flags.NeedsPalette && geometry.InputPaletted && options.ShrinkFactor == 1 &&
                           options.MaxColors == 256 && options.HistogramReadFile.empty();
  state.PaletteOffset = 0;
  if (state.Transfer.TransferActive && geometry.InputPaletted) ApplyTransferToPalette(state.Transfer, state.InputPalette);
  if (flags.KeepInputPalette) {
    state.OutputPalette = state.InputPalette;
    state.ColorCount = 256;
  }
  flags.BuildHistogram = (flags.NeedsPalette && !flags.KeepInputPalette) || !options.HistogramWriteFile.empty();
  flags.CountPicture = flags.BuildHistogram && options.HistogramReadFile.empty();

  bool readFailed = false;
  bool totalFull = false;
  if (flags.BuildHistogram) {
    flags.HistogramLoaded = false;
    if (!LoadHistogram(state, options.HistogramReadFile, HistogramFileRole::Read)) {
      readFailed = true;
    } else {
      if (options.HistogramNew)
        options.HistogramNew = false;  // only the first picture of a batch starts the file anew
      else
        LoadHistogram(state, options.HistogramWriteFile, HistogramFileRole::Write);
      if (!flags.HistogramLoaded && (!batch.HistogramSavePending || options.HistogramWriteFile.empty()))
        HistogramClear(state.Hist);
      // A picture that would take the total past 2^31 - 1 is not counted:
      // the histogram is full.
      if (flags.CountPicture)
        totalFull = !HistogramAddTotal(
            state.Hist, uint64_t{geometry.OutWidth} * static_cast<uint16_t>(geometry.OutHeight - geometry.TopLines));
    }
  }

  if (!readFailed) {
    flags.TwoPass = flags.CountPicture && flags.NeedsPalette;
    if (flags.TwoPass) MakeLineStore(state);
    batch.HistogramOverflow = totalFull || HistogramFull(state.Hist);
    int lastPass = flags.TwoPass ? 1 : 0;
    for (int pass = 0; pass <= lastPass && !batch.HistogramOverflow; ++pass) {
      flags.PassNumber = pass;
      flags.FirstPass = pass == 0;
      flags.LastPass = pass == lastPass;
      RunLinePass(state);
    }
  }
  CloseWriter(state);
  if (options.Quiet || readFailed) return;
  PrintStatistics(state, totalFull);
}
