#pragma once
// TGA: read types 1, 2, 3, 9, 10, 11; written as types 1, 2, 3.
#include "formats/picture.h"

class TgaReader : public RawLineReader {
 public:
  TgaReader(std::unique_ptr<DataStream> stream, bool flip);
  void ReadPalette(Palette& palette) override;
  int32_t PalettePosition() override { return 18; }
  void SetSize(uint16_t maxX, uint16_t maxY) override;
  void ReadRaw(uint8_t* buffer, uint32_t count) override;

  bool RunLength = false;
  bool DropAlpha = false;

 private:
  void ReadPackets(uint8_t* buffer, uint32_t count);
  void ReadWithExtraBytes(uint8_t* buffer, uint32_t count);
  uint32_t FilePixelBytes() const;
};

class TgaWriter : public PictureWriter {
 public:
  TgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool gray);
  void WritePalette(const Palette& palette) override;
  void WriteLine(const uint8_t* line) override;
  int32_t PalettePosition() override { return 18; }

  uint16_t LineLength = 0;
};
