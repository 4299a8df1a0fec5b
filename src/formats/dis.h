#pragma once
// DIS: a size header, then per line its number and the red, green and blue
// planes.
#include <vector>

#include "formats/picture.h"

class DisReader : public PictureReader {
 public:
  explicit DisReader(std::unique_ptr<DataStream> stream);
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void Restart() override;

  uint16_t LinePos = 0;
};

class DisWriter : public PictureWriter {
 public:
  DisWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height);
  void WriteLine(const uint8_t* line) override;

  uint16_t Width = 0;
  uint16_t LineNumber = 0;

 private:
  std::vector<uint8_t> PlaneBuffer;
};
