#pragma once
// PCX: read 8-bit pictures with one plane (palette trailer) or three planes
// (true colour); written as 256 colours with the palette trailer, or as
// three planes for true-colour kinds. A grey picture gets a grey ramp as its
// palette, or viewers would show it black.
#include <vector>

#include "formats/picture.h"

class PcxReader : public PictureReader {
 public:
  explicit PcxReader(std::unique_ptr<DataStream> stream);
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void Restart() override;

  std::vector<uint8_t> Buffer;
  uint16_t BufferSize = 16384;
  uint16_t BufferPos = 0;

 private:
  bool HoldsEnoughData();
  void Fill();
  uint8_t NextByte();
  void CountDecoded(uint32_t count);

  // Line bytes the header states and those decoded before the data ended,
  // and the bytes of the buffer that came from the file.
  uint64_t StatedBytes = 0;
  uint64_t DecodedBytes = 0;
  bool PastEnd = false;
  bool DataEnded = false;
  uint32_t FileBytes = 0;
};

class PcxWriter : public PictureWriter {
 public:
  PcxWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool grey);
  ~PcxWriter() override { Finish(); }
  void Finish() override;
  void WritePalette(const Palette& palette) override;
  void WriteLine(const uint8_t* line) override;

  uint8_t Header[128] = {};
  std::vector<uint8_t> PackBuffer;
  Palette PaletteCopy{};

 private:
  void PackPlane(const uint8_t* plane);
  uint16_t Width = 0;
  uint16_t BytesPerLine = 0;
  uint8_t Kind = 8;
  bool Finished = false;
  std::vector<uint8_t> PlaneBuffer;
};
