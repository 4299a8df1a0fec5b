/*
 * Adds several histogram files into one sum and saves it. The names are all expanded first, then
 * each file is read into a second histogram and merged into the sum, so two histograms are enough
 * for however many files there are. The lock on the sum's name is held from before the test for an
 * existing file until the function returns. Saving is the last step, so a sum that fills up leaves
 * no file.
 */
#include "run/merge.h"

#include "cli/names.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/program_exit.h"
#include "reduce/histogram_file.h"
#include "reduce/histogram_merge.h"

namespace {

bool HasWildcards(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// The files a name stands for. A pattern never takes in the sum's own
// file: merging again with +o would count the last sum twice.
struct ShareName {
  std::string Dos;
  std::string Written;
};

std::vector<ShareName> ExpandName(RunState& state, const std::string& name, const std::string& written) {
  // A plain name is taken as it stands, even the sum's own, and nothing looks for the file until
  // ReadShare opens it.
  if (!HasWildcards(name)) return {{name, written}};
  const std::string& sumName = state.Options.MergeHistogramsFile;
  const std::string sumPath = FullPathName(sumName);
  std::vector<ShareName> names;
  for (const std::string& found : SearchFiles(name)) {
    // The pattern's directory goes back in front of each name found: H\*.HST with A.HST found
    // gives H\A.HST. The comparison uses full paths, since the sum may be named in another way
    // than the pattern.
    std::string path = WithBackslash(DirectoryOf(name)) + found;
    if (FullPathName(path) != sumPath) names.push_back({path, WithBackslash(DirectoryOf(written)) + found});
  }
  if (names.empty()) state.Msg.ErrorExit(ExitInputError, ShownName(name, written) + " not found!");
  return names;
}

void ReadShare(RunState& state, const ShareName& name, Histogram& histogram) {
  std::unique_ptr<DataStream> stream = OpenInputFile(name.Dos, false);
  const std::string shown = ShownName(name.Dos, name.Written);
  if (!stream || stream->Status != StreamOk) state.Msg.ErrorExit(ExitInputError, shown + " not found!");
  state.Msg.PrintMessage("Reading histogram " + shown);
  switch (ReadHistogramImage(*stream, histogram)) {
    case HistogramImageResult::Ok:
      return;
    case HistogramImageResult::LaterVersion:
      state.Msg.ErrorExit(ExitInputError, "Need later version of Huevat to read this histogram!");
    case HistogramImageResult::Corrupt:
      break;
  }
  state.Msg.ErrorExit(ExitInputError, "Histogram file corrupt!");
}

}  // namespace

int MergeHistogramFiles(RunState& state) {
  const Settings& options = state.Options;
  const std::string& sumName = options.MergeHistogramsFile;
  const std::string& sumWritten = options.MergeHistogramsFileWritten;
  if (options.MergeInputs.empty()) state.Msg.ShowUsage();
  state.Msg.ShowBanner();

  // Held to the end, so that no -ha run saves between the test and the save.
  std::unique_ptr<CompanionLock> lock =
      LockCompanion(sumName, [&] { state.Msg.PrintMessage("Waiting for " + ShownName(sumName, sumWritten, true) + "..."); });
  if (!options.Overwrite && FileExists(sumName)) {
    state.Msg.PrintMessage(ShownName(sumName, sumWritten, true) + " exists, skipped.");
    return ExitSkipped;
  }

  std::vector<ShareName> names;
  // MergeInputs and MergeInputsWritten run in step: entry i of both is the same argument, once for
  // opening and once for showing.
  for (size_t i = 0; i < options.MergeInputs.size(); ++i)
    for (ShareName& found : ExpandName(state, options.MergeInputs[i], options.MergeInputsWritten[i]))
      names.push_back(std::move(found));

  Histogram sum, share;
  HistogramAllocate(sum);
  HistogramAllocate(share);
  // Version 2 when asked for, or as soon as a share is.
  HistogramStart(sum, options.HistogramVersion);
  for (const ShareName& name : names) {
    ReadShare(state, name, share);
    if (HistogramMerge(sum, share) == HistogramMergeResult::Full) {
      // As a conversion whose histogram fills up: no file, exit code 7.
      if (!options.Quiet) {
        state.Con.Write("Histogram filled 100%");
        state.Con.EndLine();
      }
      // The hint depends on the sum's version, as a sum already at version 2 gains nothing from
      // the option.
      if (sum.Version == 1)
        state.Msg.PrintMessage("The sum does not fit a version 1 histogram: add --histogram-version=2");
      return ExitHistogramFull;
    }
  }
  return SaveHistogramAs(state, sum, sumName, sumWritten) ? ExitOk : ExitOutputError;
}
