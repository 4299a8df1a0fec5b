#pragma once
// JPEG through libjpeg-turbo, read only: baseline and progressive, grey and
// colour, decoded as djpeg decodes (accurate integer DCT, fancy upsampling).
// CMYK and YCCK are refused as a bad format; EXIF orientation is not looked at.
#include <memory>

#include "formats/picture.h"

// Grey JPEGs deliver grey levels, colour ones blue, green, red.
std::unique_ptr<PictureReader> MakeJpegReader(std::unique_ptr<DataStream> stream, bool flip);
