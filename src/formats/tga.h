#pragma once
// TGA: read types 1, 2, 3, 9, 10, 11; written as types 1, 2, 3.
#include <vector>

#include "formats/picture.h"

class TgaReader : public RawLineReader {
 public:
  TgaReader(std::unique_ptr<DataStream> stream, bool flip);
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void ReadPalette(Palette& palette) override;
  int32_t PalettePosition() override { return MapStart; }
  void Restart() override;
  void SetSize(uint16_t maxX, uint16_t maxY) override;
  void ReadRaw(uint8_t* buffer, uint32_t count) override;
  bool ReadsLinesAsStored() const override { return !RunLength; }

  bool RunLength = false;
  bool DropAlpha = false;
  bool RightToLeft = false;  // descriptor bit 4: each line is stored mirrored
  int32_t MapStart = 18;    // after the header and the image ID field
  int32_t PixelStart = 18;  // after the colour map
  uint16_t MapFirst = 0;
  uint16_t MapLength = 0;
  uint8_t MapEntryBits = 0;

 private:
  // Where a line of a run-length picture begins: the file offset of the next
  // packet header, or inside a packet that carries over from the line before.
  struct PacketState {
    int64_t Offset = -1;  // -1: the data ended before this line (it reads as zeros)
    uint8_t Left = 0;     // pixels of the current packet not yet delivered
    bool Run = false;
    uint8_t Value[4] = {};
  };
  void ReadLines(uint8_t* buffer, uint32_t count);
  void ReadMirrored(uint8_t* buffer, uint32_t count);
  void IndexLines();
  void StartLine();
  void DecodePackets(uint8_t* buffer, uint32_t count);
  void ReadWithExtraBytes(uint8_t* buffer, uint32_t count);
  uint32_t FilePixelBytes() const;

  std::vector<PacketState> LineStarts;  // in file order
  uint16_t IndexedMaxX = 0;
  uint16_t IndexedMaxY = 0;
  bool Indexed = false;
  uint64_t PacketPixels = 0;  // that the packets give, up to the picture's end
  uint32_t Line = 0;  // lines delivered in this pass
  PacketState Packet;
  uint8_t RawPixels[128 * 4] = {};  // the undelivered rest of a raw packet
  uint32_t RawNext = 0;
  uint8_t Pixel[4] = {};
  uint32_t PixelUsed = 0;  // bytes of Pixel delivered; a request may end inside a pixel
  bool DataEnded = false;
  std::vector<uint8_t> Mirrored;  // the line being handed out, put left to right
  uint32_t MirroredPos = 0;
};

class TgaWriter : public PictureWriter {
 public:
  TgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool gray);
  void WritePalette(const Palette& palette) override;
  void WriteLine(const uint8_t* line) override;
  int32_t PalettePosition() override { return 18; }

  uint32_t LineLength = 0;

 private:
  uint8_t Kind = 0;
  std::vector<uint8_t> Opaque;  // 32-bit lines with their fourth bytes made 255
};
