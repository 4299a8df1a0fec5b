#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/names.h"
#include "formats/format_table.h"
#include "pipeline/linefetch.h"
#include "platform/breaks.h"
#include "platform/files.h"
#include "reduce/assign.h"
#include "reduce/palette.h"
#include "reduce/search.h"
#include "platform/program_exit.h"
#include "run/linepass.h"
#include "run/state.h"

namespace {

std::string LineCounter(uint32_t line) {
  char text[32];
  std::snprintf(text, sizeof text, "%4u Lines\r", line);
  return text;
}

// The palette construction's counter, rewritten in place; "Break!" over it
// when no box can be split any more.
PaletteProgress ShowPaletteProgress(Console& con) {
  return [&con](PaletteEvent event, int steps, int colors) {
    switch (event) {
      case PaletteEvent::Step: {
        char text[48];
        std::snprintf(text, sizeof text, "%4d Steps ==> %3d Colors\r", steps, colors);
        con.Write(text);
        break;
      }
      case PaletteEvent::NoBoxLeft:
        con.Write("Break!");
        con.EndLine();
        break;
      case PaletteEvent::Finished:
        con.EndLine();
        break;
    }
  };
}

void MakeWriter(RunState& state) {
  const PicturePlan& plan = state.Plan;
  const std::string& name = state.Batch.OutputFileName;
  CreatedWriter made = CreateWriter(name, plan.Geometry.OutWidth, plan.Geometry.OutHeight, plan.WriterBits,
                                    plan.GrayOutput, [](const std::string& file) { return CreateOutputFile(file); });
  if (made.Result == WriterResult::NoWriter)
    state.Msg.ErrorExit(ExitOptionError, "File format not supported: " + ShownOutputName(state));
  // An input that gives no lines is no picture such a format can hold.
  if (made.Result == WriterResult::NoLines) state.Msg.ErrorExit(ExitInputError, ShownInputName(state) + ": Bad format");
  // From here on the batch's later pictures see the writer's bits.
  state.Batch.Carry.OutputBits = plan.WriterBits;
  if (made.Result != WriterResult::Made || !made.Writer || made.Writer->Stream->Status != StreamOk) {
    made.Writer.reset();
    state.Msg.ErrorExit(ExitOutputError, "Can't create " + ShownOutputName(state));
  }
  state.Writer = std::move(made.Writer);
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
  PictureGeometry& geometry = state.Plan.Geometry;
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
  const PicturePlan& plan = state.Plan;
  uint16_t width = plan.Geometry.OutWidth;
  PictureWriter& writer = *state.Writer;
  if (plan.PalettedOutput) {
    writer.WriteLine(state.IndexLine.data());
  } else if (plan.GrayOutput) {
    MakeGray(state.RgbLine.data(), width);
    writer.WriteLine(state.RgbLine.data());
  } else if (plan.WriterBits == 32) {
    state.WideLine.resize(4 * size_t{width} + 4);
    ExpandTo32(state.RgbLine.data(), state.WideLine.data(), width);
    writer.WriteLine(state.WideLine.data());
  } else if (plan.WriterBits == 16) {
    PackHiColor(state.RgbLine.data(), width);
    writer.WriteLine(state.RgbLine.data());
  } else {
    writer.WriteLine(state.RgbLine.data());
  }
}

}  // namespace

void StartLinePass(RunState& state, LinePass& pass) {
  const Settings& options = state.Options;
  const PicturePlan& plan = state.Plan;
  BatchState& batch = state.Batch;
  PictureGeometry& geometry = state.Plan.Geometry;
  const PictureFlags& flags = state.Flags;
  Console& con = state.Con;
  const bool quiet = options.Quiet;
  DataStream* lineStore = plan.TwoPass ? state.LineStore.get() : nullptr;

  if (batch.HistogramSavePending && flags.PassNumber != 0) {
    if (state.Turn)
      state.Turn->DeferSave(state);
    else
      SaveHistogram(state);
  }
  if (plan.NeedsPalette && plan.BuildHistogram && flags.LastPass && !plan.KeepInputPalette) {
    PaletteResult built = BuildPalette(state.Builder, state.Hist, options.MaxColors, options.FirstEntry,
                                       state.OutputPalette, quiet ? PaletteProgress() : ShowPaletteProgress(con));
    state.ColorCount = built.ColorCount;
    state.PaletteOffset = built.PaletteOffset;
  }
  // The second pass only assigns: the next picture may count.
  if (state.TurnHeld && flags.PassNumber != 0) state.Turn->Release(state);
  if (!quiet && (flags.FirstPass || !lineStore)) {
    con.Write("Reading");
    if (plan.DepthReduction == DepthDither) con.Write(" and predithering");
    if (flags.FirstPass) {
      con.Write(" ");
      con.Write(ShownInputName(state));
    }
  }
  state.Reader->Restart();
  if (lineStore) lineStore->Seek(0);
  if (!batch.OutputFileName.empty() && flags.LastPass) {
    MakeWriter(state);
    if (!quiet) con.Write((con.Column() == 0 ? "Writing " : " and writing ") + ShownOutputName(state));
  }
  if (!quiet && !(geometry.ShowPreview && flags.LastPass)) {
    con.Write("...");
    con.EndLine();
    con.Write(LineCounter(0));
  }
  const uint16_t width = geometry.OutWidth;
  pass.Writes = state.Writer && flags.LastPass;
  if (geometry.TopLines != 0 && pass.Writes) {
    std::vector<uint8_t> blank(size_t{plan.WriterBits} / 8 * width + 4, 0);
    for (uint16_t i = 0; i < geometry.TopLines; ++i) state.Writer->WriteLine(blank.data());
  }
  if (plan.DepthReduction == DepthDither && state.PreditherErrors) state.PreditherErrors->Clear();
  if (plan.NeedsPalette && flags.LastPass) state.AssignErrors->Clear();

  // The preview may turn itself off here, so what the pass shows is known only after it.
  StartPreview(state);
  pass.ShowsPreview = geometry.ShowPreview && flags.LastPass;
  pass.ShowsCounter = !quiet && !pass.ShowsPreview;

  if (plan.NeedsPalette && flags.LastPass) {
    InverseMapClear(state.InverseMap);
    PrepareSearch(state.Search, state.OutputPalette, state.ColorCount);
    bool palettedWriter = state.Writer && plan.PalettedOutput;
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
    pass.Assigns = !plan.KeepInputPalette;
    AssignContext& assign = pass.Assign;
    assign.Method = options.AssignMethod;
    assign.ErrorLimit = options.ErrorLimit;
    assign.PaletteOffset = state.PaletteOffset;
    assign.OutputPalette = &state.OutputPalette;
    assign.Search = &state.Search;
    assign.InverseMap = &state.InverseMap;
    assign.Errors = state.AssignErrors.get();
  }

  LineContext& line = pass.Line;
  line.Reader = state.Reader.get();
  line.InWidth = geometry.InWidth;
  line.OutWidth = width;
  line.ShrinkFactor = options.ShrinkFactor;
  line.ShrinkArea = geometry.ShrinkArea;
  line.InputPaletted = geometry.InputPaletted;
  line.InputPalette = &state.InputPalette;
  line.Mirror = options.Mirror;
  line.Transfer = &state.Transfer;
  line.DepthReduction = plan.DepthReduction;
  line.PreditherMask = plan.PreditherMask;
  line.PreditherErrors = state.PreditherErrors.get();
  line.LineStore = lineStore;
  line.PassNumber = flags.PassNumber;
  if (plan.KeepInputPalette) {
    line.KeptIndexes = state.IndexLine.data();
    line.KeptCapacity = static_cast<uint32_t>(state.IndexLine.size());
  }
}

bool RunLine(RunState& state, LinePass& pass, uint16_t y) {
  const PicturePlan& plan = state.Plan;
  PictureFlags& flags = state.Flags;
  const uint16_t width = state.Plan.Geometry.OutWidth;
  flags.CurrentLine = y;
  pass.Line.CurrentLine = y;
  ProduceLine(pass.Line, state.RgbLine.data());
  // A reader finds only when its data ends that the picture is not there.
  if (state.Reader && state.Reader->Status == StatusBadFormat)
    state.Msg.ErrorExit(ExitInputError, ShownInputName(state) + ": Bad format");
  if (plan.CountPicture && flags.FirstPass) {
    if (state.CountedLines)
      state.CountedLines->Write(state.RgbLine.data(), uint32_t{width} * 3);
    else
      HistogramAddLine(state.Hist, state.RgbLine.data(), width);
  }
  if (pass.Assigns) AssignLine(pass.Assign, state.RgbLine.data(), width, y, state.IndexLine.data());
  if (pass.Writes) WriteLine(state);
  if (pass.ShowsPreview) state.Environment.Display.ShowPreviewLine(state.IndexLine.data(), width, y);
  const uint16_t lines = state.Plan.Geometry.OutHeight;
  if (pass.ShowsCounter && (y % 8 == 4 || y == lines - 1)) state.Con.Write(LineCounter(uint32_t{y} + 1));
  state.Batch.HistogramOverflow = HistogramFull(state.Hist);
  return !state.Batch.HistogramOverflow;
}

void EndLinePass(RunState& state, LinePass& pass) {
  BatchState& batch = state.Batch;
  const PictureFlags& flags = state.Flags;
  if (pass.ShowsCounter) state.Con.EndLine();
  if (flags.LastPass) {
    batch.PictureEnd = state.Timer.ReadTicks();
    if (pass.ShowsPreview) {
      state.Environment.Display.WaitForKey(state.Environment.Keys);
      batch.PausedTime += state.Timer.ElapsedMilliseconds(batch.PictureEnd, state.Timer.ReadTicks());
      state.Environment.Display.LeavePreviewMode();
    }
  }
  if (flags.FirstPass) batch.HistogramSavePending = true;
}

void RunLinePass(RunState& state) {
  LinePass pass;
  StartLinePass(state, pass);
  for (uint32_t y = state.Plan.Geometry.TopLines; y < state.Plan.Geometry.OutHeight; ++y) {
    CheckBreak();
    if (!RunLine(state, pass, static_cast<uint16_t>(y))) break;
  }
  EndLinePass(state, pass);
}
