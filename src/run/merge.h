#pragma once
#include "run/state.h"

// --merge-histograms: adds up the histogram files of a series counted in
// shares into one file and returns the exit code.
int MergeHistogramFiles(RunState& state);
