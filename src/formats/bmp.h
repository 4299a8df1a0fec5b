#pragma once
// BMP: the OS/2 12-byte header, OS/2 2.x headers of 16 to 64 bytes, and
// the 40-, 52-, 56-, 108- and 124-byte Windows headers; 1, 2, 4, 8, 16, 24
// and 32 bits, run-length RLE8 and RLE4, and bit fields with any contiguous
// masks at 16 and 32 bits. Input only.
#include <vector>

#include "formats/picture.h"

class BmpReader : public RawLineReader {
 public:
  BmpReader(std::unique_ptr<DataStream> stream, bool flip);
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void ReadPalette(Palette& palette) override;
  int32_t PalettePosition() override { return PaletteStart; }
  void Restart() override;
  bool ReadsLinesAsStored() const override { return Compression == 0 && !Decoded; }

  int32_t PaletteStart = 54;
  uint32_t PaletteEntries = 0;
  uint32_t EntryBytes = 4;  // 3 in OS/2 bitmaps
  int32_t PixelStart = 0;
  uint16_t FileBits = 0;     // bits per pixel in the file
  uint32_t Compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 bit fields with alpha
  // Where a bit-field component lies in the pixel.
  struct Channel {
    uint32_t Shift = 0;
    uint32_t Bits = 0;  // 0: the component is 0
  };
  // Bit fields other than 5-5-5, 5-6-5 and 8-8-8: blue, green, red widened
  // to 24 bits.
  bool Masked = false;
  Channel Masks[3];
  // Lines that are not the file's bytes (packed pixels, runs, 5-6-5 words)
  // are decoded one at a time into LineBuffer.
  bool Decoded = false;

 private:
  // Where a line of a run-length bitmap begins: the next code, and the
  // column a delta escape left off at.
  struct RunStart {
    int64_t Offset = -1;  // -1: no code starts this line (it is index 0 throughout)
    uint32_t Column = 0;
  };
  void IndexRuns();
  void DecodeLine(uint32_t fileLine);
  void DecodeRuns(const RunStart& start);

  uint16_t Width = 0;
  uint16_t Height = 0;
  std::vector<RunStart> LineStarts;  // in file order
  bool Indexed = false;
  uint64_t SetPixels = 0;  // that the run-length codes give a value
  std::vector<uint8_t> LineBuffer;
  std::vector<uint8_t> FileLine;
  uint32_t Line = 0;  // lines delivered in this pass
};
