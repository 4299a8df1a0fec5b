#pragma once
#include "run/state.h"

// Takes the lock of the histogram write file (-hn, -ha) once per run and
// holds it until the run ends, so that runs adding to one file take turns
// instead of saving over each other's counts. Called before the write
// file's first load and before every save.
void LockHistogramWriteFile(RunState& state);
