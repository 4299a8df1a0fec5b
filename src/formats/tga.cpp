#include "formats/tga.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/little_endian.h"

namespace {

uint32_t MapEntryBytes(uint8_t bits) { return (bits + 7u) / 8u; }

// The most pixels the data can hold: raw ones, or run packets of 128
// pixels per 1 + pixel bytes. A width of 0 states no pixels.
bool HoldsEnoughData(int64_t fileSize, int64_t pixelStart, uint32_t width, uint32_t height, uint32_t pixelBytes,
                     bool runLength) {
  const uint64_t data = static_cast<uint64_t>(std::max<int64_t>(fileSize - pixelStart, 0));
  const uint64_t pixels = uint64_t{width} * height;
  // Without a byte of pixel data there is no picture, however small.
  if (data == 0) return pixels == 0;
  const uint64_t most = runLength ? data / (1 + pixelBytes) * 128 : data / pixelBytes;
  return !TooMuchMissing(pixels, most);
}

}  // namespace

TgaReader::TgaReader(std::unique_ptr<DataStream> stream, bool flip) : RawLineReader(std::move(stream), SplitReads) {
  if (Status != StatusOk) return;
  uint8_t header[18] = {};
  // A header cut short reads as zeros from the size on: a size-less picture.
  const int64_t size = Stream->GetSize();
  Stream->Read(header, static_cast<uint32_t>(std::clamp<int64_t>(size, 0, 10)));
  if (size >= 18) Stream->Read(header + 10, 8);
  Stream->Reset();
  const uint8_t idLength = header[0];
  const bool mapPresent = header[1] == 1;
  const uint8_t type = header[2];
  uint16_t width = GetWord(header + 12);
  uint16_t height = GetWord(header + 14);
  // The Y origin leaves that many lines blank above the picture; one at or
  // past the picture's height cannot be meant so (GIMP writes the height
  // itself into every top-first file) and is no margin.
  const uint16_t yOrigin = GetWord(header + 10);
  TopMargin = yOrigin < height ? yOrigin : 0;
  uint8_t depth = header[16];
  uint8_t descriptor = header[17];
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

  // The pixels follow the image ID field and the colour map, whatever the
  // picture type; a map in a true-colour file is only stepped over.
  MapStart = 18 + idLength;
  PixelStart = MapStart;
  if (mapPresent) {
    MapFirst = GetWord(header + 3);
    MapLength = GetWord(header + 5);
    MapEntryBits = header[7];
    PixelStart += static_cast<int32_t>(MapLength * MapEntryBytes(MapEntryBits));
  }
  if (colorMapped) {
    bool entryKnown = MapEntryBits == 15 || MapEntryBits == 16 || MapEntryBits == 24 || MapEntryBits == 32;
    if (!mapPresent || !entryKnown || uint32_t{MapFirst} + MapLength > 256) {
      Status = StatusBadFormat;
      return;
    }
  }

  if (RunLength && BitsPerPixel == 32) {
    DropAlpha = true;
    BitsPerPixel = 24;
  }
  HasAlpha = BitsPerPixel == 32 && (descriptor & 0x0F) != 0;
  bool bottomFirst = (descriptor & 0x20) == 0;
  Reverse = bottomFirst != flip;
  RightToLeft = (descriptor & 0x10) != 0;
  MaxX = static_cast<uint16_t>(width - 1);
  MaxY = static_cast<uint16_t>(height - 1);
  if (!HoldsEnoughData(size, PixelStart, width, height, FilePixelBytes(), RunLength)) {
    Status = StatusBadFormat;
    return;
  }
  Restart();
  // The packets are counted now: what they leave missing is known at once.
  if (RunLength && TooMuchMissing(uint64_t{width} * height, PacketPixels))
    Status = StatusBadFormat;
}

void TgaReader::ReadPalette(Palette& palette) {
  palette.fill(0);
  int64_t position = Stream->GetPos();
  Stream->Seek(MapStart);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  const uint32_t entryBytes = MapEntryBytes(MapEntryBits);
  std::vector<uint8_t> map(size_t{MapLength} * entryBytes);
  if (!map.empty()) Stream->Read(map.data(), static_cast<uint32_t>(map.size()));
  Stream->Seek(position);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  // Entries are blue, green, red (and alpha), or 5-bit fields in a word;
  // a 5-bit level v stands for 8v on the 8-bit scale.
  for (uint32_t i = 0; i < MapLength; ++i) {
    const uint8_t* entry = map.data() + size_t{i} * entryBytes;
    uint8_t* rgb = palette.data() + 3 * (MapFirst + i);
    if (entryBytes == 2) {
      uint16_t word = GetWord(entry);
      rgb[0] = static_cast<uint8_t>(((word >> 10) & 31) << 1);
      rgb[1] = static_cast<uint8_t>(((word >> 5) & 31) << 1);
      rgb[2] = static_cast<uint8_t>((word & 31) << 1);
    } else {
      rgb[0] = entry[2] >> 2;
      rgb[1] = entry[1] >> 2;
      rgb[2] = entry[0] >> 2;
    }
  }
}

void TgaReader::SetSize(uint16_t maxX, uint16_t maxY) {
  PictureReader::SetSize(maxX, maxY);
  uint16_t bytesPerPixel = BitsPerPixel / Planes / 8;
  LineBytes = PlaneBytes = static_cast<uint32_t>(bytesPerPixel * (MaxX + 1u));
  LineSize = static_cast<uint32_t>(Planes * LineBytes);
  if (RightToLeft) Mirrored.resize(LineSize);
  FileLineSize = static_cast<uint32_t>((ExtraBytesPerByte + 1u) * LineSize);
  // Read backwards from the end of the last line, not of the file: a footer
  // or extension area may follow the pixels.
  if (Reverse && !RunLength) {
    int64_t end = int64_t{PixelStart} + int64_t{MaxY + 1} * FileLineSize;
    DataStart = end;
  } else {
    DataStart = PixelStart;
  }
}

void TgaReader::Restart() {
  RawLineReader::Restart();
  MirroredPos = 0;
  if (!RunLength) return;
  if (!Indexed || IndexedMaxX != MaxX || IndexedMaxY != MaxY) IndexLines();
  Line = 0;
  PixelUsed = 0;
}

uint32_t TgaReader::FilePixelBytes() const {
  if (DropAlpha) return 4;
  return (BitsPerPixel / 8u) * (ExtraBytesPerByte + 1u);
}

// One pass over the packets notes where each line begins, so that lines can
// be delivered in either order without holding the picture.
void TgaReader::IndexLines() {
  Indexed = true;
  IndexedMaxX = MaxX;
  IndexedMaxY = MaxY;
  LineStarts.assign(size_t{MaxY} + 1, PacketState{});
  Stream->Reset();
  const int64_t size = Stream->GetSize();
  const uint32_t fileBytes = FilePixelBytes();
  const uint32_t width = MaxX + 1u;
  int64_t position = PixelStart;
  PacketState state;
  PacketPixels = 0;
  for (size_t y = 0; y < LineStarts.size(); ++y) {
    state.Offset = position - (state.Run ? 0 : int64_t{state.Left} * fileBytes);
    // Nothing of this line is in the file: it and all later ones read as zeros.
    bool more = state.Left > 0 ? state.Run || state.Offset < size : position < size;
    if (!more || Stream->Status != StreamOk) break;
    LineStarts[y] = state;
    uint32_t needed = width;
    while (needed > 0) {
      if (state.Left == 0) {
        if (position + 1 > size) break;
        uint8_t packet = 0;
        Stream->Seek(position);
        Stream->Read(&packet, 1);
        state.Left = static_cast<uint8_t>((packet & 0x7F) + 1);
        state.Run = packet >= 0x80;
        position += 1;
        if (state.Run) {
          Stream->Read(state.Value, fileBytes);
          position += fileBytes;
        } else {
          position += int64_t{state.Left} * fileBytes;
        }
      }
      uint32_t take = std::min<uint32_t>(state.Left, needed);
      state.Left = static_cast<uint8_t>(state.Left - take);
      needed -= take;
    }
    PacketPixels += width - needed;
    if (needed > 0) break;
  }
  Stream->Reset();
}

void TgaReader::StartLine() {
  const uint32_t fileLine = Reverse ? MaxY - Line : Line;
  Packet = Line <= MaxY && fileLine < LineStarts.size() ? LineStarts[fileLine] : PacketState{};
  DataEnded = Packet.Offset < 0;
  PixelUsed = 0;
  if (DataEnded) return;
  // A line read before may have run into the end of the file.
  Stream->Reset();
  if (Reverse) {
    SeekBackwards(*Stream, Packet.Offset);
  } else {
    Stream->Seek(Packet.Offset);
  }
  if (!Packet.Run && Packet.Left > 0) {
    Stream->Read(RawPixels, Packet.Left * FilePixelBytes());
    RawNext = 0;
  }
}

void TgaReader::ReadData(uint8_t* buffer, uint32_t count) {
  if (RightToLeft) {
    ReadMirrored(buffer, count);
  } else {
    ReadLines(buffer, count);
  }
}

// A line stored right to left is read whole, in whichever order the lines
// come, and handed out from its last pixel to its first.
void TgaReader::ReadMirrored(uint8_t* buffer, uint32_t count) {
  const uint32_t pixelBytes = BitsPerPixel / 8u;
  while (count > 0) {
    if (MirroredPos == 0) {
      ReadLines(Mirrored.data(), LineSize);
      for (uint32_t left = 0, right = LineSize; left + pixelBytes < right; left += pixelBytes) {
        right -= pixelBytes;
        std::swap_ranges(Mirrored.begin() + left, Mirrored.begin() + left + pixelBytes, Mirrored.begin() + right);
      }
    }
    uint32_t take = std::min(count, LineSize - MirroredPos);
    std::memcpy(buffer, Mirrored.data() + MirroredPos, take);
    buffer += take;
    count -= take;
    MirroredPos += take;
    if (MirroredPos == LineSize) MirroredPos = 0;
  }
}

void TgaReader::ReadLines(uint8_t* buffer, uint32_t count) {
  if (!RunLength) {
    RawLineReader::ReadData(buffer, count);
    return;
  }
  while (count > 0) {
    if (LinePos == 0) StartLine();
    uint32_t take = std::min(count, LineSize - LinePos);
    DecodePackets(buffer, take);
    buffer += take;
    count -= take;
    LinePos += take;
    if (LinePos >= LineSize) {
      LinePos = 0;
      ++Line;
    }
  }
}

// Packets run on across line ends; a request may also end inside a pixel.
void TgaReader::DecodePackets(uint8_t* buffer, uint32_t count) {
  if (DataEnded) {
    std::memset(buffer, 0, count);
    return;
  }
  const uint32_t fileBytes = FilePixelBytes();
  const uint32_t keptBytes = BitsPerPixel / 8u;
  while (count > 0) {
    if (PixelUsed == 0) {
      if (Packet.Left == 0) {
        uint8_t header = 0;
        Stream->Read(&header, 1);
        Packet.Left = static_cast<uint8_t>((header & 0x7F) + 1);
        Packet.Run = header >= 0x80;
        if (Packet.Run) {
          Stream->Read(Packet.Value, fileBytes);
        } else {
          Stream->Read(RawPixels, Packet.Left * fileBytes);
          RawNext = 0;
        }
      }
      std::memcpy(Pixel, Packet.Run ? Packet.Value : RawPixels + RawNext++ * fileBytes, fileBytes);
      --Packet.Left;
    }
    uint32_t take = std::min(keptBytes - PixelUsed, count);
    // Grey with a second byte per pixel keeps the first; 32-bit drops alpha.
    std::memcpy(buffer, Pixel + PixelUsed, take);
    buffer += take;
    count -= take;
    PixelUsed += take;
    if (PixelUsed == keptBytes) PixelUsed = 0;
  }
}

void TgaReader::ReadRaw(uint8_t* buffer, uint32_t count) {
  if (ExtraBytesPerByte != 0) {
    ReadWithExtraBytes(buffer, count);
  } else {
    Stream->Read(buffer, count);
  }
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

TgaWriter::TgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool gray)
    : PictureWriter(std::move(stream)), Kind(kind) {
  bool mapped = kind == 8 && !gray;
  uint8_t header[18] = {};
  if (mapped) {
    const uint8_t start[12] = {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0};
    std::memcpy(header, start, sizeof start);
  } else {
    header[2] = gray ? 3 : 2;
  }
  PutWord(header + 12, width);
  PutWord(header + 14, height);
  header[16] = kind;
  header[17] = 0x20;
  Stream->Write(header, sizeof header);
  LineLength = kind / 8u * width;
  if (kind == 32) Opaque.resize(LineLength);
  // The palette block 18..785 is filled by WritePalette, whenever it comes.
  if (mapped) Stream->Seek(786);
}

void TgaWriter::WritePalette(const Palette& palette) {
  Palette stored = palette;
  for (size_t i = 0; i < stored.size(); i += 3) std::swap(stored[i], stored[i + 2]);
  PictureWriter::WritePalette(stored);
}

// The fourth byte is the alpha channel to every reader of today: 0 would
// make the picture fully transparent.
void TgaWriter::WriteLine(const uint8_t* line) {
  if (Kind != 32) {
    Stream->Write(line, LineLength);
    return;
  }
  std::memcpy(Opaque.data(), line, LineLength);
  for (uint32_t i = 3; i < LineLength; i += 4) Opaque[i] = 255;
  Stream->Write(Opaque.data(), LineLength);
}

std::unique_ptr<PictureReader> MakeTgaReader(std::unique_ptr<DataStream> stream, bool flip) {
  return std::make_unique<TgaReader>(std::move(stream), flip);
}

std::unique_ptr<PictureWriter> MakeTgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool gray) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<TgaWriter>(std::move(stream), width, height, kind, gray);
}
