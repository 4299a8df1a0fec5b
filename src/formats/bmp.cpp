#include "formats/picture.h"
std::unique_ptr<PictureReader> MakeBmpReader(std::unique_ptr<DataStream>, bool) { return nullptr; }
