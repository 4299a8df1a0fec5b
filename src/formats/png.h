#pragma once
// PNG through libspng: every colour type, bit depth and interlace is read;
// written as 8-bit indexed, 8-bit grey, RGB or RGBA.
#include <memory>

#include "formats/picture.h"

// zlib level of every PNG written. On a 1280 x 960 picture level 5 stores the
// indexed output within 1% of level 6's size in about half level 6's time
// (RGB: 3% larger, 40% faster); levels 3 and 4 save little more time and
// give up 1.5-2.5% (RGB 6-13%).
constexpr int PngCompressionLevel = 5;

// The reader delivers palette indexes for an indexed PNG (its PLTE as the
// palette), grey levels for grey ones, and blue, green, red for colour;
// 16-bit samples by their high byte, alpha dropped. A stated width or height
// above 65535 is StatusTooLarge.
std::unique_ptr<PictureReader> MakePngReader(std::unique_ptr<DataStream> stream, bool flip);
// kind 8 is indexed, or grey with gray set; 16, 24 and 32 are written as RGB,
// RGB and RGBA. Returns nullptr when the stream failed.
std::unique_ptr<PictureWriter> MakePngWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool gray);
