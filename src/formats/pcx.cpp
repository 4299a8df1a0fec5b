#include "formats/picture.h"
std::unique_ptr<PictureReader> MakePcxReader(std::unique_ptr<DataStream>) { return nullptr; }
std::unique_ptr<PictureWriter> MakePcxWriter(std::unique_ptr<DataStream>, uint16_t, uint16_t, uint8_t) { return nullptr; }
