// GIF87a writer: one image, 256-entry global colour table, LZW codes.
// The string table keeps whole strings in a flat store and finds them
// through an open-addressed hash, so a lookup never walks prefix chains.
#include <array>
#include <cstring>
#include <memory>

#include "formats/picture.h"
#include "platform/little_endian.h"

namespace {

constexpr uint16_t StoreSize = 64000;
constexpr uint16_t SlotCount = 5003;  // prime, so linear probing covers every slot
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
  uint16_t Height = 0;
  uint16_t CodeBits = 0;
  uint16_t CodeLimit = 0;
  uint16_t BytePos = 0;
  uint16_t BitPos = 0;
  std::array<uint8_t, BlockBufferSize> BlockBuffer{};
  uint8_t BlockLength = 0;
  std::unique_ptr<uint8_t[]> StringStore;
  uint16_t StringLength = 0;
  uint16_t PrefixCode = 0;
  uint16_t CodesAssigned = 0;
  uint16_t StringsStored = 0;
  uint16_t StoreUsed = 0;
  std::array<uint16_t, SlotCount> HashSlots{};
  uint16_t StringHash = 0;
  std::array<uint8_t, 1 + MaxStringLength> CurrentString{};  // length byte, then the characters
};

GifWriter::GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind)
    : PictureWriter(std::move(stream)), Width(width), Height(height) {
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

  StringStore = std::make_unique<uint8_t[]>(StoreSize);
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
  StringStore[0] = 0;
  HashSlots.fill(0);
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
  uint8_t* store = StringStore.get();
  for (uint16_t x = 0; x < Width; ++x) {
    const uint8_t k = line[x];
    ++StringLength;
    CurrentString[0] = static_cast<uint8_t>(StringLength);
    CurrentString[StringLength] = k;
    if (StringLength == 1) {
      PrefixCode = k;
      continue;
    }

    uint32_t h = StringLength == 2 ? ((CurrentString[1] + 1u) & 0xFF) * 301u : StringHash;
    StringHash = static_cast<uint16_t>(h * (k + StringLength) + 1u);

    uint16_t slot = StringHash % SlotCount + 1;
    if (slot == SlotCount) slot = 0;
    bool found = false;
    for (;;) {
      const uint16_t offset = HashSlots[slot];
      if (offset == 0) break;
      if (std::memcmp(store + offset + 2, CurrentString.data(), StringLength + 1u) == 0) {
        found = true;
        break;
      }
      if (++slot == SlotCount) slot = 0;
    }
    if (found && StringLength < MaxStringLength) {
      const uint8_t* entry = store + HashSlots[slot];
      PrefixCode = static_cast<uint16_t>(entry[0] | entry[1] << 8);
      continue;
    }

    EmitCode(PrefixCode);
    ++CodesAssigned;
    const uint16_t newCode = EndCode + CodesAssigned;
    if (newCode == CodeLimit) {
      ++CodeBits;
      CodeLimit *= 2;
    }
    if (!found) {
      HashSlots[slot] = StoreUsed;
      uint8_t* entry = store + StoreUsed;
      PutWord(entry, newCode);
      std::memcpy(entry + 2, CurrentString.data(), StringLength + 1u);
      StoreUsed += StringLength + 3;
      ++StringsStored;
    }
    StringLength = 1;
    CurrentString[1] = k;
    PrefixCode = k;

    if (EndCode + CodesAssigned > MaxCode || StringsStored > MaxStrings || StoreUsed > MaxStoreUsed) {
      EmitCode(PrefixCode);
      // A decoder defines one more code for the one just emitted; if that
      // reaches the next width, it reads the clear code one bit wider.
      if (EndCode + CodesAssigned + 1 == CodeLimit && CodeBits < 12) {
        ++CodeBits;
        CodeLimit *= 2;
      }
      ResetTable();
    }
  }
}

}  // namespace

std::unique_ptr<PictureWriter> MakeGifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<GifWriter>(std::move(stream), width, height, kind);
}
