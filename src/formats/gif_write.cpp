// GIF87a writer: one image, 256-entry global colour table, LZW codes.
// A string grows only while it is in the table, so the code of its prefix
// names the prefix, and the pair (prefix code, next byte) names the whole
// string: the table finds entries by that pair in an open-addressed hash and
// never compares strings or walks prefix chains. It still counts the bytes a
// store of whole strings would hold, because that count decides when the
// table starts anew.
#include <array>
#include <cstring>
#include <memory>

#include "formats/picture.h"
#include "platform/little_endian.h"

namespace {

// Power of two, and at most 3336 entries are stored: the table stays under
// half full, so a probe seldom looks past its first slot.
constexpr uint32_t SlotCount = 8192;
constexpr int SlotBits = 13;
constexpr uint16_t MaxStringLength = 97;
// Fill limits: codes stay below 4096, the table stays about a third empty,
// and the longest string still fits behind the last stored one.
constexpr uint16_t MaxCode = 4093;
constexpr uint16_t MaxStrings = 3335;
constexpr uint16_t MaxStoreUsed = 63895;
constexpr uint16_t BlockBufferSize = 266;
constexpr uint16_t BlockFull = 250;
constexpr int32_t HeaderSize = 13;

class GifWriter final : public PictureWriter {
 public:
  GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind);
  ~GifWriter() override { Finish(); }
  void Finish() override;
  void WriteLine(const uint8_t* line) override;
  int32_t PalettePosition() override { return HeaderSize; }

 private:
  void EmitCode(uint16_t code);
  void ResetTable();

  bool Finished = false;
  uint16_t InitBits = 0;
  uint16_t ClearCode = 0;
  uint16_t EndCode = 0;
  uint16_t Width = 0;
  uint16_t CodeBits = 0;
  uint16_t CodeLimit = 0;
  uint16_t BytePos = 0;
  uint16_t BitPos = 0;
  std::array<uint8_t, BlockBufferSize> BlockBuffer{};
  uint8_t BlockLength = 0;
  uint16_t StringLength = 0;
  uint16_t PrefixCode = 0;
  uint16_t CodesAssigned = 0;
  uint16_t StringsStored = 0;
  uint16_t StoreUsed = 0;  // a stored string of length n counts n + 3 bytes, after 1 for the empty mark
  // Each entry is (prefix code << 8 | byte) << 12 | its code; 0 is empty, as
  // stored codes follow the end code and are never 0.
  std::array<uint32_t, SlotCount> Slots{};
};

GifWriter::GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind)
    : PictureWriter(std::move(stream)), Width(width) {
  InitBits = kind == 1 ? 3 : kind + 1;
  ClearCode = static_cast<uint16_t>(1u << (InitBits - 1));
  EndCode = ClearCode + 1;

  uint8_t header[HeaderSize] = {'G', 'I', 'F', '8', '7', 'a'};
  PutWord(header + 6, width);
  PutWord(header + 8, height);
  header[10] = static_cast<uint8_t>(0xD0 + (kind - 1));
  Stream->Write(header, HeaderSize);
  // The colour table is left as a gap for WritePalette.
  Stream->Seek(HeaderSize + 3 * (int32_t{1} << kind));

  uint8_t descriptor[11] = {0x2C};
  PutWord(descriptor + 5, width);
  PutWord(descriptor + 7, height);
  // The code size the codes are really packed for; equals kind for every kind but 1.
  descriptor[10] = static_cast<uint8_t>(InitBits - 1);
  Stream->Write(descriptor, sizeof descriptor);

  CodeBits = InitBits;
  CodeLimit = static_cast<uint16_t>(1u << CodeBits);
  ResetTable();
}

void GifWriter::Finish() {
  if (Finished) return;
  Finished = true;
  if (StringLength > 0) EmitCode(PrefixCode);
  EmitCode(EndCode);
  const uint8_t trailer[2] = {0x00, ';'};
  Stream->Write(trailer, 2);
}

void GifWriter::ResetTable() {
  EmitCode(ClearCode);
  CodesAssigned = 0;
  StringsStored = 0;
  StoreUsed = 1;
  StringLength = 0;
  CodeBits = InitBits;
  CodeLimit = static_cast<uint16_t>(1u << CodeBits);
  Slots.fill(0);
}

void GifWriter::EmitCode(uint16_t code) {
  // A code of up to 12 bits at a bit offset of up to 7 spans three bytes.
  uint32_t bits = uint32_t{code} << BitPos;
  BlockBuffer[BytePos] |= static_cast<uint8_t>(bits);
  BlockBuffer[BytePos + 1] |= static_cast<uint8_t>(bits >> 8);
  BlockBuffer[BytePos + 2] |= static_cast<uint8_t>(bits >> 16);
  BitPos += CodeBits;
  BytePos += BitPos / 8;
  BitPos %= 8;
  if (BytePos <= BlockFull && code != EndCode) return;

  if (code == EndCode && BitPos > 0) ++BytePos;
  BlockLength = static_cast<uint8_t>(BytePos);
  Stream->Write(&BlockLength, 1);
  Stream->Write(BlockBuffer.data(), BytePos);
  // The started byte carries over into the next sub-block.
  std::memmove(BlockBuffer.data(), BlockBuffer.data() + BytePos, 5);
  std::memset(BlockBuffer.data() + 5, 0, BlockBufferSize - 5);
  BytePos = 0;
}

void GifWriter::WriteLine(const uint8_t* line) {
  // The current string lives in locals while it grows; the members are
  // brought up to date before anything that reads them.
  uint32_t prefix = PrefixCode;
  uint32_t length = StringLength;
  for (uint16_t x = 0; x < Width; ++x) {
    const uint32_t k = line[x];
    if (length == 0) {
      length = 1;
      prefix = k;
      continue;
    }
    ++length;

    const uint32_t key = prefix << 8 | k;
    uint32_t slot = (key * 0x9E3779B1u) >> (32 - SlotBits);
    uint32_t entry;
    while ((entry = Slots[slot]) != 0 && entry >> 12 != key) slot = (slot + 1) & (SlotCount - 1);
    const bool found = entry != 0;
    if (found && length < MaxStringLength) {
      prefix = entry & 0xFFF;
      continue;
    }

    EmitCode(static_cast<uint16_t>(prefix));
    ++CodesAssigned;
    const uint16_t newCode = EndCode + CodesAssigned;
    if (newCode == CodeLimit) {
      ++CodeBits;
      CodeLimit *= 2;
    }
    // A string found at the longest length is not stored again.
    if (!found) {
      Slots[slot] = key << 12 | newCode;
      StoreUsed = static_cast<uint16_t>(StoreUsed + length + 3);
      ++StringsStored;
    }
    length = 1;
    prefix = k;

    if (EndCode + CodesAssigned > MaxCode || StringsStored > MaxStrings || StoreUsed > MaxStoreUsed) {
      EmitCode(static_cast<uint16_t>(prefix));
      // A decoder defines one more code for the one just emitted; if that
      // reaches the next width, it reads the clear code one bit wider.
      if (EndCode + CodesAssigned + 1 == CodeLimit && CodeBits < 12) {
        ++CodeBits;
        CodeLimit *= 2;
      }
      ResetTable();
      length = 0;
    }
  }
  PrefixCode = static_cast<uint16_t>(prefix);
  StringLength = static_cast<uint16_t>(length);
}

}  // namespace

std::unique_ptr<PictureWriter> MakeGifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<GifWriter>(std::move(stream), width, height, kind);
}
