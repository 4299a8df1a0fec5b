#include "formats/picture.h"
std::unique_ptr<PictureReader> MakeTgaReader(std::unique_ptr<DataStream>, bool) { return nullptr; }
std::unique_ptr<PictureWriter> MakeTgaWriter(std::unique_ptr<DataStream>, uint16_t, uint16_t, uint8_t, bool) { return nullptr; }
