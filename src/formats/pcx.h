#pragma once
// PCX: read 8-bit pictures with one plane (palette trailer) or three planes
// (true colour), and pictures of up to 16 colours in 1, 2 or 4 bits per
// pixel and up to 4 planes (header palette), delivered as indices; written as 256 colours with the palette trailer, or as
// three planes for true-colour kinds. A grey picture gets a grey ramp as its
// palette, or viewers would show it black.
#include <vector>

#include "formats/picture.h"

class PcxReader : public PictureReader {
 public:
  explicit PcxReader(std::unique_ptr<DataStream> stream);
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void ReadPalette(Palette& palette) override;
  void Restart() override;
  void SetSize(uint16_t maxX, uint16_t maxY) override;

  std::vector<uint8_t> Buffer;
  uint16_t BufferSize = 16384;
  uint16_t BufferPos = 0;
  // The file's layout when it holds fewer than 8 bits a pixel (0 otherwise).
  uint8_t FileBits = 0;
  uint8_t FilePlanes = 0;
  uint32_t FilePlaneBytes = 0;

 private:
  bool HoldsEnoughData();
  void Fill();
  uint8_t NextByte();
  void DecodeRuns(uint8_t* buffer, uint32_t count);
  void UnpackLine();

  uint8_t HeaderPalette[48] = {};
  std::vector<uint8_t> FileLine;  // one line of all planes as stored
  std::vector<uint8_t> Indices;   // that line, one index a pixel
  uint32_t LinePos = 0;           // bytes of Indices delivered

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
