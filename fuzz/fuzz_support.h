#pragma once
// What the harnesses share: opening bytes as the program opens a picture or
// a histogram file, and reading them as its passes do. Only this file and
// its .cpp know the program's reader-making and loading calls.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/picture.h"
#include "reduce/histogram.h"
#include "reduce/histogram_file.h"

// Pictures above this many pixels are skipped, so runs stay fast.
constexpr uint32_t FuzzMaxPixels = 65536;

// A reader for the bytes as if they were a file with this extension ("TGA",
// "PCX", ...), on the stream kind the program opens for it. Null where the
// program would report the format as unsupported.
std::unique_ptr<PictureReader> OpenPictureBytes(const uint8_t* data, size_t size, const char* extension, bool flip);

// Opens the bytes and, when the program would go on with the picture, reads
// its palette and every line of both passes as the line pass does; and
// opens and converts them through the public API as a caller would.
void FuzzPicture(const uint8_t* data, size_t size, const char* extension, bool flip);

// The histogram file loader on the bytes, into an allocated histogram.
HistogramImageResult LoadHistogramBytes(const uint8_t* data, size_t size, Histogram& histogram);

// The options that shape palette construction and assignment, in the
// ranges the command line allows.
struct PaletteChoices {
  uint16_t MaxColors = 256;  // 1..256
  uint16_t FirstEntry = 1;   // 1..256
  uint16_t ErrorLimit = 12;  // 1..256
};
// The histogram file through the public API: loaded from memory, saved and
// loaded again.
void FuzzHistogramThroughApi(const uint8_t* data, size_t size);

// Builds a palette from a loaded histogram and assigns a few small lines to
// it with every assignment method, through the search's own inverse map.
void FuzzPaletteAndAssign(Histogram& histogram, const PaletteChoices& choices);
