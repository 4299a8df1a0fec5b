#include "formats/bmp.h"

#include "platform/little_endian.h"

BmpReader::BmpReader(std::unique_ptr<DataStream> stream, bool flip) : RawLineReader(std::move(stream), SplitReads) {
  if (Status != StatusOk) return;
  uint8_t info[40];
  Stream->Seek(14);
  Stream->Read(info, 4);
  if (GetDoubleWord(info) != 40) {
    Status = StatusBadFormat;
    return;
  }
  Stream->Seek(14);
  Stream->Read(info, sizeof info);
  if (GetDoubleWord(info + 16) != 0) {
    Status = StatusBadFormat;
    return;
  }
  uint16_t width = static_cast<uint16_t>(GetDoubleWord(info + 4));
  auto height = static_cast<int32_t>(GetDoubleWord(info + 8));
  Planes = info[12];
  BitsPerPixel = info[14];
  Grey = false;
  // Below 8 bits a pixel is no whole byte, and a bitmap has one plane by
  // definition (the line size divides by it).
  if (Planes != 1 || (BitsPerPixel != 8 && BitsPerPixel != 16 && BitsPerPixel != 24 && BitsPerPixel != 32)) {
    Status = StatusBadFormat;
    return;
  }
  // A negative height marks a bitmap stored top line first.
  bool topFirst = height < 0;
  uint16_t lines = static_cast<uint16_t>(topFirst ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height));
  Reverse = topFirst ? flip : !flip;
  LineBytes = PlaneBytes = static_cast<uint32_t>(BitsPerPixel / Planes / 8 * width);
  LineSize = static_cast<uint32_t>(Planes * LineBytes);
  FileLineSize = static_cast<uint32_t>((uint32_t{width} * BitsPerPixel + 31) / 32 * 4);
  MaxX = static_cast<uint16_t>(width - 1);
  MaxY = static_cast<uint16_t>(lines - 1);
  if (Reverse) {
    DataStart = Stream->GetSize();
  } else {
    DataStart = BitsPerPixel <= 8 ? 14 + 40 + 4 * (1 << BitsPerPixel) : 14 + 40;
  }
  Restart();
}

void BmpReader::ReadPalette(Palette& palette) {
  int32_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  uint8_t table[1024];
  Stream->Read(table, sizeof table);
  Stream->Seek(position);
  // After a failed read the table holds zeros, and so does the palette.
  for (size_t i = 0; i < 256; ++i) {
    palette[3 * i] = table[4 * i + 2] >> 2;
    palette[3 * i + 1] = table[4 * i + 1] >> 2;
    palette[3 * i + 2] = table[4 * i] >> 2;
  }
  if (Stream->Status != StreamOk) Status = StatusCantOpen;
}

std::unique_ptr<PictureReader> MakeBmpReader(std::unique_ptr<DataStream> stream, bool flip) {
  return std::make_unique<BmpReader>(std::move(stream), flip);
}
