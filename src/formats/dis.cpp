#include "formats/picture.h"
std::unique_ptr<PictureReader> MakeDisReader(std::unique_ptr<DataStream>) { return nullptr; }
std::unique_ptr<PictureWriter> MakeDisWriter(std::unique_ptr<DataStream>, uint16_t, uint16_t) { return nullptr; }
