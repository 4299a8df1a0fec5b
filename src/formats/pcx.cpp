#include "formats/pcx.h"

#include <algorithm>
#include <cstring>

#include "platform/little_endian.h"

PcxReader::PcxReader(std::unique_ptr<DataStream> stream) : PictureReader(std::move(stream), 0) {
  if (Status != StatusOk) return;
  uint8_t header[128];
  Stream->Read(header, sizeof header);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  uint8_t version = header[1];
  if (header[0] != 0x0A || (version != 0 && version != 2 && version != 3 && version != 5) || header[2] != 1) {
    Status = StatusBadFormat;
    return;
  }
  MaxX = static_cast<uint16_t>(GetWord(header + 8) - GetWord(header + 4));
  MaxY = static_cast<uint16_t>(GetWord(header + 10) - GetWord(header + 6));
  BitsPerPixel = header[3];
  Planes = header[65];
  PlaneBytes = GetWord(header + 66);
  uint16_t width = static_cast<uint16_t>(MaxX + 1);
  // EGA and CGA pictures: 1, 2 or 4 bits per pixel in up to 4 planes, at
  // most 16 colours, each plane holding its pixels' bits packed from the
  // top bit down; plane p gives bits p x bits and up of the index.
  const uint8_t bits = BitsPerPixel;
  const bool fewBits = (bits == 1 || bits == 2 || bits == 4) && Planes >= 1 && bits * Planes <= 4;
  LineBytes = fewBits ? (width * bits + 7u) / 8 : BitsPerPixel == 8 ? width : (width + 7u) * BitsPerPixel / 8;
  if (BitsPerPixel == 8 && Planes == 3) BitsPerPixel = 24;
  // Only 8-bit pixels in one plane (indices) or three (red, green, blue)
  // and the few-colour layouts become picture lines; and a plane line
  // shorter than the width would leave pixels that no byte of the file
  // describes.
  bool layout = BitsPerPixel == 24 || (BitsPerPixel == 8 && Planes == 1) || fewBits;
  if (!layout || PlaneBytes < LineBytes) {
    Status = StatusBadFormat;
    return;
  }
  if (!HoldsEnoughData()) {
    Status = StatusBadFormat;
    return;
  }
  if (fewBits) {
    // Delivered as one index a pixel, as 256-colour pictures are.
    FileBits = bits;
    FilePlanes = Planes;
    FilePlaneBytes = PlaneBytes;
    std::memcpy(HeaderPalette, header + 16, sizeof HeaderPalette);
    FileLine.assign(size_t{FilePlanes} * FilePlaneBytes, 0);
    BitsPerPixel = 8;
    Planes = 1;
    SetSize(MaxX, MaxY);
  }
  Buffer.assign(BufferSize, 0);
  Fill();
}

void PcxReader::SetSize(uint16_t maxX, uint16_t maxY) {
  PictureReader::SetSize(maxX, maxY);
  if (FileBits == 0) return;
  // A width of 0 gets a fallback width; pixels past the file's plane line
  // read as index 0.
  LineBytes = PlaneBytes = MaxX + 1u;
  Indices.assign(LineBytes, 0);
}

// Up to 16 colours take the header's 16-entry palette. Pictures of one bit
// in one plane are black and white whatever the header holds: writers
// often leave garbage there.
void PcxReader::ReadPalette(Palette& palette) {
  if (FileBits == 0) {
    PictureReader::ReadPalette(palette);
    return;
  }
  palette.fill(0);
  if (FileBits == 1 && FilePlanes == 1) {
    std::fill(palette.begin() + 3, palette.begin() + 6, uint8_t{63});
    return;
  }
  const uint32_t entries = 1u << (FileBits * FilePlanes);
  for (uint32_t i = 0; i < 3 * entries; ++i) palette[i] = HeaderPalette[i] >> 2;
}

// A run packs at most 63 bytes into two: a 300-byte file may state
// gigabytes of lines, which would only decode to zeros. What is decoded
// is line bytes, padding included, so they count as the pixels here: a
// narrow picture with lines of 64 KB is no small one.
bool PcxReader::HoldsEnoughData() {
  // A picture without a width is read as 200 lines.
  const uint32_t lines = static_cast<uint16_t>(MaxX + 1) == 0 ? 200u : static_cast<uint16_t>(MaxY + 1u);
  StatedBytes = uint64_t{Planes} * PlaneBytes * lines;
  const int64_t data = int64_t{Stream->GetSize()} - 128;
  if (data <= 0) return false;  // no picture, however small
  return !TooMuchMissing(StatedBytes, static_cast<uint64_t>(data) / 2 * 63);
}

// When the data ends, what it decoded to decides whether the rest may read
// as zeros.
void PcxReader::CountDecoded(uint32_t count) {
  if (DataEnded) return;
  if (!PastEnd) {
    DecodedBytes += count;
    return;
  }
  DataEnded = true;
  if (TooMuchMissing(StatedBytes, DecodedBytes)) Status = StatusBadFormat;
}

void PcxReader::Fill() {
  BufferPos = 0;
  int64_t left = Stream->GetSize() - Stream->GetPos();
  uint32_t count = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, BufferSize));
  Stream->Read(Buffer.data(), count);
  FileBytes = count;
  // Decoding runs on past the end of a short file; it then sees zeros, not
  // what an earlier block left behind.
  std::fill(Buffer.begin() + count, Buffer.end(), uint8_t{0});
}

uint8_t PcxReader::NextByte() {
  if (BufferPos >= FileBytes) PastEnd = true;
  uint8_t b = Buffer[BufferPos++];
  if (BufferPos == BufferSize) Fill();
  return b;
}

void PcxReader::ReadData(uint8_t* buffer, uint32_t count) {
  if (FileBits == 0) {
    DecodeRuns(buffer, count);
    return;
  }
  while (count > 0) {
    if (LinePos == 0) UnpackLine();
    uint32_t take = std::min(count, LineBytes - LinePos);
    std::memcpy(buffer, Indices.data() + LinePos, take);
    buffer += take;
    count -= take;
    LinePos += take;
    if (LinePos == LineBytes) LinePos = 0;
  }
}

// The planes of a line are decoded as one: runs may go on from one plane
// into the next, but not into the next line.
void PcxReader::UnpackLine() {
  DecodeRuns(FileLine.data(), static_cast<uint32_t>(FileLine.size()));
  const uint32_t mask = (1u << FileBits) - 1;
  for (uint32_t x = 0; x < LineBytes; ++x) {
    const uint32_t bit = x * FileBits;
    const uint32_t byte = bit / 8;
    const uint32_t shift = 8 - FileBits - bit % 8;
    uint32_t index = 0;
    if (byte < FilePlaneBytes) {
      for (uint32_t p = 0; p < FilePlanes; ++p)
        index |= ((FileLine[size_t{p} * FilePlaneBytes + byte] >> shift) & mask) << (p * FileBits);
    }
    Indices[x] = static_cast<uint8_t>(index);
  }
}

void PcxReader::DecodeRuns(uint8_t* buffer, uint32_t count) {
  uint32_t produced = 0;
  while (produced < count) {
    uint8_t b = NextByte();
    if (b > 0xC0) {
      uint32_t repeat = std::min<uint32_t>(b & 0x3F, count - produced);
      std::memset(buffer + produced, NextByte(), repeat);
      produced += repeat;
    } else {
      buffer[produced++] = b;
    }
  }
  CountDecoded(count);
}

void PcxReader::Restart() {
  DecodedBytes = 0;
  PastEnd = DataEnded = false;
  LinePos = 0;
  Stream->Reset();
  Stream->Seek(128);
  Fill();
}

PcxWriter::PcxWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool grey)
    : PictureWriter(std::move(stream)), Width(width), Kind(kind) {
  // Stored as a palette of 6-bit levels would be; a later WritePalette (a
  // paletted picture) replaces it.
  if (grey)
    for (size_t i = 0; i < PaletteCopy.size(); ++i) PaletteCopy[i] = static_cast<uint8_t>((i / 3) >> 2 << 2);
  BytesPerLine = static_cast<uint16_t>((width + 1) & 0xFFFE);
  PackBuffer.resize(2u * BytesPerLine);
  // True colour has no 256-colour form; it goes into three 8-bit planes.
  uint8_t planes = kind == 8 ? 1 : 3;
  if (planes == 3) PlaneBuffer.assign(BytesPerLine, 0);
  Header[0] = 0x0A;
  Header[1] = 5;
  Header[2] = 1;
  Header[3] = 8;
  PutWord(Header + 8, static_cast<uint16_t>(width - 1));
  PutWord(Header + 10, static_cast<uint16_t>(height - 1));
  PutWord(Header + 12, 72);
  PutWord(Header + 14, 72);
  Header[65] = planes;
  PutWord(Header + 66, BytesPerLine);
  PutWord(Header + 68, 1);
  Stream->Write(Header, sizeof Header);
}

void PcxWriter::Finish() {
  if (Finished) return;
  Finished = true;
  if (Kind == 8) {
    uint8_t marker = 0x0C;
    Stream->Write(&marker, 1);
    Stream->Write(PaletteCopy.data(), 768);
  }
}

void PcxWriter::WritePalette(const Palette& palette) {
  for (size_t i = 0; i < palette.size(); ++i) PaletteCopy[i] = static_cast<uint8_t>(palette[i] << 2);
}

void PcxWriter::PackPlane(const uint8_t* plane) {
  uint32_t out = 0;
  uint32_t pos = 0;
  while (pos < BytesPerLine) {
    uint8_t v = plane[pos];
    uint32_t same = 0;
    while (same < 62 && pos + 1 + same < BytesPerLine && plane[pos + 1 + same] == v) ++same;
    uint32_t run = same + 1;
    if (run > 1 || v >= 0xC0) PackBuffer[out++] = static_cast<uint8_t>(0xC0 + run);
    PackBuffer[out++] = v;
    pos += run;
  }
  Stream->Write(PackBuffer.data(), out);
}

namespace {

// Component c (0 red, 1 green, 2 blue) of pixel i of a line of the kind.
uint8_t Component(const uint8_t* line, uint8_t kind, uint32_t i, int c) {
  switch (kind) {
    case 16: {
      uint16_t w = GetWord(line + 2 * i);
      return static_cast<uint8_t>(((w >> (10 - 5 * c)) & 31) << 3);
    }
    case 32:
      return line[4 * i + 2 - c];
    default:
      return line[3 * i + 2 - c];
  }
}

}  // namespace

void PcxWriter::WriteLine(const uint8_t* line) {
  if (Kind == 8) {
    PackPlane(line);
    return;
  }
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < Width; ++i) PlaneBuffer[i] = Component(line, Kind, i, c);
    PackPlane(PlaneBuffer.data());
  }
}

std::unique_ptr<PictureReader> MakePcxReader(std::unique_ptr<DataStream> stream) {
  return std::make_unique<PcxReader>(std::move(stream));
}

std::unique_ptr<PictureWriter> MakePcxWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool grey) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<PcxWriter>(std::move(stream), width, height, kind, grey);
}
