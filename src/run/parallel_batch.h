#pragma once
// A batch converted on several workers (--jobs) with the files, console text
// and exit code of the one-worker run.
#include <functional>
#include <string>
#include <vector>

#include "run/state.h"

struct PictureNames {
  std::string Input;
  std::string Output;  // empty without -o
  std::string InputWritten;  // as the user wrote them, for messages
  std::string OutputWritten;
};
// The names the batch gives a file its directory search found.
PictureNames NamesOfFoundFile(const RunState& state, const std::string& foundName);

// One picture of the batch: its names, the checks before it, and its
// conversion telling events to events. Prints nothing: RenderOutcome does.
// commit, when given, stands in for the rename that makes an output appear.
PictureOutcome ConvertFoundFile(RunState& state, const std::string& foundName, ConversionEvents& events,
                               const CancelRequest& cancel,
                               const std::function<bool(const std::string&)>& commit = {});

// Converts the found files on up to Options.Jobs workers when the batch
// allows it and returns true; false leaves the batch to the caller's loop
// untouched. Throws ProgramExit as the one-worker run would, after the text
// and files of the pictures before the one that ended it.
bool RunBatchInParallel(RunState& state, const std::vector<std::string>& found);
