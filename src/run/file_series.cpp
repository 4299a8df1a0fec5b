// The run's histogram files (-hr, -hn, -ha) as the series of its conversions.
#include "cli/names.h"
#include "platform/files.h"
#include "reduce/histogram_file.h"
#include "run/histogram_lock.h"
#include "run/state.h"

namespace {

enum class HistogramFileRole { Read, Write };

// The write file is not read while a save is pending: the histogram in
// memory already holds more than the file. Otherwise it is read again before
// the picture, even though memory still holds the same counts, so that the
// console shows "Reading histogram..." (or "New histogram" and a cleared
// histogram when the file has gone) as a series always has. False when a
// named file could not be read; loaded tells whether the histogram was filled.
bool LoadHistogram(RunState& state, ConversionEvents& events, const std::string& name, const std::string& written,
                   HistogramFileRole role, bool& loaded) {
  auto tell = [&events](std::string_view text) { events.Text(ConversionText::Message, text); };
  if (name.empty()) return true;
  if (role == HistogramFileRole::Write && state.Batch.HistogramSavePending) return true;
  if (role == HistogramFileRole::Write && state.Batch.HistogramFileHoldsMemory) {
    // A worker's save waits for its playback; the file will hold what memory holds.
    tell("Reading histogram...");
    loaded = true;
    return true;
  }
  if (role == HistogramFileRole::Write) LockHistogramWriteFile(state);
  HistogramLoadResult result = LoadHistogramFile(state.Hist, name);
  if (result == HistogramLoadResult::Missing) {
    tell(role == HistogramFileRole::Write ? "New histogram" : ShownName(name, written) + " not found!");
    return false;
  }
  tell("Reading histogram...");
  if (result == HistogramLoadResult::LaterVersion)
    tell("Need later version of Huevat to read this histogram!");
  else if (result == HistogramLoadResult::Corrupt)
    tell("Histogram file corrupt!");
  if (result != HistogramLoadResult::Loaded) return false;
  loaded = true;
  return true;
}

}  // namespace

bool FileSeries::Load(HistogramUse use, bool startsNew, bool& loaded) {
  const Settings& options = State.Options;
  if (use == HistogramUse::BuildFrom)
    return LoadHistogram(State, Events, options.HistogramReadFile, options.HistogramReadFileWritten,
                         HistogramFileRole::Read, loaded);
  if (startsNew) return true;
  LoadHistogram(State, Events, options.HistogramWriteFile, options.HistogramWriteFileWritten, HistogramFileRole::Write,
                loaded);
  return true;
}

bool FileSeries::HoldsUnkeptCounts() const {
  return State.Batch.HistogramSavePending && !State.Options.HistogramWriteFile.empty();
}

void FileSeries::BeforePalette() {
  if (!State.Batch.HistogramSavePending) return;
  if (State.Turn)
    State.Turn->DeferSave(State);
  else
    SaveHistogram(State);
}

void FileSeries::TakeTurn(BatchCarry& carry) {
  State.Turn->Take(State);
  carry.HistogramNew = State.Batch.Carry.HistogramNew;
}

void FileSeries::ReleaseTurn(const BatchCarry& carry) {
  State.Batch.Carry.HistogramNew = carry.HistogramNew;
  State.Turn->Release(State);
}
