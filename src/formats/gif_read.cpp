#include "formats/picture.h"
std::unique_ptr<PictureReader> MakeGifReader(std::unique_ptr<DataStream>) { return nullptr; }
