// The picture conversion driver: the input's checks, the plan, what the
// picture needs of the series' histogram, its passes, its report.
#include <new>

#include "formats/format_table.h"
#include "pipeline/linefetch.h"
#include "pipeline/transfer.h"
#include "reduce/histogram_merge.h"
#include "run/conversion_state.h"
#include "run/line_store.h"
#include "run/linepass.h"

ConversionWorkspace::ConversionWorkspace() : RgbLine(RgbLineBytesFor(1280)), IndexLine(1280) {
  InverseMapAllocate(InverseMap);
}

ConversionWorkspace::~ConversionWorkspace() { HistogramRelease(OwnCounts); }

ConversionState::ConversionState(const ConversionRequest& request, ConversionEvents& events,
                                 const CancelRequest& cancel, ConversionWorkspace& workspace)
    : Request(request),
      Options(request.Settings),
      Events(events),
      Cancel(cancel),
      Work(workspace),
      Series(request.Series),
      Reader(request.Reader) {
  Report.Carry = request.Carry ? *request.Carry : StartingCarry(request.Settings);
}

std::string ConversionState::InputName() const {
  return Request.ShownInputName ? Request.ShownInputName() : Request.InputName;
}

std::string ConversionState::OutputName() const {
  return Request.ShownOutputName ? Request.ShownOutputName() : Request.Output.Name;
}

std::string ConversionState::OutputFormatName() const {
  std::string name = Request.Output.Name;
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

void CheckCancel(const ConversionState& state) {
  if (state.Cancel.Requested()) Fail(ConversionError::Canceled, "Canceled");
}

void Tell(ConversionState& state, ConversionText kind, std::string_view text) {
  CheckCancel(state);
  state.Events.Text(kind, text);
}

void Fail(ConversionError error, std::string message) { throw ConversionFailure{error, std::move(message)}; }

namespace {

// Checks the input and tells what it is; the picture is planned from that.
PictureFacts InputFacts(ConversionState& state) {
  PictureReader* reader = state.Reader;
  PictureFacts facts;
  if (!reader) Fail(ConversionError::UnsupportedInput, "File format not supported: " + state.InputName());
  if (reader->Status == StatusCantOpen) Fail(ConversionError::CantOpenInput, "Can't open " + state.InputName());
  if (reader->Status == StatusTooLarge) Fail(ConversionError::PictureTooLarge, "Picture too large!");
  if (reader->Status != StatusOk) Fail(ConversionError::BadInput, state.InputName() + ": Bad format");
  if (state.Options.HasBackground) reader->UseBackground(state.Options.Background);

  if (!reader->Grey && reader->BitsPerPixel == 8) {
    facts.InputPaletted = true;
    reader->ReadPalette(state.InputPalette);
  }
  facts.BitsPerPixel = reader->BitsPerPixel;
  facts.InWidth = static_cast<uint16_t>(reader->MaxX + 1);
  facts.InHeight = static_cast<uint16_t>(reader->MaxY + 1);
  if (facts.InWidth == 0) {
    Tell(state, ConversionText::Message, "File doesn't contain valid size information: Assuming 320x200");
    facts.InWidth = 320;
    facts.InHeight = 200;
    reader->SetSize(319, 199);
  }
  facts.TopMargin = reader->TopMargin;
  facts.HasOutput = state.Request.Output.Wanted();
  if (facts.HasOutput)
    facts.OutputExtension = state.Request.Output.TypeExtension.empty() ? FormatExtension(state.OutputFormatName())
                                                                       : state.Request.Output.TypeExtension;
  return facts;
}

// Beyond this the second pass re-reads the input rather than hold the picture.
constexpr uint64_t LineStoreLimit = uint64_t{1} << 30;

void MakeLineStore(ConversionState& state) {
  const PictureGeometry& geometry = state.Plan.Geometry;
  uint64_t size = uint64_t{geometry.OutWidth} * 3 * geometry.OutHeight;
  state.LineStore.reset();
  if (!state.Request.AllowLineStore || size > LineStoreLimit) return;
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
bool KeepCountedLines(ConversionState& state) {
  const PictureGeometry& geometry = state.Plan.Geometry;
  const uint64_t size = uint64_t{geometry.OutWidth} * 3 * (geometry.OutHeight - geometry.TopLines);
  if (!state.Request.AllowLineStore || size > LineStoreLimit) return false;
  if (state.Reader && state.Reader->KeepsWholePicture()) return false;
  try {
    state.CountedLines = std::make_unique<LineStore>(static_cast<uint32_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The series' counts for a picture that adds to them: started anew, loaded,
// kept while the series holds counts not yet kept, or cleared; loaded tells
// whether a load already filled them. Counts started anew take the version
// of the settings; loaded ones keep the file's, unless the settings ask for
// version 2. True when counting the picture would take the total past the
// version's limit: the histogram is then full and the picture is not
// counted.
bool StartCounts(ConversionState& state, bool startsNew, bool countsPicture, bool loaded) {
  const PictureGeometry& geometry = state.Plan.Geometry;
  const int version = state.Options.HistogramVersion;
  if (startsNew)
    state.Report.Carry.HistogramNew = false;
  else if (state.Options.Histogram == HistogramUse::AddTo && state.Series)
    state.Series->Load(HistogramUse::AddTo, false, loaded);
  if (!loaded && !(state.Series && state.Series->HoldsUnkeptCounts())) {
    if (state.Counts().Version == version)
      HistogramClear(state.Counts());
    else
      HistogramStart(state.Counts(), version);
  } else if (version == 2) {
    HistogramWiden(state.Counts());
  }
  return countsPicture &&
         !HistogramAddTotal(state.Counts(),
                            uint64_t{geometry.OutWidth} * static_cast<uint16_t>(geometry.OutHeight - geometry.TopLines));
}

// Loads or starts the series' counts and counts the kept lines into them,
// in the picture's turn, as the first pass would have. Anything one worker
// would have seen in the middle of that pass runs the picture again instead.
void CountInTurn(ConversionState& state) {
  HistogramSeries& series = *state.Series;
  const PictureGeometry& geometry = state.Plan.Geometry;
  series.TakeTurn(state.Report.Carry);
  series.BeginLoadText();
  bool totalFull = false;
  try {
    totalFull = StartCounts(state, state.Report.Carry.HistogramNew, true, false);
  } catch (const ConversionFailure&) {
    series.EndLoadText();
    throw RunPictureAgainInTurn{};
  }
  series.EndLoadText();
  Histogram& counts = state.Counts();
  if (totalFull || HistogramFull(counts)) throw RunPictureAgainInTurn{};
  DataStream& lines = *state.CountedLines;
  lines.Seek(0);
  const uint32_t lineBytes = uint32_t{geometry.OutWidth} * 3;
  std::vector<uint8_t>& line = state.Work.RgbLine;
  for (uint32_t y = geometry.TopLines; y < geometry.OutHeight; ++y) {
    lines.Read(line.data(), lineBytes);
    HistogramAddLine(counts, line.data(), geometry.OutWidth);
    if (HistogramFull(counts)) throw RunPictureAgainInTurn{};
  }
  state.CountedLines.reset();
  series.Counted();  // as the first pass leaves it
  if (!state.Plan.TwoPass) series.ReleaseTurn(state.Report.Carry);
}

// The line buffers and the assignment's error rows follow the picture's
// width; they only grow, so a batch of equal pictures takes them once.
void SizeLineBuffers(ConversionState& state) {
  ConversionWorkspace& work = state.Work;
  const uint32_t width = state.Plan.Geometry.OutWidth;
  if (work.RgbLine.size() < RgbLineBytesFor(width)) work.RgbLine.resize(RgbLineBytesFor(width));
  // One byte more: a writer of even-length lines (PCX) reads a pad byte past an odd width.
  if (work.IndexLine.size() < width + 1) work.IndexLine.resize(width + 1);
  for (std::vector<uint8_t>& line : work.RgbGroup)
    if (line.size() < work.RgbLine.size()) line.resize(work.RgbLine.size());
  for (std::vector<uint8_t>& line : work.IndexGroup)
    if (line.size() < work.IndexLine.size()) line.resize(work.IndexLine.size());
  if (!work.AssignErrors || work.AssignErrors->Width() < width)
    work.AssignErrors = std::make_unique<ErrorRows>(width);
}

void CloseWriter(ConversionState& state) {
  if (!state.Writer) return;
  state.Writer->Finish();
  DataStream& stream = *state.Writer->Stream;
  stream.Flush();
  bool failed = stream.Status != StreamOk;
  state.Writer.reset();
  if (failed) Fail(ConversionError::WriteError, "Error writing " + state.OutputName());
  // A picture cut short by a full histogram leaves no file.
  if (state.HistogramOverflow) return;
  const ConversionOutput& output = state.Request.Output;
  if (output.Commit && !output.Commit()) Fail(ConversionError::WriteError, "Error writing " + state.OutputName());
}

void FillStatistics(ConversionState& state, bool totalFull) {
  ConversionStatistics& statistics = state.Report.Statistics;
  const PicturePlan& plan = state.Plan;
  statistics.HistogramBuilt = plan.BuildHistogram;
  if (plan.BuildHistogram) statistics.HistogramFill = totalFull ? 100 : HistogramFillPercent(state.Counts());
  statistics.Previewed = plan.Geometry.ShowPreview;
  statistics.Colors = state.ColorCount;
  statistics.PaletteOffset = state.PaletteOffset;
  state.Report.OutputPalette = state.OutputPalette;
  if (state.HistogramOverflow) return;
  statistics.PaletteBuilt = plan.NeedsPalette && !plan.KeepInputPalette;
  if (statistics.PaletteBuilt) {
    GreatestBoxResult box = GreatestBox(state.Work.Builder);
    for (int c = 0; c < 3; ++c) {
      statistics.GreatestLow[c] = box.Low[c];
      statistics.GreatestHigh[c] = box.High[c];
    }
    statistics.GreatestVolume = box.Volume;
  }
}

void RunPicture(ConversionState& state) {
  ConversionReport& report = state.Report;
  const ConversionSettings& options = state.Options;
  ConversionWorkspace& work = state.Work;
  if (state.Request.Timer) state.StartTicks = state.Request.StartTicks ? *state.Request.StartTicks : state.Request.Timer->ReadTicks();
  BuildTransferTables(work.Transfer, options.Contrast, options.Brightness, options.Gamma);

  PictureFacts facts = InputFacts(state);
  state.Plan = PlanPicture(options, facts, report.Carry);
  const PicturePlan& plan = state.Plan;
  const PictureGeometry& geometry = plan.Geometry;
  report.Carry.DepthReduction = plan.DepthReduction;
  report.Statistics.InWidth = geometry.InWidth;
  report.Statistics.InHeight = geometry.InHeight;
  report.Statistics.OutWidth = geometry.OutWidth;
  report.Statistics.OutHeight = geometry.OutHeight;
  if (plan.TakesPreditherRows) state.PreditherErrors = std::make_unique<ErrorRows>(geometry.OutWidth);

  if (plan.OutputTypeRefused)
    Fail(ConversionError::OutputTypeRefused, "Output type not supported with this format");
  if (plan.TooLarge) Fail(ConversionError::PictureTooLarge, "Picture too large!");

  if (!facts.HasOutput && !geometry.ShowPreview && options.Histogram != HistogramUse::AddTo) {
    Tell(state, ConversionText::Message, "Nothing to do (neither save nor display)!");
    report.Outcome = ConversionOutcome::Skipped;
    report.Error = ConversionError::NothingToDo;
    return;
  }
  if (!state.Series && plan.BuildHistogram && !work.OwnCounts.Storage) HistogramAllocate(work.OwnCounts);
  state.Flags = PictureFlags{};
  SizeLineBuffers(state);
  state.PaletteOffset = 0;
  if (work.Transfer.TransferActive && geometry.InputPaletted) ApplyTransferToPalette(work.Transfer, state.InputPalette);
  if (plan.KeepInputPalette) {
    state.OutputPalette = state.InputPalette;
    state.ColorCount = 256;
  }

  // A picture of a shared series counts in its turn: after the first pass
  // when it can keep the lines, else from the start.
  HistogramSeries* series = state.Series;
  bool countLater = false;
  if (series && series->Shared() && !series->TurnHeld()) {
    countLater = series->MayCountLater() && plan.CountPicture && KeepCountedLines(state);
    if (!countLater) {
      series->TakeTurn(report.Carry);
      state.Plan.StartsNewHistogram = plan.BuildHistogram && report.Carry.HistogramNew;
    }
  }

  bool totalFull = false;
  if (countLater) {
    series->MarkLoadText();
  } else if (plan.BuildHistogram) {
    bool loaded = false;
    if (options.Histogram == HistogramUse::BuildFrom && series &&
        !series->Load(HistogramUse::BuildFrom, false, loaded)) {
      // No output was made: the picture counts as skipped.
      report.Outcome = ConversionOutcome::Skipped;
      report.Error = ConversionError::HistogramUnavailable;
      return;
    }
    totalFull = StartCounts(state, plan.StartsNewHistogram, plan.CountPicture, loaded);
  }

  if (plan.TwoPass) MakeLineStore(state);
  state.HistogramOverflow = totalFull || HistogramFull(state.Counts());
  int lastPass = plan.TwoPass ? 1 : 0;
  for (int pass = 0; pass <= lastPass && !state.HistogramOverflow; ++pass) {
    state.Flags.PassNumber = pass;
    state.Flags.FirstPass = pass == 0;
    state.Flags.LastPass = pass == lastPass;
    RunLinePass(state);
    report.Statistics.Passes = static_cast<uint8_t>(pass + 1);
    if (countLater && pass == 0) CountInTurn(state);
  }
  state.LineStore.reset();
  CloseWriter(state);
  FillStatistics(state, totalFull);
  if (state.HistogramOverflow) {
    report.Outcome = ConversionOutcome::Failed;
    report.Error = ConversionError::HistogramFull;
    report.Message = "Histogram filled 100%";
  }
}

}  // namespace

ConversionReport ConvertPicture(const ConversionRequest& request, ConversionEvents& events,
                                const CancelRequest& cancel) {
  std::unique_ptr<ConversionWorkspace> ownWork;
  ConversionReport failed;
  failed.Outcome = ConversionOutcome::Failed;
  failed.Carry = request.Carry ? *request.Carry : StartingCarry(request.Settings);
  try {
    if (!request.Workspace) ownWork = std::make_unique<ConversionWorkspace>();
  } catch (const std::bad_alloc&) {
    failed.Error = ConversionError::OutOfMemory;
    failed.Message = "Out of memory!";
    return failed;
  }
  ConversionState state(request, events, cancel, request.Workspace ? *request.Workspace : *ownWork);
  // Whatever way the conversion ends, it leaves no preview on and no
  // unfinished output behind.
  auto cleanUp = [&state](bool finished) {
    state.LineStore.reset();
    state.CountedLines.reset();
    state.Writer.reset();
    if (state.PreviewOn) {
      state.PreviewOn = false;
      state.Events.LeavePreview();
    }
    if (!finished && state.Request.Output.Discard) state.Request.Output.Discard();
  };
  try {
    RunPicture(state);
    cleanUp(state.Report.Outcome == ConversionOutcome::Converted);
    return std::move(state.Report);
  } catch (const ConversionFailure& failure) {
    cleanUp(false);
    state.Report.Outcome = ConversionOutcome::Failed;
    state.Report.Error = failure.Error;
    state.Report.Message = failure.Message;
    return std::move(state.Report);
  } catch (const std::bad_alloc&) {
    cleanUp(false);
    state.Report.Outcome = ConversionOutcome::Failed;
    state.Report.Error = ConversionError::OutOfMemory;
    state.Report.Message = "Out of memory!";
    return std::move(state.Report);
  } catch (...) {
    // An event's or the series' own exception goes on to the caller.
    cleanUp(false);
    throw;
  }
}
