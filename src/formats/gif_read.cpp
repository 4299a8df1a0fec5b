// GIF reader: the first image of the file, one palette index per byte.
// The LZW decoder can stop after any byte and resume at the next call, so a
// line can be asked for in pieces. Strings that fit into the request go
// straight into the caller's buffer, backwards from their last character.
// An interlaced image is decoded whole first, to be delivered top line first.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "formats/picture.h"
#include "platform/little_endian.h"

namespace {

constexpr uint16_t TableSize = 4096;
constexpr uint16_t MaxCodeBits = 12;
constexpr int32_t HeaderSize = 13;
constexpr size_t MaxPictureBytes = size_t{1} << 30;

class GifReader final : public PictureReader {
 public:
  explicit GifReader(std::unique_ptr<DataStream> stream);

  void ReadData(uint8_t* buffer, uint32_t count) override;
  void ReadPalette(Palette& palette) override;
  // The image's own table wins over the global one.
  int32_t PalettePosition() override { return LocalTable ? LocalTablePosition : HeaderSize; }
  void Restart() override;
  bool KeepsWholePicture() const override { return Interlaced && ImageWidth != 0 && ImageHeight != 0; }

 private:
  void Decode(uint8_t* buffer, uint32_t count);
  void Deinterlace();
  bool NextByte(uint8_t& byte);
  uint16_t NextCode();
  bool FindImage();
  bool HoldsEnoughData();

  uint16_t CodeBits = 0;
  std::array<uint16_t, TableSize> StringLengths{};
  uint16_t BytesLeft = 0;
  uint16_t BitsLeft = 0;
  std::array<uint8_t, 258> SubBlock{};
  const uint8_t* SubBlockPtr = nullptr;
  std::array<uint8_t, TableSize> Stack{};
  std::array<uint8_t, TableSize> Suffix{};
  std::array<uint16_t, TableSize> Prefix{};
  uint8_t CurrentByte = 0;
  uint8_t ResumeState = 0;
  uint8_t* StackTop = nullptr;
  uint16_t SavedChar = 0;
  uint16_t OldCode = 0;
  uint16_t MinCodeSize = 0;
  uint16_t NextSlot = 0;
  uint16_t FirstFree = 0;
  bool DirectDone = false;
  uint8_t FirstChar = 0;
  uint16_t TopSlot = 0;
  uint16_t ClearCode = 0;
  uint16_t EndCode = 0;
  uint16_t SavedCode = 0;

  bool GlobalTable = false;
  uint8_t TableBits = 8;    // the global table holds 2^TableBits entries
  bool LocalTable = false;
  uint8_t LocalTableBits = 8;
  int32_t LocalTablePosition = 0;
  bool Interlaced = false;
  int TransparentIndex = -1;  // from the image's graphic control extension
  uint16_t ImageWidth = 0;
  uint16_t ImageHeight = 0;
  // An interlaced image in display order. Taken zeroed from the system, so
  // that the lines a short stream never reaches cost no memory.
  struct Release {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, Release> Picture;
  size_t PictureSize = 0;
  bool PictureReady = false;
  size_t PictureNext = 0;
  bool ImageFound = false;  // an image descriptor with a usable code size
  bool Ended = false;       // the end code came, or there is nothing (more) to decode
  bool OutOfData = false;   // the codes stopped without an end code: the rest reads as zeros
  uint64_t Produced = 0;    // pixels decoded in this pass
};

GifReader::GifReader(std::unique_ptr<DataStream> stream) : PictureReader(std::move(stream), SplitReads) {
  StackTop = Stack.data();
  SubBlockPtr = SubBlock.data();
  Ended = OutOfData = true;
  if (Status != StatusOk) return;
  uint8_t header[HeaderSize];
  Stream->Read(header, HeaderSize);
  GlobalTable = (header[10] & 0x80) != 0;
  if (Stream->Status != StreamOk) {
    Status = StatusBadFormat;  // too short for its header
    return;
  }
  TableBits = static_cast<uint8_t>((header[10] & 7) + 1);
  // Smaller tables are widened to 256 entries, so every picture is one index byte per pixel.
  BitsPerPixel = 8;
  Planes = 1;
  Restart();
  // A file that holds no image to decode is refused, never read as nothing.
  if (!ImageFound) Status = StatusBadFormat;
  if (!Ended && !HoldsEnoughData()) Status = StatusBadFormat;
}

// The most pixels `bits` of LZW codes can stand for. Each code after a clear
// is at most one character longer than the one before (a table entry is its
// prefix and one character), the first one a single character; once the
// table is full a code stands for at most 4096 pixels in 12 bits.
uint64_t MostLzwPixels(uint64_t bits, uint16_t minCodeSize) {
  uint64_t pixels = 0;
  uint32_t width = minCodeSize + 1u;
  uint32_t next = (1u << minCodeSize) + 2;
  for (uint64_t length = 1; next < TableSize; ++length, ++next) {
    if (bits < width) return pixels;
    bits -= width;
    pixels += length;
    if (next > (1u << width) && width < MaxCodeBits) ++width;
  }
  return pixels + bits / MaxCodeBits * TableSize;
}

// The image's codes, counted over its sub-blocks, could not make the
// picture it states: a 30-byte file may state 4 G pixels, which would only
// decode to zeros. Called with the stream at the codes, and leaves it there.
bool GifReader::HoldsEnoughData() {
  const int64_t codes = Stream->GetPos();
  uint64_t bytes = 0;
  for (;;) {
    uint8_t length = 0;
    Stream->Read(&length, 1);
    if (length == 0 || Stream->Status != StreamOk) break;
    bytes += length;
    Stream->Seek(Stream->GetPos() + length);
  }
  Stream->Reset();
  Stream->Seek(codes);
  // Sub-blocks the file cuts short hold only what it has.
  bytes = std::min<uint64_t>(bytes, static_cast<uint64_t>(std::max<int64_t>(int64_t{Stream->GetSize()} - codes, 0)));
  return !TooMuchMissing(uint64_t{ImageWidth} * ImageHeight, MostLzwPixels(bytes * 8, MinCodeSize));
}

void GifReader::ReadPalette(Palette& palette) {
  const uint32_t tableBytes = 3u << (LocalTable ? LocalTableBits : TableBits);
  palette.fill(0);
  if (!GlobalTable && !LocalTable) {
    // Without any table the indices are read as grey levels, spread over
    // 0..255 by the count of values the code size allows.
    const uint32_t top = (1u << std::clamp<uint16_t>(MinCodeSize, 1, 11)) - 1;
    for (uint32_t i = 0; i < 256 && i <= top; ++i)
      palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<uint8_t>(i * 255 / top >> 2);
    return;
  }
  int32_t position = Stream->GetPos();
  Stream->Seek(PalettePosition());
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  Stream->Read(palette.data(), tableBytes);
  Stream->Seek(position);
  if (Stream->Status != StreamOk) {
    Status = StatusCantOpen;
    return;
  }
  // The transparent entry is alpha 0: the background itself.
  if (BackgroundWanted && TransparentIndex >= 0)
    for (int c = 0; c < 3; ++c) palette[3 * TransparentIndex + c] = Background[c];
  for (auto& component : palette) component >>= 2;
}

bool GifReader::FindImage() {
  LocalTable = Interlaced = false;
  TransparentIndex = -1;
  Stream->Seek(HeaderSize + (GlobalTable ? 3 << TableBits : 0));
  uint8_t skip[256];
  for (;;) {
    uint8_t introducer = 0;
    Stream->Read(&introducer, 1);
    // Past the end of the file every read gives zeros; that is no image either.
    if (Stream->Status != StreamOk || introducer == ';') return false;
    if (introducer == ',') break;
    if (introducer != '!') continue;
    Stream->Read(skip, 1);  // label
    bool control = skip[0] == 0xF9;
    for (uint8_t length = 1; length != 0 && Stream->Status == StreamOk;) {
      Stream->Read(&length, 1);
      Stream->Read(skip, length);
      // Flags, delay, then the transparent index (flag bit 0).
      if (control && length >= 4) TransparentIndex = (skip[0] & 1) ? skip[3] : -1;
      control = false;
    }
  }

  uint8_t descriptor[9];
  Stream->Read(descriptor, sizeof descriptor);
  MaxX = static_cast<uint16_t>(GetWord(descriptor + 4) - 1);
  MaxY = static_cast<uint16_t>(GetWord(descriptor + 6) - 1);
  LineBytes = PlaneBytes = static_cast<uint16_t>(MaxX + 1);
  ImageWidth = GetWord(descriptor + 4);
  ImageHeight = GetWord(descriptor + 6);
  Interlaced = (descriptor[8] & 0x40) != 0;
  if (descriptor[8] & 0x80) {
    LocalTable = true;
    LocalTableBits = static_cast<uint8_t>((descriptor[8] & 7) + 1);
    LocalTablePosition = Stream->GetPos();
    Stream->Seek(LocalTablePosition + static_cast<int32_t>(3u << LocalTableBits));
  }
  uint8_t codeSize = 0;
  Stream->Read(&codeSize, 1);
  MinCodeSize = codeSize;
  // Codes are at most 12 bits, and the clear code needs one bit above the
  // roots: up to 2048 roots, of which an index keeps the low byte.
  return Stream->Status == StreamOk && MinCodeSize >= 2 && MinCodeSize < MaxCodeBits;
}

void GifReader::Restart() {
  Stream->Reset();
  PictureReady = false;
  PictureNext = 0;
  ResumeState = 0;
  StackTop = Stack.data();
  BytesLeft = BitsLeft = 0;
  SubBlockPtr = SubBlock.data();
  Ended = OutOfData = false;
  Produced = 0;
  ImageFound = FindImage();
  if (!ImageFound) {
    Ended = OutOfData = true;
    return;
  }
  CodeBits = MinCodeSize + 1;
  TopSlot = static_cast<uint16_t>(1u << CodeBits);
  ClearCode = static_cast<uint16_t>(1u << MinCodeSize);
  EndCode = ClearCode + 1;
  NextSlot = FirstFree = ClearCode + 2;
  OldCode = 0;
  FirstChar = 0;
  DirectDone = false;
  // Wider than needed: nothing from an earlier pass may survive a restart.
  StringLengths.fill(0);
  Prefix.fill(0);
  Suffix.fill(0);
}

bool GifReader::NextByte(uint8_t& byte) {
  if (BytesLeft == 0) {
    uint8_t length = 0;
    Stream->Read(&length, 1);
    if (length != 0) Stream->Read(SubBlock.data(), length);
    if (length == 0 || Stream->Status != StreamOk) {
      OutOfData = true;
      return false;
    }
    BytesLeft = length;
    SubBlockPtr = SubBlock.data();
  }
  byte = *SubBlockPtr++;
  --BytesLeft;
  return true;
}

// Codes are packed least significant bit first, across sub-blocks. When the
// data runs out, the end code stands in for the missing rest.
inline uint16_t GifReader::NextCode() {
  if (OutOfData) return EndCode;
  if (BitsLeft == 0) {
    if (!NextByte(CurrentByte)) return EndCode;
    BitsLeft = 8;
  }
  uint32_t value = CurrentByte >> (8 - BitsLeft);
  while (CodeBits > BitsLeft) {
    if (!NextByte(CurrentByte)) return EndCode;
    value |= uint32_t{CurrentByte} << BitsLeft;
    BitsLeft += 8;
  }
  BitsLeft -= CodeBits;
  return static_cast<uint16_t>(value & ((1u << CodeBits) - 1));
}

void GifReader::ReadData(uint8_t* buffer, uint32_t count) {
  if (!Interlaced || ImageWidth == 0 || ImageHeight == 0) {
    Decode(buffer, count);
    return;
  }
  if (!PictureReady) Deinterlace();
  // Past the end of the picture the buffer is left as it is, as after an end code.
  size_t take = std::min<size_t>(count, PictureSize - PictureNext);
  std::memcpy(buffer, Picture.get() + PictureNext, take);
  PictureNext += take;
}

// Stored lines come in four passes: every 8th line from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1. Passes may be empty in short images.
void GifReader::Deinterlace() {
  PictureReady = true;
  const size_t width = ImageWidth;
  PictureSize = width * ImageHeight;
  // One picture never holds more than this; beyond it memory counts as short.
  if (PictureSize > MaxPictureBytes) throw std::bad_alloc();
  Picture.reset();  // one copy at a time
  Picture.reset(static_cast<uint8_t*>(std::calloc(PictureSize, 1)));
  if (!Picture) throw std::bad_alloc();
  const uint32_t starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = starts[pass]; y < ImageHeight && !Ended; y += steps[pass])
      Decode(Picture.get() + y * width, static_cast<uint32_t>(width));
}

void GifReader::Decode(uint8_t* buffer, uint32_t count) {
  uint8_t* out = buffer;
  uint32_t remaining = count;
  uint16_t w = SavedChar;
  uint16_t code = SavedCode;
  uint16_t n = 0;
  if (remaining == 0) return;
  if (Ended) goto stop;
  Produced += count;  // less what is left when the codes stop

  if (ResumeState == 1) {
    ResumeState = 0;
    goto push_first;  // DirectDone is set: only the table entry is left to make
  }
  if (ResumeState == 2) {
    ResumeState = 0;
    goto drain;
  }

next_code:
  code = NextCode();
  if (code == EndCode) goto stop;
  if (code == ClearCode) {
    CodeBits = MinCodeSize + 1;
    NextSlot = FirstFree;
    StringLengths[NextSlot] = 0;
    TopSlot = static_cast<uint16_t>(1u << CodeBits);
    do code = NextCode();
    while (code == ClearCode);
    if (code == EndCode) goto stop;
    if (code >= NextSlot) code = 0;
    FirstChar = static_cast<uint8_t>(code);
    OldCode = code;
    w = code;
    *StackTop++ = static_cast<uint8_t>(code);
    goto drain;
  }

  if (code >= NextSlot) {
    // The string of the previous code plus its first character: the entry
    // this very code defines. Codes further beyond are read as that entry,
    // so the table never points at an undefined code.
    *StackTop++ = FirstChar;
    w = OldCode;
    code = NextSlot;
  } else {
    w = code;
  }
  DirectDone = false;
  n = StringLengths[w];
  if (n == 0) {
    if (StackTop != Stack.data()) goto push_first;
    *out++ = static_cast<uint8_t>(w);
    if (--remaining == 0) {
      DirectDone = true;
      ResumeState = 1;
      SavedChar = w;
      SavedCode = code;
      return;
    }
    goto add_entry;
  }
  if (n < remaining) {
    for (uint16_t i = n; i > 0; --i) {
      out[i] = Suffix[w];
      w = Prefix[w];
    }
    out[0] = static_cast<uint8_t>(w);
    out += n + 1;
    remaining -= n + 1u;
    if (remaining == 0) {
      DirectDone = true;
      ResumeState = 1;
      SavedCode = code;
      SavedChar = w;
      return;
    }
    goto add_entry;
  }
  for (uint16_t i = n; i > 0; --i) {
    *StackTop++ = Suffix[w];
    w = Prefix[w];
  }

push_first:
  if (!DirectDone) *StackTop++ = static_cast<uint8_t>(w);

add_entry:
  if (NextSlot < TopSlot) {
    StringLengths[NextSlot] = StringLengths[OldCode] + 1;
    FirstChar = static_cast<uint8_t>(w);
    Prefix[NextSlot] = OldCode;
    Suffix[NextSlot] = static_cast<uint8_t>(w);
    ++NextSlot;
    OldCode = code;
  }
  if (NextSlot >= TopSlot && CodeBits < MaxCodeBits) {
    TopSlot *= 2;
    ++CodeBits;
  }

drain:
  while (StackTop != Stack.data() && remaining > 0) {
    *out++ = *--StackTop;
    --remaining;
  }
  if (remaining == 0) {
    ResumeState = 2;
    SavedChar = w;
    return;
  }
  goto next_code;

stop:
  if (!Ended) {
    Ended = true;
    Produced -= remaining;
    if (TooMuchMissing(uint64_t{ImageWidth} * ImageHeight, Produced)) Status = StatusBadFormat;
  }
  if (OutOfData) std::memset(out, 0, remaining);
}

}  // namespace

std::unique_ptr<PictureReader> MakeGifReader(std::unique_ptr<DataStream> stream) {
  return std::make_unique<GifReader>(std::move(stream));
}
