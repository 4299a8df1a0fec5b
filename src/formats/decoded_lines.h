#pragma once
// Base of the readers whose codec library decodes whole lines (PNG, JPEG):
// it hands the lines out in any split of requests, starts the library only
// at the first request after Restart, and keeps the whole picture in memory
// only when the lines cannot come in file order (flipped, or interlaced).
#include <vector>

#include "formats/picture.h"

class DecodedLineReader : public PictureReader {
 public:
  DecodedLineReader(std::unique_ptr<DataStream> stream, bool flip);
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void Restart() override;
  bool KeepsWholePicture() const override { return Flip || WholeInOrder; }

  // Bytes one delivered line holds, and the lines the file states.
  uint32_t LineSize = 0;
  uint32_t Lines = 0;
  bool Flip = false;
  // The library cannot give lines in file order one by one.
  bool WholeInOrder = false;

  // A buffer for the whole picture, at most this size: beyond it the
  // picture counts as not fitting into memory.
  static constexpr uint64_t MaxWholeBytes = uint64_t{1} << 30;

 protected:
  // Opens the library on the stream from its start; false when that fails
  // (the picture then reads as zeros).
  virtual bool StartDecoding() = 0;
  // The next line in file order, LineSize bytes; false when the data is
  // damaged or ends here: this line and all later ones then read as zeros.
  virtual bool DecodeLine(uint8_t* line) = 0;
  // The whole picture, top line first, into a zeroed buffer; lines the
  // data does not reach stay zero. The default decodes line by line.
  virtual void DecodeWhole(uint8_t* picture);
  virtual void StopDecoding() = 0;
  // The data ended after `decoded` pixels: far short of the picture, it is
  // refused rather than read as zeros.
  void DataEnded(uint64_t decoded);

 private:
  const uint8_t* NextLine();

  bool Started = false;
  bool Failed = false;
  uint32_t LineNumber = 0;  // of the line being delivered, in delivery order
  uint32_t LinePos = 0;
  const uint8_t* Current = nullptr;
  std::vector<uint8_t> Line;
  std::vector<uint8_t> Whole;
};
