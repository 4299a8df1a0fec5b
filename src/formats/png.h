#pragma once
// PNG through libspng: every colour type, bit depth and interlace is read;
// written as 8-bit indexed, 8-bit grey, RGB or RGBA.
#include <memory>

#include "formats/picture.h"

// zlib level of every PNG written.
constexpr int PngCompressionLevel = 6;

// The reader delivers palette indexes for an indexed PNG (its PLTE as the
// palette), grey levels for grey ones, and blue, green, red for colour;
// 16-bit samples by their high byte, alpha dropped. A stated width or height
// above 65535 is StatusTooLarge.
std::unique_ptr<PictureReader> MakePngReader(std::unique_ptr<DataStream> stream, bool flip);
// kind 8 is indexed, or grey with gray set; 16, 24 and 32 are written as RGB,
// RGB and RGBA. Returns nullptr when the stream failed.
std::unique_ptr<PictureWriter> MakePngWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool gray);
