#pragma once
// BMP: uncompressed bitmaps with the 40-byte header, 8, 16, 24 or 32 bits.
#include "formats/picture.h"

class BmpReader : public RawLineReader {
 public:
  BmpReader(std::unique_ptr<DataStream> stream, bool flip);
  void ReadPalette(Palette& palette) override;
  int32_t PalettePosition() override { return 54; }
};
