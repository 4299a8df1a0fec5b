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
std::vector<std::string> ExpandName(RunState& state, const std::string& name) {
  if (!HasWildcards(name)) return {name};
  const std::string& sumName = state.Options.MergeHistogramsFile;
  const std::string sumPath = FullPathName(sumName);
  std::vector<std::string> names;
  for (const std::string& found : SearchFiles(name)) {
    std::string path = WithBackslash(DirectoryOf(name)) + found;
    if (FullPathName(path) != sumPath) names.push_back(path);
  }
  if (names.empty()) state.Msg.ErrorExit(ExitInputError, name + " not found!");
  return names;
}

void ReadShare(RunState& state, const std::string& name, Histogram& histogram) {
  std::unique_ptr<DataStream> stream = OpenInputFile(name, false);
  if (!stream || stream->Status != StreamOk) state.Msg.ErrorExit(ExitInputError, name + " not found!");
  state.Msg.PrintMessage("Reading histogram " + name);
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
  if (options.MergeInputs.empty()) state.Msg.ShowUsage();
  state.Msg.ShowBanner();

  // Held to the end, so that no -ha run saves between the test and the save.
  std::unique_ptr<CompanionLock> lock =
      LockCompanion(sumName, [&] { state.Msg.PrintMessage("Waiting for " + sumName + "..."); });
  if (!options.Overwrite && FileExists(sumName)) {
    state.Msg.PrintMessage(sumName + " exists, skipped.");
    return ExitSkipped;
  }

  std::vector<std::string> names;
  for (const std::string& name : options.MergeInputs)
    for (std::string& found : ExpandName(state, name)) names.push_back(std::move(found));

  Histogram sum, share;
  HistogramAllocate(sum);
  HistogramAllocate(share);
  HistogramClear(sum);
  for (const std::string& name : names) {
    ReadShare(state, name, share);
    if (HistogramMerge(sum, share) == HistogramMergeResult::Full) {
      // As a conversion whose histogram fills up: no file, exit code 7.
      if (!options.Quiet) {
        state.Con.Write("Histogram filled 100%");
        state.Con.EndLine();
      }
      return ExitHistogramFull;
    }
  }
  return SaveHistogramAs(state, sum, sumName) ? ExitOk : ExitOutputError;
}
