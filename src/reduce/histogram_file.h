#pragma once
// "KVT1" histogram files: packed planes, both escape tables, the total.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/stream.h"
#include "reduce/histogram.h"

class Messages;

constexpr size_t PackBufferSize = 8193;

enum class HistogramFileRole { Read, Write };
// Succeeds without reading when name is empty. Sets loaded when it filled
// the histogram; a refused file leaves the histogram as it was.
bool LoadHistogramFile(Histogram& histogram, const std::string& name, HistogramFileRole role, Messages& messages,
                       bool& loaded);
// Returns false when the file could not be written completely; an existing
// file of that name is then left as it was.
bool SaveHistogramFile(const Histogram& histogram, const std::string& name, Messages& messages);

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
