#pragma once
// Histogram files. "KVT1": packed planes, both escape tables, the total.
// "KVT2": the total and every non-zero cell's exact count, in cell order.
// A histogram is saved in its own version; a load gives it the file's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/stream.h"
#include "reduce/histogram.h"

constexpr size_t PackBufferSize = 8193;

// What a load found; anything but Loaded leaves the histogram as it was.
enum class HistogramLoadResult { Loaded, Missing, Corrupt, LaterVersion };
HistogramLoadResult LoadHistogramFile(Histogram& histogram, const std::string& name);
// A failed save leaves an existing file of that name as it was.
enum class HistogramSaveResult { Saved, CantCreate, DiskError };
HistogramSaveResult SaveHistogramFile(const Histogram& histogram, const std::string& name);

enum class HistogramImageResult { Ok, Corrupt, LaterVersion };
// The file's bytes from the stream's current position. Anything but Ok
// leaves the histogram untouched.
HistogramImageResult ReadHistogramImage(DataStream& stream, Histogram& histogram);
// Writes the file's bytes from position 0 and flushes; false when the
// stream reported an error.
bool WriteHistogramImage(DataStream& stream, const Histogram& histogram);

size_t PackPlane(const uint8_t* plane, uint8_t* packed);
// False when the packed data does not describe exactly 4096 cells.
bool UnpackPlane(const uint8_t* packed, size_t length, uint8_t* plane);
