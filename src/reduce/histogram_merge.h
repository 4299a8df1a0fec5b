#pragma once
// Adding histograms: the counts of a series made in shares, and the limit of
// a histogram's total.
#include <cstdint>

#include "reduce/histogram.h"

// The most pixels a histogram stands for: its total is a signed 32-bit count.
constexpr int64_t HistogramTotalLimit = INT32_MAX;

enum class HistogramMergeResult { Ok, Full };
// Adds the counts of addend to sum, cell by cell. Full when the result would
// need more escape entries than the tables hold, or its total would pass
// HistogramTotalLimit; sum is then left as it was. The escape entries of the
// result follow cube order, not the order in which cells grew.
HistogramMergeResult HistogramMerge(Histogram& sum, const Histogram& addend);

// Adds a picture's pixels to the total; false, and the total unchanged,
// when that would pass HistogramTotalLimit.
bool HistogramAddTotal(Histogram& histogram, uint64_t pixels);
