// One pass over the output lines of a picture: count, assign, write, show.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/names.h"
#include "pipeline/linefetch.h"
#include "platform/breaks.h"
#include "platform/files.h"
#include "reduce/assign.h"
#include "reduce/search.h"
#include "platform/program_exit.h"
#include "run/state.h"

namespace {

std::string LineCounter(uint32_t line) {
  char text[32];
  std::snprintf(text, sizeof text, "%4u Lines\r", line);
  return text;
}

void MakeWriter(RunState& state) {
  Settings& options = state.Options;
  const std::string& name = state.Batch.OutputFileName;
  if (options.PalettedOutput || options.GrayOutput) options.OutputBits = 8;
  CreatedWriter made = CreateWriter(name, state.Geometry.OutWidth, state.Geometry.OutHeight, options.OutputBits,
                                    options.GrayOutput, [](const std::string& file) { return CreateOutputFile(file); });
  if (made.Result == WriterResult::NoWriter)
    state.Msg.ErrorExit(ExitOptionError, "File format not supported: " + name);
  if (made.Result != WriterResult::Made || !made.Writer || made.Writer->Stream->Status != StreamOk) {
    made.Writer.reset();
    state.Msg.ErrorExit(ExitOutputError, "Can't create " + name);
  }
  state.Writer = std::move(made.Writer);
  if (options.GrayOutput && !options.PalettedOutput && FormatExtension(name) == "PCX") {
    // A grey PCX needs a grey ramp as its palette, or it shows black.
    Palette ramp;
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>((i / 3) >> 2);
    state.Writer->WritePalette(ramp);
  }
}

// White entries before the palette when the output starts at a later entry.
void MovePaletteUp(Palette& palette, uint16_t colorCount, uint16_t offset) {
  std::memmove(palette.data() + 3 * offset, palette.data(), 3 * size_t{colorCount});
  std::fill(palette.begin(), palette.begin() + 3 * offset, uint8_t{63});
}

void MovePaletteDown(Palette& palette, uint16_t colorCount, uint16_t offset) {
  std::memmove(palette.data(), palette.data() + 3 * offset, 3 * size_t{colorCount});
  std::fill(palette.begin() + 3 * colorCount, palette.begin() + 3 * (colorCount + offset), uint8_t{63});
}

void StartPreview(RunState& state) {
  PictureGeometry& geometry = state.Geometry;
  if (!geometry.ShowPreview || !state.Flags.LastPass) return;
  if (geometry.OutWidth > 320 || geometry.OutHeight > 200) {
    geometry.ShowPreview = false;
    return;
  }
  if (!state.Environment.Display.EnterPreviewMode()) {
    state.Msg.PrintMessageOnOwnLine("VGA not detected!");
    geometry.ShowPreview = false;
  }
}

void WriteLine(RunState& state) {
  const Settings& options = state.Options;
  uint16_t width = state.Geometry.OutWidth;
  PictureWriter& writer = *state.Writer;
  if (options.PalettedOutput) {
    writer.WriteLine(state.IndexLine.data());
  } else if (options.GrayOutput) {
    MakeGray(state.RgbLine.data(), width);
    writer.WriteLine(state.RgbLine.data());
  } else if (options.OutputBits == 32) {
    state.WideLine.resize(4 * size_t{width} + 4);
    ExpandTo32(state.RgbLine.data(), state.WideLine.data(), width);
    writer.WriteLine(state.WideLine.data());
  } else if (options.OutputBits == 16) {
    PackHiColor(state.RgbLine.data(), width);
    writer.WriteLine(state.RgbLine.data());
  } else {
    writer.WriteLine(state.RgbLine.data());
  }
}

}  // namespace

void KeepPendingHistogram(RunState& state) {
  auto copy = std::make_unique<Histogram>();
  HistogramAllocate(*copy);
  for (int red = 0; red < HistogramPlanes; ++red)
    std::memcpy(copy->Planes[red], state.Hist.Planes[red], PlaneCells);
  copy->Overflow = state.Hist.Overflow;
  copy->OverflowCount = state.Hist.OverflowCount;
  copy->HighCounts = state.Hist.HighCounts;
  copy->HighCountCount = state.Hist.HighCountCount;
  copy->LookupHint = state.Hist.LookupHint;
  copy->HistogramTotal = state.Hist.HistogramTotal;
  state.PendingCopy = std::move(copy);
}

void RestorePendingHistogram(RunState& state) {
  if (!state.PendingCopy) return;
  std::swap(state.Hist, *state.PendingCopy);
  state.PendingCopy.reset();
}

void RunLinePass(RunState& state) {
  Settings& options = state.Options;
  BatchState& batch = state.Batch;
  PictureGeometry& geometry = state.Geometry;
  PictureFlags& flags = state.Flags;
  Console& con = state.Con;
  bool quiet = options.Quiet;
  DataStream* lineStore = flags.TwoPass ? state.LineStore.get() : nullptr;

  if (batch.HistogramSavePending && flags.PassNumber != 0) SaveHistogram(state);
  if (flags.NeedsPalette && flags.BuildHistogram && flags.LastPass && !flags.KeepInputPalette) {
    PaletteResult built = BuildPalette(state.Builder, state.Hist, options.MaxColors, options.FirstEntry,
                                       state.OutputPalette, quiet ? nullptr : &con);
    state.ColorCount = built.ColorCount;
    state.PaletteOffset = built.PaletteOffset;
  }
  if (!quiet && (flags.FirstPass || !lineStore)) {
    con.Write("Reading");
    if (options.DepthReduction == DepthDither) con.Write(" and predithering");
    if (flags.FirstPass) con.Write(" " + batch.InputFileName);
  }
  state.Reader->Restart();
  if (lineStore) lineStore->Seek(0);
  if (!batch.OutputFileName.empty() && flags.LastPass) {
    MakeWriter(state);
    if (!quiet) con.Write((con.Column() == 0 ? "Writing " : " and writing ") + batch.OutputFileName);
  }
  bool showsPreview = geometry.ShowPreview && flags.LastPass;
  if (!quiet && !showsPreview) {
    con.Write("...");
    con.EndLine();
    con.Write(LineCounter(0));
  }
  uint16_t width = geometry.OutWidth;
  uint16_t lines = geometry.OutHeight;
  if (geometry.TopLines != 0 && state.Writer && flags.LastPass) {
    std::vector<uint8_t> blank(size_t{options.OutputBits} / 8 * width + 4, 0);
    for (uint16_t i = 0; i < geometry.TopLines; ++i) state.Writer->WriteLine(blank.data());
  }
  if (options.DepthReduction == DepthDither && state.PreditherErrors) state.PreditherErrors->Clear();
  if (flags.NeedsPalette && flags.LastPass) state.AssignErrors->Clear();

  StartPreview(state);
  showsPreview = geometry.ShowPreview && flags.LastPass;

  AssignContext assign;
  if (flags.NeedsPalette && flags.LastPass) {
    if (batch.HistogramSavePending) KeepPendingHistogram(state);
    InverseMapClear(state.Hist);
    PrepareSearch(state.Search, state.OutputPalette, state.ColorCount);
    bool palettedWriter = state.Writer && options.PalettedOutput;
    if (palettedWriter || geometry.ShowPreview) {
      uint16_t offset = state.PaletteOffset;
      if (offset != 0) MovePaletteUp(state.OutputPalette, state.ColorCount, offset);
      if (palettedWriter) {
        state.Writer->PaletteEntries = static_cast<uint16_t>(state.ColorCount + offset);
        state.Writer->WritePalette(state.OutputPalette);
      }
      if (geometry.ShowPreview) state.Environment.Display.LoadDac(state.OutputPalette);
      if (offset != 0) MovePaletteDown(state.OutputPalette, state.ColorCount, offset);
    }
    assign.Method = options.AssignMethod;
    assign.ErrorLimit = options.ErrorLimit;
    assign.PaletteOffset = state.PaletteOffset;
    assign.OutputPalette = &state.OutputPalette;
    assign.Search = &state.Search;
    assign.InverseMap = &state.Hist;
    assign.Errors = state.AssignErrors.get();
  }

  LineContext line;
  line.Reader = state.Reader.get();
  line.InWidth = geometry.InWidth;
  line.OutWidth = width;
  line.ShrinkFactor = options.ShrinkFactor;
  line.ShrinkArea = geometry.ShrinkArea;
  line.InputPaletted = geometry.InputPaletted;
  line.InputPalette = &state.InputPalette;
  line.Mirror = options.Mirror;
  line.Transfer = &state.Transfer;
  line.DepthReduction = options.DepthReduction;
  line.PreditherMask = state.PreditherMask;
  line.PreditherErrors = state.PreditherErrors.get();
  line.LineStore = lineStore;
  line.PassNumber = flags.PassNumber;

  // A reader's raw line may be longer than the picture (padding, lying headers).
  size_t rawLine = size_t{state.Reader->Planes} * state.Reader->PlaneBytes;
  if (state.IndexLine.size() < std::max<size_t>(1280, rawLine)) state.IndexLine.resize(std::max<size_t>(1280, rawLine));

  for (uint32_t y = geometry.TopLines; y < lines; ++y) {
    CheckBreak();
    flags.CurrentLine = static_cast<uint16_t>(y);
    line.CurrentLine = flags.CurrentLine;
    if (flags.KeepInputPalette) {
      state.Reader->ReadData(state.IndexLine.data(), static_cast<uint32_t>(rawLine));
      if (options.Mirror) std::reverse(state.IndexLine.begin(), state.IndexLine.begin() + width);
      if (flags.CountPicture || (state.Writer && !options.PalettedOutput))
        ExpandIndices(state.IndexLine.data(), state.RgbLine.data(), width, state.InputPalette);
      if (flags.CountPicture && flags.FirstPass) HistogramAddLine(state.Hist, state.RgbLine.data(), width);
    } else {
      ProduceLine(line, state.RgbLine.data());
      if (flags.CountPicture && flags.FirstPass) HistogramAddLine(state.Hist, state.RgbLine.data(), width);
      if (flags.NeedsPalette && flags.LastPass)
        AssignLine(assign, state.RgbLine.data(), width, flags.CurrentLine, state.IndexLine.data());
    }
    if (state.Writer && flags.LastPass) WriteLine(state);
    if (showsPreview) state.Environment.Display.ShowPreviewLine(state.IndexLine.data(), width, flags.CurrentLine);
    if (!quiet && !showsPreview && (y % 8 == 4 || y == uint32_t{lines} - 1)) con.Write(LineCounter(y + 1));
    batch.HistogramOverflow = HistogramFull(state.Hist);
    if (batch.HistogramOverflow) break;
  }

  RestorePendingHistogram(state);
  if (!quiet && !showsPreview) con.EndLine();
  if (flags.LastPass) {
    batch.PictureEnd = state.Timer.ReadTicks();
    if (showsPreview) {
      state.Environment.Display.WaitForKey(state.Environment.Keys);
      batch.PausedTime += state.Timer.ElapsedMilliseconds(batch.PictureEnd, state.Timer.ReadTicks());
      state.Environment.Display.LeavePreviewMode();
    }
  }
  if (flags.FirstPass) batch.HistogramSavePending = true;
}
