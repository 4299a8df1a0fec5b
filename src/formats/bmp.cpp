#include "formats/bmp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/little_endian.h"

namespace {

enum : uint32_t {
  CompressionNone = 0,
  CompressionRle8 = 1,
  CompressionRle4 = 2,
  CompressionBitFields = 3,
  CompressionAlphaBitFields = 6
};

// OS/2 2.x headers may stop after any of their fields, from 16 to 64 bytes;
// what they leave out is 0. Sizes 40, 52 and 56 are taken as Windows ones.
bool IsOs2Size(uint32_t size) {
  switch (size) {
    case 16: case 20: case 24: case 28: case 32: case 36: case 42: case 44: case 46: case 48: case 60: case 64:
      return true;
    default:
      return false;
  }
}

// A mask must be one run of set bits within the pixel (or empty: that
// component is 0).
bool TakeMask(uint32_t mask, uint16_t bits, BmpReader::Channel& channel) {
  channel = {};
  if (mask == 0) return true;
  if (bits < 32 && (mask >> bits) != 0) return false;
  while (!(mask & 1)) {
    mask >>= 1;
    ++channel.Shift;
  }
  while (mask & 1) {
    mask >>= 1;
    ++channel.Bits;
  }
  return mask == 0;
}

// Raw lines fill their padded size. Run-length codes may skip any number
// of pixels (end of line, delta, end of bitmap): what they set is counted
// when they have been read.
bool HoldsEnoughData(int64_t fileSize, int64_t pixelStart, uint32_t lineBytes, uint32_t width, uint32_t height,
                     bool runLength) {
  const uint64_t data = static_cast<uint64_t>(std::max<int64_t>(fileSize - pixelStart, 0));
  const uint64_t pixels = uint64_t{width} * height;
  // Without a byte of pixel data there is no picture, however small.
  if (data == 0) return pixels == 0;
  if (runLength) return true;
  return !TooMuchMissing(pixels, PixelsOfUnits(data, uint64_t{lineBytes} * height, pixels));
}

}  // namespace

BmpReader::BmpReader(std::unique_ptr<DataStream> stream, bool flip) : RawLineReader(std::move(stream), SplitReads) {
  if (Status != StatusOk) return;
  // File header, information header and the three masks that may follow a
  // 40-byte one; a file cut short reads as zeros and is refused below.
  uint8_t head[14 + 124 + 12] = {};
  const int64_t size = Stream->GetSize();
  Stream->Read(head, static_cast<uint32_t>(std::clamp<int64_t>(size, 0, sizeof head)));
  Stream->Reset();
  const uint32_t dataOffset = GetDoubleWord(head + 10);
  const uint32_t infoSize = GetDoubleWord(head + 14);
  const uint8_t* info = head + 14;
  int32_t height = 0;
  uint32_t colorsUsed = 0;
  if (infoSize == 12) {
    Width = GetWord(info + 4);
    height = GetWord(info + 6);
    Planes = static_cast<uint8_t>(GetWord(info + 8));
    FileBits = GetWord(info + 10);
    EntryBytes = 3;
  } else if (infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 || infoSize == 124 ||
             IsOs2Size(infoSize)) {
    const auto width = static_cast<int32_t>(GetDoubleWord(info + 4));
    height = static_cast<int32_t>(GetDoubleWord(info + 8));
    // Sizes are signed 32-bit here; beyond 16 bits they are not cut down.
    if (width < 0) {
      Status = StatusBadFormat;
      return;
    }
    if (width > 65535 || height > 65535 || height < -65535) {
      Status = StatusTooLarge;
      return;
    }
    Width = static_cast<uint16_t>(width);
    Planes = static_cast<uint8_t>(GetWord(info + 12));
    FileBits = GetWord(info + 14);
    // Fields past a short OS/2 header hold the palette, not zeros.
    Compression = infoSize >= 20 ? GetDoubleWord(info + 16) : 0;
    colorsUsed = infoSize >= 36 ? GetDoubleWord(info + 32) : 0;
    // OS/2's compressions 3 and 4 are Huffman and 24-bit runs, not masks.
    if (IsOs2Size(infoSize) && Compression > CompressionRle4) {
      Status = StatusBadFormat;
      return;
    }
  } else {
    Status = StatusBadFormat;
    return;
  }
  Grey = false;
  // A negative height marks a bitmap stored top line first.
  const bool topFirst = height < 0;
  Height = static_cast<uint16_t>(topFirst ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height));

  // The masks follow a 40-byte header and are part of the longer ones:
  // either way they start at offset 54. An alpha mask is not used.
  const uint32_t red = GetDoubleWord(head + 54), green = GetDoubleWord(head + 58), blue = GetDoubleWord(head + 62);
  bool fiveSixFive = false;
  bool known = false;
  switch (Compression) {
    case CompressionNone:
      known = FileBits == 1 || FileBits == 2 || FileBits == 4 || FileBits == 8 || FileBits == 16 || FileBits == 24 ||
              FileBits == 32;
      break;
    case CompressionRle8:
      known = FileBits == 8 && !topFirst;
      break;
    case CompressionRle4:
      known = FileBits == 4 && !topFirst;
      break;
    case CompressionBitFields:
    case CompressionAlphaBitFields:
      // 5-5-5 words and 8-8-8 bytes are delivered as the file holds them,
      // 5-6-5 as 8v and 4g; any other masks are widened to 24 bits.
      fiveSixFive = FileBits == 16 && red == 0xF800 && green == 0x07E0 && blue == 0x001F;
      known = fiveSixFive || (FileBits == 16 && red == 0x7C00 && green == 0x03E0 && blue == 0x001F) ||
              (FileBits == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF);
      if (!known && (FileBits == 16 || FileBits == 32)) {
        Masked = TakeMask(red, FileBits, Masks[2]) && TakeMask(green, FileBits, Masks[1]) &&
                 TakeMask(blue, FileBits, Masks[0]);
        known = Masked;
      }
      break;
    default:
      break;
  }
  // A bitmap has one plane by definition (the line size divides by it).
  if (Planes != 1 || !known) {
    Status = StatusBadFormat;
    return;
  }

  const uint32_t masksAfter = infoSize != 40                           ? 0
                              : Compression == CompressionBitFields      ? 12
                              : Compression == CompressionAlphaBitFields ? 16
                                                                         : 0;
  PaletteStart = static_cast<int32_t>(14 + infoSize + masksAfter);
  if (FileBits <= 8) {
    // 0 colours means all 2^bits; OS/2 bitmaps have no count, but may stop
    // their table where the pixels begin.
    PaletteEntries = colorsUsed == 0 ? 1u << FileBits : std::min(colorsUsed, 1u << FileBits);
    if ((infoSize == 12 || IsOs2Size(infoSize)) && dataOffset >= static_cast<uint32_t>(PaletteStart))
      PaletteEntries = std::min(PaletteEntries, (dataOffset - PaletteStart) / EntryBytes);
  }
  // The pixels start at the file header's data offset; one that points
  // into the headers cannot be meant, and the table's end stands in for it.
  const uint32_t tableEnd = PaletteStart + (FileBits <= 8 ? EntryBytes << FileBits : 0);
  PixelStart = static_cast<int32_t>(
      dataOffset >= static_cast<uint32_t>(PaletteStart) && int64_t{dataOffset} <= size ? dataOffset
                                                                                                       : tableEnd);

  Decoded = FileBits < 8 || Compression == CompressionRle8 || fiveSixFive || Masked;
  BitsPerPixel = FileBits < 8 ? 8 : fiveSixFive || Masked ? 24 : static_cast<uint8_t>(FileBits);
  // Only an alpha mask (at offset 66 after either header) says the fourth
  // byte is alpha; in a plain 32-bit bitmap it is often 0 throughout.
  HasAlpha = BitsPerPixel == 32 && (infoSize >= 56 || (infoSize == 40 && Compression == CompressionAlphaBitFields)) &&
             GetDoubleWord(head + 66) == 0xFF000000u;
  Reverse = topFirst ? flip : !flip;
  LineBytes = PlaneBytes = BitsPerPixel / 8u * Width;
  LineSize = LineBytes;
  FileLineSize = (uint32_t{Width} * FileBits + 31) / 32 * 4;
  MaxX = static_cast<uint16_t>(Width - 1);
  MaxY = static_cast<uint16_t>(Height - 1);
  if (Reverse && !Decoded) {
    // From the end of the last line: anything may follow the pixels.
    int64_t end = int64_t{PixelStart} + int64_t{Height} * FileLineSize;
    DataStart = end;
  } else {
    DataStart = PixelStart;
  }
  const bool runs = Compression == CompressionRle8 || Compression == CompressionRle4;
  if (!HoldsEnoughData(size, PixelStart, FileLineSize, Width, Height, runs)) {
    Status = StatusBadFormat;
    return;
  }
  if (Decoded) {
    LineBuffer.resize(LineSize);
    FileLine.resize(FileLineSize);
  }
  Restart();
  // The codes have been read through once: a 60-byte file may state 4 G
  // pixels and set none.
  if (runs && TooMuchMissing(uint64_t{Width} * Height, SetPixels)) Status = StatusBadFormat;
}

void BmpReader::ReadPalette(Palette& palette) {
  palette.fill(0);
  int64_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  uint8_t table[256 * 4];
  Stream->Read(table, PaletteEntries * EntryBytes);
  Stream->Seek(position);
  // After a failed read the table holds zeros, and so does the palette;
  // entries the table does not list stay black.
  for (size_t i = 0; i < PaletteEntries; ++i) {
    palette[3 * i] = table[EntryBytes * i + 2] >> 2;
    palette[3 * i + 1] = table[EntryBytes * i + 1] >> 2;
    palette[3 * i + 2] = table[EntryBytes * i] >> 2;
  }
  if (Stream->Status != StreamOk) Status = StatusCantOpen;
}

void BmpReader::Restart() {
  RawLineReader::Restart();
  Line = 0;
  bool runs = Compression == CompressionRle8 || Compression == CompressionRle4;
  if (runs && !Indexed) IndexRuns();
}

void BmpReader::ReadData(uint8_t* buffer, uint32_t count) {
  if (!Decoded) {
    RawLineReader::ReadData(buffer, count);
    return;
  }
  if (LineSize == 0) {
    std::memset(buffer, 0, count);
    return;
  }
  while (count > 0) {
    if (LinePos == 0) DecodeLine(Reverse ? Height - 1u - Line : Line);
    uint32_t take = std::min(count, LineSize - LinePos);
    std::memcpy(buffer, LineBuffer.data() + LinePos, take);
    buffer += take;
    count -= take;
    LinePos += take;
    if (LinePos >= LineSize) {
      LinePos = 0;
      ++Line;
    }
  }
}

void BmpReader::DecodeLine(uint32_t fileLine) {
  std::fill(LineBuffer.begin(), LineBuffer.end(), 0);
  if (fileLine >= Height) return;  // past the last line: nothing to deliver
  if (Compression == CompressionRle8 || Compression == CompressionRle4) {
    if (fileLine < LineStarts.size()) DecodeRuns(LineStarts[fileLine]);
    return;
  }
  Stream->Reset();
  const int64_t position = int64_t{PixelStart} + int64_t{fileLine} * FileLineSize;
  if (Reverse) {
    SeekBackwards(*Stream, position);
  } else {
    Stream->Seek(position);
  }
  Stream->Read(FileLine.data(), FileLineSize);
  uint8_t* out = LineBuffer.data();
  const uint8_t* in = FileLine.data();
  if (FileBits == 1) {
    for (uint32_t x = 0; x < Width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
  } else if (FileBits == 2) {
    for (uint32_t x = 0; x < Width; ++x) out[x] = (in[x >> 2] >> (6 - 2 * (x & 3))) & 3;
  } else if (Masked) {
    // Components of up to 8 bits spread over 0..255, rounded; wider ones
    // keep their top 8 bits.
    const uint32_t step = FileBits / 8u;
    for (uint32_t x = 0; x < Width; ++x) {
      const uint32_t pixel = step == 2 ? GetWord(in + 2 * x) : GetDoubleWord(in + 4 * x);
      for (int c = 0; c < 3; ++c) {
        const Channel& channel = Masks[c];
        const uint32_t value = channel.Bits == 32 ? pixel : (pixel >> channel.Shift) & ((1u << channel.Bits) - 1);
        const uint32_t top = (1u << std::min<uint32_t>(channel.Bits, 8)) - 1;
        out[3 * x + c] = static_cast<uint8_t>(channel.Bits == 0   ? 0
                                              : channel.Bits <= 8 ? (value * 255 + top / 2) / top
                                                                  : value >> (channel.Bits - 8));
      }
    }
  } else if (FileBits == 4) {
    for (uint32_t x = 0; x < Width; ++x) out[x] = x & 1 ? in[x >> 1] & 15 : in[x >> 1] >> 4;
  } else {
    // 5-6-5 words: a 5-bit level v is 8v, the 6-bit green g is 4g.
    for (uint32_t x = 0; x < Width; ++x) {
      uint16_t word = GetWord(in + 2 * x);
      out[3 * x] = static_cast<uint8_t>((word & 31) << 3);
      out[3 * x + 1] = static_cast<uint8_t>(((word >> 5) & 63) << 2);
      out[3 * x + 2] = static_cast<uint8_t>((word >> 11) << 3);
    }
  }
}

// One pass over the codes notes where each line begins. A delta escape may
// move down several lines and along; lines it passes over stay index 0.
void BmpReader::IndexRuns() {
  Indexed = true;
  SetPixels = 0;
  LineStarts.assign(Height, RunStart{});
  if (Height == 0) return;
  const bool four = Compression == CompressionRle4;
  Stream->Reset();
  const int64_t size = Stream->GetSize();
  int64_t position = PixelStart;
  uint32_t x = 0;
  uint32_t y = 0;
  LineStarts[0] = RunStart{PixelStart, 0};
  while (y < Height && position + 2 <= size) {
    uint8_t code[2];
    Stream->Seek(position);
    Stream->Read(code, 2);
    position += 2;
    if (code[0] > 0) {
      SetPixels += std::min<uint32_t>(x + code[0], Width) - x;
      x = std::min<uint32_t>(x + code[0], Width);
      continue;
    }
    if (code[1] == 0) {  // end of line
      x = 0;
      if (++y < Height) LineStarts[y] = RunStart{position, 0};
    } else if (code[1] == 1) {  // end of bitmap
      break;
    } else if (code[1] == 2) {  // delta: right and down (up in the picture)
      if (position + 2 > size) break;
      uint8_t delta[2];
      Stream->Read(delta, 2);
      position += 2;
      x = std::min<uint32_t>(x + delta[0], Width);
      if (delta[1] > 0) {
        y += delta[1];
        if (y < Height) LineStarts[y] = RunStart{position, x};
      }
    } else {  // absolute: that many pixels, stored in whole words
      uint32_t bytes = four ? (code[1] + 1u) / 2 : code[1];
      position += bytes + (bytes & 1);
      SetPixels += std::min<uint32_t>(x + code[1], Width) - x;
      x = std::min<uint32_t>(x + code[1], Width);
    }
  }
  Stream->Reset();
}

// Pixels past the right edge are dropped: runs do not cross line ends.
void BmpReader::DecodeRuns(const RunStart& start) {
  if (start.Offset < 0) return;
  const bool four = Compression == CompressionRle4;
  uint8_t* out = LineBuffer.data();
  uint32_t x = start.Column;
  Stream->Reset();
  if (Reverse) {
    SeekBackwards(*Stream, start.Offset);
  } else {
    Stream->Seek(start.Offset);
  }
  for (;;) {
    uint8_t code[2];
    Stream->Read(code, 2);
    if (Stream->Status != StreamOk) return;
    if (code[0] > 0) {
      uint32_t end = std::min<uint32_t>(x + code[0], Width);
      for (uint32_t i = 0; x < end; ++i, ++x) out[x] = four ? (i & 1 ? code[1] & 15 : code[1] >> 4) : code[1];
      continue;
    }
    if (code[1] == 0 || code[1] == 1) return;
    if (code[1] == 2) {
      uint8_t delta[2];
      Stream->Read(delta, 2);
      if (Stream->Status != StreamOk || delta[1] > 0) return;
      x = std::min<uint32_t>(x + delta[0], Width);
      continue;
    }
    uint8_t pixels[256];
    uint32_t bytes = four ? (code[1] + 1u) / 2 : code[1];
    Stream->Read(pixels, bytes + (bytes & 1));
    for (uint32_t i = 0; i < code[1] && x < Width; ++i, ++x)
      out[x] = four ? (i & 1 ? pixels[i >> 1] & 15 : pixels[i >> 1] >> 4) : pixels[i];
  }
}

std::unique_ptr<PictureReader> MakeBmpReader(std::unique_ptr<DataStream> stream, bool flip) {
  return std::make_unique<BmpReader>(std::move(stream), flip);
}
