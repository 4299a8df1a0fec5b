#pragma once
// Adding histograms: the counts of a series made in shares, and the limit of
// a histogram's total.
#include <cstdint>

#include "reduce/histogram.h"

// The most pixels a version 1 histogram stands for: its total is a signed
// 32-bit count. A version 2 histogram's limit is WideTotalLimit.
constexpr int64_t HistogramTotalLimit = INT32_MAX;

enum class HistogramMergeResult { Ok, Full };
// Adds the counts of addend to sum, cell by cell. When either is version 2
// the sum becomes version 2, full only when its total would pass
// WideTotalLimit. Two version 1 histograms give version 1, full when the
// result would need more escape entries than the tables hold, or its total
// would pass HistogramTotalLimit. A full sum is left as it was. The escape
// entries of a version 1 result follow cube order, not the order in which
// cells grew.
HistogramMergeResult HistogramMerge(Histogram& sum, const Histogram& addend);

// Adds a picture's pixels to the total; false, and the total unchanged,
// when that would pass the limit of the histogram's version.
bool HistogramAddTotal(Histogram& histogram, uint64_t pixels);
