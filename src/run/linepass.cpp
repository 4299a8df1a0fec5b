#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/format_table.h"
#include "pipeline/linefetch.h"
#include "platform/processors.h"
#include "reduce/assign.h"
#include "reduce/palette.h"
#include "reduce/search.h"
#include "run/conversion_state.h"
#include "run/linepass.h"

namespace {

// The fewest output pixels, blank top lines left out, for which the writer gets a thread of its
// own. At width 640, 204 lines (130560 pixels) stay on the calling thread and 205 lines (131200)
// are handed over.
constexpr uint32_t HandOffPixels = 128 * 1024;

// A Threads setting of 0 stands for as many as there are processors. The Emscripten build gets 1
// whatever the setting, which keeps the encoding on the calling thread.
int ThreadsFor(const ConversionSettings& options) {
#if defined(__EMSCRIPTEN__)
  (void)options;
  return 1;
#else
  return options.Threads != 0 ? options.Threads : ProcessorsAvailable();
#endif
}

// Threads asked for beyond the processors would spin on one another's processor.
bool SpinWaits() {
#if defined(__EMSCRIPTEN__)
  return false;
#else
  return ProcessorsAvailable() > 1;
#endif
}

// The palette construction's steps, each after a poll of the cancel request.
PaletteProgress TellPaletteProgress(ConversionState& state) {
  return [&state](PaletteEvent event, int steps, int colors) {
    CheckCancel(state);
    state.Events.PaletteStep(event, steps, colors);
  };
}

void MakeWriter(ConversionState& state) {
  const PicturePlan& plan = state.Plan;
  const ConversionOutput& output = state.Request.Output;
  CreatedWriter made;
  // A maker that comes with the request takes the place of the format table. Its result counts as
  // Made even when it returns null; the test of the writer and its stream further down catches
  // that.
  if (output.MakeWriter) {
    made.Writer = output.MakeWriter(plan.Geometry.OutWidth, plan.Geometry.OutHeight, plan.WriterBits, plan.GrayOutput);
    made.Result = WriterResult::Made;
  } else {
    made = CreateWriter(state.OutputFormatName(), plan.Geometry.OutWidth, plan.Geometry.OutHeight, plan.WriterBits,
                        plan.GrayOutput, [&output](const std::string&) { return output.Create(); });
  }
  if (made.Result == WriterResult::NoWriter)
    Fail(ConversionError::UnsupportedOutput, "File format not supported: " + state.OutputName());
  // An input that gives no lines is no picture such a format can hold.
  if (made.Result == WriterResult::NoLines) Fail(ConversionError::BadInput, state.InputName() + ": Bad format");
  // From here on the batch's later pictures see the writer's bits.
  state.Report.Carry.OutputBits = plan.WriterBits;
  if (made.Result != WriterResult::Made || !made.Writer || !made.Writer->Stream ||
      made.Writer->Stream->Status != StreamOk) {
    // The unusable writer is destroyed before Fail, and state.Writer is set only after this test,
    // so it never holds a writer whose stream failed to open.
    made.Writer.reset();
    Fail(ConversionError::CantCreateOutput, "Can't create " + state.OutputName());
  }
  state.Writer = std::move(made.Writer);
}

// White entries before the palette when the output starts at a later entry.
void MovePaletteUp(Palette& palette, uint16_t colorCount, uint16_t offset) {
  // The ranges can overlap, hence memmove, and the fill has to come second or it would overwrite
  // the first colors. With 16 colors and offset 4, bytes 0 to 47 move to 12 to 59, then bytes 0 to
  // 11 turn white.
  std::memmove(palette.data() + 3 * offset, palette.data(), 3 * size_t{colorCount});
  std::fill(palette.begin(), palette.begin() + 3 * offset, uint8_t{63});
}

// Undoes MovePaletteUp and whitens the entries left behind the colors: with 16 colors and offset
// 4, bytes 48 to 59.
void MovePaletteDown(Palette& palette, uint16_t colorCount, uint16_t offset) {
  std::memmove(palette.data(), palette.data() + 3 * offset, 3 * size_t{colorCount});
  std::fill(palette.begin() + 3 * colorCount, palette.begin() + 3 * (colorCount + offset), uint8_t{63});
}

// Clears ShowPreview when the picture is wider than 320 or higher than 200, or when the preview
// cannot be entered. The rest of the pass goes by that flag, so a picture without its preview is
// still converted.
void StartPreview(ConversionState& state) {
  PictureGeometry& geometry = state.Plan.Geometry;
  if (!geometry.ShowPreview || !state.Flags.LastPass) return;
  if (geometry.OutWidth > 320 || geometry.OutHeight > 200) {
    geometry.ShowPreview = false;
    return;
  }
  CheckCancel(state);
  if (state.Events.EnterPreview()) {
    state.PreviewOn = true;
  } else {
    Tell(state, ConversionText::Message, "VGA not detected!");
    geometry.ShowPreview = false;
  }
}

void WriteLine(ConversionState& state, LinePass& pass, uint8_t* rgbLine, const uint8_t* indexLine) {
  const PicturePlan& plan = state.Plan;
  uint16_t width = plan.Geometry.OutWidth;
  PictureWriter& writer = *state.Writer;
  ConversionWorkspace& work = state.Work;
  if (plan.PalettedOutput) {
    if (pass.HandOff)
      pass.HandOff->Hand(indexLine);
    else
      writer.WriteLine(indexLine);
  } else if (plan.GrayOutput) {
    MakeGray(rgbLine, width);
    writer.WriteLine(rgbLine);
  } else if (plan.WriterBits == 32) {
    work.WideLine.resize(4 * size_t{width} + 4);
    ExpandTo32(rgbLine, work.WideLine.data(), width);
    writer.WriteLine(work.WideLine.data());
  } else if (plan.WriterBits == 16) {
    PackHiColor(rgbLine, width);
    writer.WriteLine(rgbLine);
  } else {
    writer.WriteLine(rgbLine);
  }
}

void TellLineDone(ConversionState& state, const LinePass& pass, uint32_t y) {
  LineProgress progress;
  progress.Pass = static_cast<uint8_t>(state.Flags.PassNumber);
  progress.Counter = pass.ShowsCounter;
  progress.Done = static_cast<uint16_t>(y + 1);
  progress.Lines = state.Plan.Geometry.OutHeight;
  CheckCancel(state);
  if (!state.Events.Progress(progress)) Fail(ConversionError::Canceled, "Canceled");
}

// The first pass with the counting on its own thread. The lines are told
// done as they are counted, so the text is that of one thread, and the pass
// ends at the line that filled the counts, however far the reading is ahead.
void RunCountingAhead(ConversionState& state, LinePass& pass) {
  LineHandOff& counter = *pass.CountAhead;
  const uint32_t top = state.Plan.Geometry.TopLines;
  const uint32_t height = state.Plan.Geometry.OutHeight;
  uint32_t told = top;
  // True when the counts have filled: the pass ends there.
  auto tellCounted = [&](bool all) {
    if (all) counter.Finish();
    const LineHandOff::Progress progress = counter.Look();
    for (; told < top + progress.Taken; ++told) TellLineDone(state, pass, told);
    if (!progress.Stopped) return false;
    state.Flags.CurrentLine = static_cast<uint16_t>(told - 1);
    state.HistogramOverflow = true;
    return true;
  };
  for (uint32_t y = top; y < height; ++y) {
    CheckCancel(state);
    uint8_t* line = counter.NextSlot();
    if (!line) break;
    state.Flags.CurrentLine = static_cast<uint16_t>(y);
    pass.Line.CurrentLine = static_cast<uint16_t>(y);
    ProduceLine(pass.Line, line);
    if (state.Reader && state.Reader->Status == StatusBadFormat) {
      // One thread would have stopped at a line that filled the counts before this one.
      if (tellCounted(true)) return;
      Fail(ConversionError::BadInput, state.InputName() + ": Bad format");
    }
    counter.Hand();
    if (tellCounted(false)) return;
  }
  if (!tellCounted(true)) state.Flags.CurrentLine = static_cast<uint16_t>(height - 1);
}

}  // namespace

void StartLinePass(ConversionState& state, LinePass& pass) {
  const ConversionSettings& options = state.Options;
  const PicturePlan& plan = state.Plan;
  PictureGeometry& geometry = state.Plan.Geometry;
  const PictureFlags& flags = state.Flags;
  ConversionWorkspace& work = state.Work;
  HistogramSeries* series = state.Series;
  DataStream* lineStore = plan.TwoPass ? state.LineStore.get() : nullptr;

  if (series && flags.PassNumber != 0) series->BeforePalette();
  if (plan.NeedsPalette && plan.BuildHistogram && flags.LastPass && !plan.KeepInputPalette) {
    PaletteResult built = BuildPalette(work.Builder, state.Counts(), options.MaxColors, options.FirstEntry,
                                       state.OutputPalette, TellPaletteProgress(state));
    state.ColorCount = built.ColorCount;
    state.PaletteOffset = built.PaletteOffset;
  }
  // The second pass only assigns: the next picture may count.
  if (series && series->TurnHeld() && flags.PassNumber != 0) series->ReleaseTurn(state.Report.Carry);
  const bool reading = flags.FirstPass || !lineStore;
  if (reading) {
    Tell(state, ConversionText::LinePiece, "Reading");
    if (plan.DepthReduction == DepthDither) Tell(state, ConversionText::LinePiece, " and predithering");
    if (flags.FirstPass) Tell(state, ConversionText::LinePiece, " " + state.InputName());
  }
  state.Reader->Restart();
  if (lineStore) lineStore->Seek(0);
  if (state.Request.Output.Wanted() && flags.LastPass) {
    MakeWriter(state);
    Tell(state, ConversionText::LinePiece, (reading ? " and writing " : "Writing ") + state.OutputName());
  }
  if (!(geometry.ShowPreview && flags.LastPass)) {
    Tell(state, ConversionText::LinePiece, "...");
    Tell(state, ConversionText::LineEnd, "");
    LineProgress start;
    start.Pass = static_cast<uint8_t>(flags.PassNumber);
    start.Counter = true;
    start.Lines = geometry.OutHeight;
    CheckCancel(state);
    if (!state.Events.Progress(start)) Fail(ConversionError::Canceled, "Canceled");
  }
  const uint16_t width = geometry.OutWidth;
  pass.Writes = state.Writer && flags.LastPass;
  if (geometry.TopLines != 0 && pass.Writes) {
    std::vector<uint8_t> blank(size_t{plan.WriterBits} / 8 * width + 4, 0);
    for (uint16_t i = 0; i < geometry.TopLines; ++i) state.Writer->WriteLine(blank.data());
  }
  if (plan.DepthReduction == DepthDither && state.PreditherErrors) state.PreditherErrors->Clear();
  if (plan.NeedsPalette && flags.LastPass) work.AssignErrors->Clear();

  // The preview may turn itself off here, so what the pass shows is known only after it.
  StartPreview(state);
  pass.ShowsPreview = geometry.ShowPreview && flags.LastPass;
  pass.ShowsCounter = !pass.ShowsPreview;

  if (plan.NeedsPalette && flags.LastPass) {
    InverseMapClear(work.InverseMap);
    PrepareSearch(work.Search, state.OutputPalette, state.ColorCount);
    bool palettedWriter = state.Writer && plan.PalettedOutput;
    if (palettedWriter || geometry.ShowPreview) {
      uint16_t offset = state.PaletteOffset;
      if (offset != 0) MovePaletteUp(state.OutputPalette, state.ColorCount, offset);
      if (palettedWriter) {
        state.Writer->PaletteEntries = static_cast<uint16_t>(state.ColorCount + offset);
        state.Writer->WritePalette(state.OutputPalette);
      }
      if (geometry.ShowPreview) state.Events.PreviewPalette(state.OutputPalette);
      if (offset != 0) MovePaletteDown(state.OutputPalette, state.ColorCount, offset);
    }
    pass.Assigns = !plan.KeepInputPalette;
    AssignContext& assign = pass.Assign;
    assign.Method = options.AssignMethod;
    assign.ErrorLimit = options.ErrorLimit;
    assign.PaletteOffset = state.PaletteOffset;
    assign.OutputPalette = &state.OutputPalette;
    assign.Search = &work.Search;
    assign.InverseMap = &work.InverseMap;
    assign.Errors = work.AssignErrors.get();
  }

  // A small picture is done before a thread would have started.
  const int threads = ThreadsFor(options);
  const bool threaded = threads > 1 && uint32_t{width} * (geometry.OutHeight - geometry.TopLines) >= HandOffPixels;
  const bool spin = threaded && SpinWaits();
  // A dithered last pass assigns several lines at a time, on this thread in
  // one loop: the processor works on the lines' chains of errors at once (a
  // second thread goes to the writer; assigning on another thread as well
  // gained nothing over that). Not with a preview, which shows the lines as
  // they come, nor where the pass also counts or the counts are full
  // already (the pass then ends after its first line), nor in a picture of
  // one line (whose tables stay unmade).
  const AssignContext& assign = pass.Assign;
  pass.AssignsGroups = pass.Assigns && !pass.ShowsPreview &&
                       (assign.Method == AssignDither || assign.Method == AssignLightDither) &&
                       assign.ErrorLimit <= 256 && !(plan.CountPicture && flags.FirstPass) &&
                       !HistogramFull(state.Counts()) && geometry.OutHeight - geometry.TopLines >= 2;
  if (pass.AssignsGroups && !work.Group) work.Group = std::make_unique<AssignGroup>();
  // Encoding a paletted picture takes about a third of the last pass; on a
  // second thread it runs beside the assignment.
  if (pass.Writes && plan.PalettedOutput && !pass.ShowsPreview && threaded)
    pass.HandOff = std::make_unique<LineHandOff>(
        size_t{width} + 1,
        [&writer = *state.Writer](const uint8_t* line) {
          writer.WriteLine(line);
          return true;
        },
        spin);
  // On one thread, a GIF's coding waits on its table most of the time; the
  // next group's assignment fills that wait.
  if (pass.AssignsGroups && pass.Writes && plan.PalettedOutput && !pass.HandOff) {
    pass.Feed = state.Writer->LineFeed();
    if (pass.Feed)
      for (auto& held : pass.Held) held.resize(width);
  }

  // A first pass that only reads and counts may count on a second thread
  // while the next lines are read. One thread still counts every line in
  // order, so the counts, the tables' order and the line at which they fill
  // are those of one thread. It pays when reading a line costs more than
  // passing it over: a picture that decodes, or a shrunk one; lines read as
  // they lie in the file are counted where they are read.
  const bool readingCosts =
      !(state.Reader && state.Reader->ReadsLinesAsStored()) || options.ShrinkFactor > 1;
  if (flags.FirstPass && !flags.LastPass && plan.CountPicture && !state.CountedLines && readingCosts && threaded) {
    pass.CountAhead = std::make_unique<LineHandOff>(
        RgbLineBytesFor(width), [&counts = state.Counts(), width](const uint8_t* line) {
          HistogramAddLine(counts, line, width);
          return !HistogramFull(counts);
        },
        spin);
  }

  LineContext& line = pass.Line;
  line.Reader = state.Reader;
  line.InWidth = geometry.InWidth;
  line.OutWidth = width;
  line.ShrinkFactor = options.ShrinkFactor;
  line.ShrinkArea = geometry.ShrinkArea;
  line.InputPaletted = geometry.InputPaletted;
  line.InputPalette = &state.InputPalette;
  line.Mirror = options.Mirror;
  line.Transfer = &work.Transfer;
  line.DepthReduction = plan.DepthReduction;
  line.PreditherMask = plan.PreditherMask;
  line.PreditherErrors = state.PreditherErrors.get();
  line.LineStore = lineStore;
  line.Background = options.HasBackground ? options.Background : nullptr;
  line.PassNumber = flags.PassNumber;
  if (plan.KeepInputPalette) {
    line.KeptIndexes = work.IndexLine.data();
    line.KeptCapacity = static_cast<uint32_t>(work.IndexLine.size());
  }
}

namespace {

// Hands the lines that wait to the writer, to be coded by the run begun.
GifRun FeedHeld(LinePass& pass) {
  const uint8_t* lines[GroupLines];
  for (int k = 0; k < pass.HeldCount; ++k) lines[k] = pass.Held[k].data();
  pass.Feed->Feed(lines, pass.HeldCount);
  pass.HeldCount = 0;
  return pass.Feed->Begin();
}

// Codes the lines that wait for the next group, before anything else is written.
void WriteHeld(LinePass& pass) {
  if (pass.HeldCount > 0) pass.Feed->Drain(FeedHeld(pass));
}

}  // namespace

bool RunLine(ConversionState& state, LinePass& pass, uint16_t y) {
  if (pass.Feed) WriteHeld(pass);
  const PicturePlan& plan = state.Plan;
  PictureFlags& flags = state.Flags;
  ConversionWorkspace& work = state.Work;
  const uint16_t width = state.Plan.Geometry.OutWidth;
  flags.CurrentLine = y;
  pass.Line.CurrentLine = y;
  ProduceLine(pass.Line, work.RgbLine.data());
  // A reader finds only when its data ends that the picture is not there.
  if (state.Reader && state.Reader->Status == StatusBadFormat) Fail(ConversionError::BadInput, state.InputName() + ": Bad format");
  if (plan.CountPicture && flags.FirstPass) {
    if (state.CountedLines)
      state.CountedLines->Write(work.RgbLine.data(), uint32_t{width} * 3);
    else
      HistogramAddLine(state.Counts(), work.RgbLine.data(), width);
  }
  if (pass.Assigns) AssignLine(pass.Assign, work.RgbLine.data(), width, y, work.IndexLine.data());
  if (pass.Writes) WriteLine(state, pass, work.RgbLine.data(), work.IndexLine.data());
  if (pass.ShowsPreview) state.Events.PreviewLine(work.IndexLine.data(), width, y);
  TellLineDone(state, pass, y);
  state.HistogramOverflow = HistogramFull(state.Counts());
  return !state.HistogramOverflow;
}

namespace {

// Lines y to y + count - 1 of a pass that assigns several lines at a time,
// with what RunLine would have written and told, in its order.
void RunLineGroup(ConversionState& state, LinePass& pass, uint16_t y, int count) {
  PictureFlags& flags = state.Flags;
  ConversionWorkspace& work = state.Work;
  const uint16_t width = state.Plan.Geometry.OutWidth;
  uint8_t* rgb[GroupLines] = {work.RgbLine.data()};
  uint8_t* indexes[GroupLines] = {work.IndexLine.data()};
  for (int k = 1; k < count; ++k) {
    rgb[k] = work.RgbGroup[k - 1].data();
    indexes[k] = work.IndexGroup[k - 1].data();
  }
  // The lines made before one that could not be are assigned, written and
  // told as one line at a time would have done before it failed.
  int made = 0;
  for (; made < count; ++made) {
    flags.CurrentLine = static_cast<uint16_t>(y + made);
    pass.Line.CurrentLine = static_cast<uint16_t>(y + made);
    ProduceLine(pass.Line, rgb[made]);
    if (state.Reader && state.Reader->Status == StatusBadFormat) break;
  }
  // The group before is coded beside this one's assignment. The group
  // lets go of the writer however the assignment ends, as it outlives it.
  AssignGroup& group = *work.Group;
  struct LetGo {
    AssignGroup& Group;
    ~LetGo() { Group.Feed = nullptr; }
  } letGo{group};
  if (pass.Feed) {
    group.Feed = pass.Feed;
    group.Run = FeedHeld(pass);
  }
  if (made >= 2)
    AssignLineGroup(pass.Assign, group, made, rgb, width, y, indexes);
  else if (made == 1)
    AssignLine(pass.Assign, rgb[0], width, y, indexes[0]);
  if (pass.Feed) pass.Feed->Drain(group.Run);
  for (int k = 0; k < made; ++k) {
    if (k > 0) CheckCancel(state);
    const auto line = static_cast<uint16_t>(y + k);
    flags.CurrentLine = line;
    if (pass.Writes && pass.Feed)
      std::copy_n(indexes[k], width, pass.Held[pass.HeldCount++].data());
    else if (pass.Writes)
      WriteLine(state, pass, rgb[k], indexes[k]);
    TellLineDone(state, pass, line);
    state.HistogramOverflow = HistogramFull(state.Counts());
  }
  if (made < count) {
    if (pass.Feed) WriteHeld(pass);
    if (made > 0) CheckCancel(state);
    flags.CurrentLine = static_cast<uint16_t>(y + made);
    Fail(ConversionError::BadInput, state.InputName() + ": Bad format");
  }
}

}  // namespace

void EndLinePass(ConversionState& state, LinePass& pass) {
  if (pass.Feed) WriteHeld(pass);
  if (pass.HandOff) {
    pass.HandOff->Finish();
    pass.HandOff.reset();
  }
  pass.CountAhead.reset();
  const PictureFlags& flags = state.Flags;
  ConversionStatistics& statistics = state.Report.Statistics;
  LineProgress progress;
  progress.Pass = static_cast<uint8_t>(flags.PassNumber);
  progress.Counter = pass.ShowsCounter;
  progress.Done = flags.CurrentLine;
  progress.Lines = state.Plan.Geometry.OutHeight;
  CheckCancel(state);
  state.Events.PassEnded(progress);
  if (flags.LastPass) {
    PrecisionTimer* timer = state.Request.Timer;
    const uint32_t end = timer ? timer->ReadTicks() : 0;
    if (timer) statistics.ElapsedMilliseconds = timer->ElapsedMilliseconds(state.StartTicks, end);
    if (pass.ShowsPreview) {
      state.Events.WaitAfterPreview();
      if (timer) statistics.PausedMilliseconds += timer->ElapsedMilliseconds(end, timer->ReadTicks());
      state.PreviewOn = false;
      state.Events.LeavePreview();
    }
  }
  if (flags.FirstPass && state.Series) state.Series->Counted();
}

void RunLinePass(ConversionState& state) {
  LinePass pass;
  StartLinePass(state, pass);
  if (pass.CountAhead) {
    RunCountingAhead(state, pass);
    EndLinePass(state, pass);
    return;
  }
  const uint32_t height = state.Plan.Geometry.OutHeight;
  for (uint32_t y = state.Plan.Geometry.TopLines; y < height; ++y) {
    CheckCancel(state);
    if (pass.AssignsGroups && y + 1 < height) {
      const int count = static_cast<int>(std::min<uint32_t>(GroupLines, height - y));
      RunLineGroup(state, pass, static_cast<uint16_t>(y), count);
      y += count - 1;
      continue;
    }
    if (!RunLine(state, pass, static_cast<uint16_t>(y))) break;
  }
  EndLinePass(state, pass);
}
