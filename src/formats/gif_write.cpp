#include "formats/picture.h"
std::unique_ptr<PictureWriter> MakeGifWriter(std::unique_ptr<DataStream>, uint16_t, uint16_t, uint8_t) { return nullptr; }
