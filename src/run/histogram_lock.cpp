#include "run/histogram_lock.h"

#include "platform/file_lock.h"
#include "platform/files.h"

void LockHistogramWriteFile(RunState& state) {
  const std::string& name = state.Options.HistogramWriteFile;
  // Workers of a parallel batch leave the lock to the main thread.
  if (name.empty() || state.HistogramLockTaken || state.Turn) return;
  state.HistogramLockTaken = true;
  state.HistogramLock = LockCompanion(name, [&state, &name] {
    state.Msg.PrintMessageOnOwnLine("Waiting for " + ShownName(name, state.Options.HistogramWriteFileWritten, true) +
                                    "...");
  });
}
