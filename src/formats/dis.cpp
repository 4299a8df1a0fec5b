/*
 * Reads and writes a picture as a 4-byte header, width then height as little-endian words,
 * followed by the lines. The reader passes the planes on as stored and drops each line's number,
 * using LinePos to know when one is due. The writer splits blue, green, red pixels into planes and
 * numbers the lines in the order of the WriteLine calls.
 */
#include "formats/dis.h"

#include <algorithm>

#include "platform/little_endian.h"

DisReader::DisReader(std::unique_ptr<DataStream> stream) : PictureReader(std::move(stream), SplitReads) {
  if (Status != StatusOk) return;
  uint8_t header[4];
  Stream->Seek(0);
  Stream->Read(header, sizeof header);
  uint16_t width = static_cast<uint16_t>(header[0] | header[1] << 8);
  uint16_t height = static_cast<uint16_t>(header[2] | header[3] << 8);
  BitsPerPixel = 24;
  Planes = 3;
  LineBytes = PlaneBytes = width;
  MaxX = static_cast<uint16_t>(width - 1);
  MaxY = static_cast<uint16_t>(height - 1);
  // A file of width 0 holds no pixel bytes to read as a picture of any size.
  if (width == 0) Status = StatusBadFormat;
  // Lines are stored raw: a number and three planes (4 bytes may state 12 GB).
  const uint64_t stated = uint64_t{height} * (2 + 3 * uint64_t{width});
  // The 4 header bytes do not count. At 100 by 50 a line takes 2 + 300 bytes, so stated is 15100.
  const int64_t data = std::max<int64_t>(int64_t{Stream->GetSize()} - 4, 0);
  const uint64_t pixels = uint64_t{width} * height;
  if (data == 0 || TooMuchMissing(pixels, PixelsOfUnits(static_cast<uint64_t>(data), stated, pixels)))
    Status = StatusBadFormat;
}

void DisReader::ReadData(uint8_t* buffer, uint32_t count) {
  // A request must stay within the current line: bytes read past its third plane would include the
  // next line's number.
  if (LinePos == 0) {
    uint8_t lineNumber[2];
    Stream->Read(lineNumber, sizeof lineNumber);
  }
  Stream->Read(buffer, count);
  uint32_t delivered = uint32_t{LinePos} + count;
  LinePos = static_cast<uint16_t>(delivered);
  // At width 100 the line is complete after 300 bytes, and the next call reads a number first.
  if (delivered >= 3u * LineBytes) LinePos = 0;
}

void DisReader::Restart() {
  Stream->Reset();
  Stream->Seek(4);
  LinePos = 0;
}

DisWriter::DisWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height)
    : PictureWriter(std::move(stream)), Width(width), PlaneBuffer(width) {
  uint8_t header[4];
  PutWord(header, width);
  PutWord(header + 2, height);
  Stream->Write(header, sizeof header);
}

void DisWriter::WriteLine(const uint8_t* line) {
  uint8_t number[2];
  PutWord(number, LineNumber++);
  Stream->Write(number, sizeof number);
  // Red, green, blue planes from the blue, green, red pixels.
  for (int byte = 2; byte >= 0; --byte) {
    // With Width 2, red comes from line[2] and line[5], blue from line[0] and line[3].
    for (uint32_t i = 0; i < Width; ++i) PlaneBuffer[i] = line[3 * i + byte];
    Stream->Write(PlaneBuffer.data(), Width);
  }
}

std::unique_ptr<PictureReader> MakeDisReader(std::unique_ptr<DataStream> stream) {
  return std::make_unique<DisReader>(std::move(stream));
}

std::unique_ptr<PictureWriter> MakeDisWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<DisWriter>(std::move(stream), width, height);
}
