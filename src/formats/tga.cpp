#include "formats/tga.h"

#include <algorithm>
#include <cstring>

#include "platform/little_endian.h"

TgaReader::TgaReader(std::unique_ptr<DataStream> stream, bool flip) : RawLineReader(std::move(stream), SplitReads) {
  if (Status != StatusOk) return;
  uint8_t type = 0;
  uint8_t sizes[8];
  Stream->Seek(2);
  Stream->Read(&type, 1);
  Stream->Seek(10);
  Stream->Read(sizes, sizeof sizes);
  TopMargin = GetWord(sizes);
  uint16_t width = GetWord(sizes + 2);
  uint16_t height = GetWord(sizes + 4);
  uint8_t depth = sizes[6];
  uint8_t descriptor = sizes[7];
  // Type 11 is run-length grey; its packets decode like those of type 9.
  RunLength = type == 9 || type == 10 || type == 11;
  bool colorMapped = type == 1 || type == 9;

  Planes = 1;
  BitsPerPixel = 24;
  if ((type == 3 || type == 11) && depth == 16) {
    Grey = true;
    BitsPerPixel = 8;
    ExtraBytesPerByte = 1;
  } else if (colorMapped) {
    BitsPerPixel = 8;
  } else if (depth == 8) {
    Grey = true;
    BitsPerPixel = 8;
  } else if (depth == 16 || depth == 32) {
    BitsPerPixel = depth;
  } else if (depth == 15) {
    BitsPerPixel = 16;  // same word layout; the top bit is ignored either way
  }
  // Depth 0 stays 24-bit so that a header cut short still reads as a
  // size-less picture; other depths have no pixel layout we could deliver.
  bool knownDepth = depth == 0 || depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
  if (!knownDepth || (colorMapped && depth != 8)) {
    Status = StatusBadFormat;
    return;
  }
  if (RunLength && BitsPerPixel == 32) {
    DropAlpha = true;
    BitsPerPixel = 24;
  }
  bool bottomFirst = (descriptor & 0x20) == 0;
  Reverse = RunLength ? false : bottomFirst != flip;
  MaxX = static_cast<uint16_t>(width - 1);
  MaxY = static_cast<uint16_t>(height - 1);
  if (Reverse) {
    DataStart = Stream->GetSize();
  } else {
    DataStart = (BitsPerPixel == 8 && !Grey) ? 786 : 18;
  }
  Restart();
}

void TgaReader::ReadPalette(Palette& palette) {
  PictureReader::ReadPalette(palette);
  for (size_t i = 0; i < palette.size(); i += 3) std::swap(palette[i], palette[i + 2]);
}

void TgaReader::SetSize(uint16_t maxX, uint16_t maxY) {
  PictureReader::SetSize(maxX, maxY);
  uint16_t bytesPerPixel = BitsPerPixel / Planes / 8;
  LineBytes = PlaneBytes = static_cast<uint32_t>(bytesPerPixel * (MaxX + 1u));
  LineSize = static_cast<uint32_t>(Planes * LineBytes);
  FileLineSize = static_cast<uint32_t>((ExtraBytesPerByte + 1u) * LineSize);
}

void TgaReader::ReadRaw(uint8_t* buffer, uint32_t count) {
  if (RunLength) {
    ReadPackets(buffer, count);
  } else if (ExtraBytesPerByte != 0) {
    ReadWithExtraBytes(buffer, count);
  } else {
    Stream->Read(buffer, count);
  }
}

uint32_t TgaReader::FilePixelBytes() const {
  if (DropAlpha) return 4;
  return (BitsPerPixel / 8u) * (ExtraBytesPerByte + 1u);
}

// Grey with a second byte per pixel: the first byte is the grey level.
void TgaReader::ReadWithExtraBytes(uint8_t* buffer, uint32_t count) {
  uint8_t pairs[512];
  while (count > 0) {
    uint32_t chunk = std::min<uint32_t>(count, sizeof pairs / 2);
    Stream->Read(pairs, 2 * chunk);
    for (uint32_t i = 0; i < chunk; ++i) buffer[i] = pairs[2 * i];
    buffer += chunk;
    count -= chunk;
  }
}

// Whole packets are always taken from the file, but only the bytes still
// wanted are written: the rest of a packet that runs past the line is lost,
// and the next call starts on a packet header.
void TgaReader::ReadPackets(uint8_t* buffer, uint32_t count) {
  const uint32_t fileBytes = FilePixelBytes();
  const uint32_t keptBytes = BitsPerPixel / 8u;
  uint8_t pixels[128 * 4];
  uint32_t produced = 0;
  while (produced < count) {
    uint8_t header = 0;
    Stream->Read(&header, 1);
    uint32_t n = (header & 0x7Fu) + 1;
    bool run = header >= 0x80;
    Stream->Read(pixels, run ? fileBytes : n * fileBytes);
    for (uint32_t i = 0; i < n && produced < count; ++i) {
      const uint8_t* pixel = run ? pixels : pixels + i * fileBytes;
      uint32_t take = std::min(keptBytes, count - produced);
      std::memcpy(buffer + produced, pixel, take);
      produced += take;
    }
  }
}

TgaWriter::TgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool gray)
    : PictureWriter(std::move(stream)) {
  bool mapped = kind == 8 && !gray;
  uint8_t header[18] = {};
  if (mapped) {
    const uint8_t start[12] = {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0};
    std::memcpy(header, start, sizeof start);
  } else {
    header[2] = gray ? 3 : 2;
  }
  header[12] = static_cast<uint8_t>(width);
  header[13] = static_cast<uint8_t>(width >> 8);
  header[14] = static_cast<uint8_t>(height);
  header[15] = static_cast<uint8_t>(height >> 8);
  header[16] = kind;
  header[17] = 0x20;
  Stream->Write(header, sizeof header);
  LineLength = static_cast<uint16_t>(kind / 8 * width);
  // The palette block 18..785 is filled by WritePalette, whenever it comes.
  if (mapped) Stream->Seek(786);
}

void TgaWriter::WritePalette(const Palette& palette) {
  Palette stored = palette;
  for (size_t i = 0; i < stored.size(); i += 3) std::swap(stored[i], stored[i + 2]);
  PictureWriter::WritePalette(stored);
}

void TgaWriter::WriteLine(const uint8_t* line) { Stream->Write(line, LineLength); }

std::unique_ptr<PictureReader> MakeTgaReader(std::unique_ptr<DataStream> stream, bool flip) {
  return std::make_unique<TgaReader>(std::move(stream), flip);
}

std::unique_ptr<PictureWriter> MakeTgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool gray) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<TgaWriter>(std::move(stream), width, height, kind, gray);
}
