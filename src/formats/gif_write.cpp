// GIF87a writer: one image, 256-entry global colour table, LZW codes.
// A string grows only while it is in the table, so the code of its prefix
// names the prefix, and the pair (prefix code, next byte) names the whole
// string: the table finds entries by that pair in an open-addressed hash and
// never compares strings or walks prefix chains. It still counts the bytes a
// store of whole strings would hold, because that count decides when the
// table starts anew.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "formats/picture.h"
#include "platform/little_endian.h"

namespace {

// Power of two, and at most 3336 entries are stored: the table stays about
// a fifth full, so a probe seldom looks past its first slot (one lookup in
// eight of a dithered photograph; one in five with half the slots, each a
// mispredicted branch on the chain from code to code), and its 64 KB stay
// near the processor.
constexpr uint32_t SlotCount = 16384;
constexpr uint16_t MaxStringLength = 97;
// Fill limits: codes stay below 4096, the table stays about a third empty,
// and the longest string still fits behind the last stored one.
constexpr uint16_t MaxCode = 4093;
constexpr uint16_t MaxStrings = 3335;
constexpr uint16_t MaxStoreUsed = 63895;
// A sub-block ends after the code that completes its 251st byte; the
// buffer has room for the word stored at its 253rd.
constexpr uint32_t BlockFull = 250;
constexpr uint16_t BlockBufferSize = 256;
constexpr int32_t HeaderSize = 13;

// The home slot of (prefix code, byte): cheap, as each probe waits for the
// code the one before found; the factor 9 spreads consecutive codes.
inline uint32_t HomeSlot(uint32_t prefix, uint32_t k) { return (prefix * 9 ^ k << 5) & (SlotCount - 1); }

class GifWriter final : public PictureWriter {
 public:
  GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind);
  ~GifWriter() override { Finish(); }
  void Finish() override;
  void WriteLine(const uint8_t* line) override;
  int32_t PalettePosition() override { return HeaderSize; }

 private:
  void EmitCode(uint16_t code);
  void EndBlock(bool endCode);
  void ResetTable();
  void PackPending(const uint16_t* code, const uint16_t* end);

  bool Finished = false;
  uint16_t InitBits = 0;
  uint16_t ClearCode = 0;
  uint16_t EndCode = 0;
  uint16_t Width = 0;
  uint32_t CodeBits = 0;
  uint32_t CodeLimit = 0;
  // The started byte and the bits of the last code beyond it, stored whole
  // at BlockBytes after every code.
  uint32_t Bits = 0;
  uint32_t BitCount = 0;
  uint32_t BlockBytes = 0;
  std::array<uint8_t, BlockBufferSize> BlockBuffer{};
  uint8_t BlockLength = 0;
  uint32_t StringLength = 0;
  uint32_t PrefixCode = 0;
  uint32_t CodesAssigned = 0;
  uint32_t StringsStored = 0;
  uint32_t StoreUsed = 0;  // a stored string of length n counts n + 3 bytes, after 1 for the empty mark
  // Each entry is ((prefix code + 1) << 8 | byte) << 12 | its code, so that
  // no entry is 0, the empty mark: prefix codes stay below 4095.
  std::array<uint32_t, SlotCount> Slots{};
  // The codes of the line not yet packed, each with its width above bit 12.
  std::vector<uint16_t> Pending;
};

GifWriter::GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind)
    : PictureWriter(std::move(stream)), Width(width), Pending(size_t{width} + 1) {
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
  CodeLimit = 1u << CodeBits;
  ResetTable();
}

void GifWriter::Finish() {
  if (Finished) return;
  Finished = true;
  if (StringLength > 0) EmitCode(static_cast<uint16_t>(PrefixCode));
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
  CodeLimit = 1u << CodeBits;
  Slots.fill(0);
}

void GifWriter::EmitCode(uint16_t code) {
  // A code of up to 12 bits after up to 7 started ones spans three bytes.
  Bits |= uint32_t{code} << BitCount;
  BitCount += CodeBits;
  PutDoubleWord(BlockBuffer.data() + BlockBytes, Bits);
  BlockBytes += BitCount / 8;
  Bits >>= BitCount & ~7u;
  BitCount %= 8;
  if (BlockBytes > BlockFull || code == EndCode) EndBlock(code == EndCode);
}

// A code of the end code's value ends the sub-block with its started byte,
// whose unused bits stay a gap before the next code.
void GifWriter::EndBlock(bool endCode) {
  uint32_t bytes = BlockBytes;
  if (endCode && BitCount > 0) {
    ++bytes;
    Bits >>= 8;
  }
  BlockLength = static_cast<uint8_t>(bytes);
  Stream->Write(&BlockLength, 1);
  Stream->Write(BlockBuffer.data(), bytes);
  BlockBytes = 0;
}

// The codes of a line are packed after it, or before the table starts anew,
// so the loop that finds them keeps only the strings' state in registers.
void GifWriter::PackPending(const uint16_t* code, const uint16_t* end) {
  uint32_t bits = Bits;
  uint32_t bitCount = BitCount;
  uint32_t blockBytes = BlockBytes;
  for (; code != end; ++code) {
    const uint32_t value = *code & 0xFFF;
    bits |= value << bitCount;
    bitCount += *code >> 12;
    PutDoubleWord(BlockBuffer.data() + blockBytes, bits);
    blockBytes += bitCount / 8;
    bits >>= bitCount & ~7u;
    bitCount %= 8;
    if (blockBytes > BlockFull || value == EndCode) {
      Bits = bits;
      BitCount = bitCount;
      BlockBytes = blockBytes;
      EndBlock(value == EndCode);
      bits = Bits;
      blockBytes = 0;
    }
  }
  Bits = bits;
  BitCount = bitCount;
  BlockBytes = blockBytes;
}

void GifWriter::WriteLine(const uint8_t* line) {
  const uint8_t* pixel = line;
  const uint8_t* const end = line + Width;
  if (pixel == end) return;
  // The state lives in locals through the line; the members are brought up
  // to date before anything that reads them. Whether a string goes on or a
  // code is emitted is as good as random, so the loop decides it without
  // branching: a string that goes on writes a code that is not kept, and
  // writes its slot back unchanged.
  uint32_t prefix = PrefixCode;
  uint32_t length = StringLength;
  if (length == 0) {
    length = 1;
    prefix = *pixel++;
  }
  uint32_t nextCode = EndCode + CodesAssigned + 1;
  // Strings stored above, store bytes used below, each biased so that
  // passing its limit sets its top bit.
  constexpr uint64_t CountBias = (uint64_t{0x7FFFFFFF - MaxStrings} << 32) + (0x7FFFFFFF - MaxStoreUsed);
  constexpr uint64_t CountsPassed = 0x8000000080000000;
  uint64_t counts = (uint64_t{StringsStored} << 32 | StoreUsed) + CountBias;
  uint32_t codeBits = CodeBits;
  uint16_t* const pendingStart = Pending.data();
  uint16_t* pending = pendingStart;
  // Past it a code widens the codes or ends the table.
  uint32_t eventCode = std::min<uint32_t>(CodeLimit + 1, MaxCode + 2);

  // A line's first pixel may have started the string, and been its last.
  if (pixel != end) {
    uint32_t k = *pixel++;
    uint32_t slot = HomeSlot(prefix, k);
    for (;;) {
      // The entry of (prefix, k) without its code: an entry matches when it
      // differs only below bit 12, and only the empty slot is below 4096.
      const uint32_t tag = (prefix + 1) << 20 | k << 12;
      uint32_t entry = Slots[slot];
      while (std::min(entry ^ tag, entry) >= 4096) {
        slot = (slot + 1) & (SlotCount - 1);
        entry = Slots[slot];
      }
      // All ones when found, and when the string is shorter than the
      // longest: masks made from the sign of a difference, not comparisons,
      // so that the compiler does not branch on them.
      const uint32_t foundMask = static_cast<uint32_t>((static_cast<int64_t>(entry ^ tag) - 4096) >> 63);
      const uint32_t goesOnMask =
          foundMask & static_cast<uint32_t>(static_cast<int32_t>(length - (MaxStringLength - 1)) >> 31);
      *pending = static_cast<uint16_t>(codeBits << 12 | prefix);
      pending += 1 + static_cast<int32_t>(goesOnMask);
      nextCode += 1 + goesOnMask;
      // A string found at the longest length is emitted but not stored again.
      Slots[slot] = entry ^ ((entry ^ (tag | (nextCode - 1))) & ~foundMask);
      counts += ((uint64_t{1} << 32) + length + 4) & (uint64_t{0} - (foundMask + 1));
      prefix = k ^ ((entry ^ k) & 0xFFF & goesOnMask);
      length = (length & goesOnMask) + 1;

      if (nextCode >= eventCode || (counts & CountsPassed) != 0) {
        if (nextCode - 1 == CodeLimit) {
          ++codeBits;
          CodeLimit *= 2;
        }
        eventCode = std::min<uint32_t>(CodeLimit + 1, MaxCode + 2);
        if (nextCode - 1 > MaxCode || (counts & CountsPassed) != 0) {
          PackPending(pendingStart, pending);
          pending = pendingStart;
          CodeBits = codeBits;
          EmitCode(static_cast<uint16_t>(prefix));
          // A decoder defines one more code for the one just emitted; if that
          // reaches the next width, it reads the clear code one bit wider.
          if (nextCode == CodeLimit && CodeBits < 12) {
            ++CodeBits;
            CodeLimit *= 2;
          }
          ResetTable();
          nextCode = EndCode + 1;
          counts = (uint64_t{StringsStored} << 32 | StoreUsed) + CountBias;
          codeBits = CodeBits;
          eventCode = std::min<uint32_t>(CodeLimit + 1, MaxCode + 2);
          length = 0;
          if (pixel == end) break;
          length = 1;
          prefix = *pixel++;
          if (pixel == end) break;
          k = *pixel++;
          slot = HomeSlot(prefix, k);
          continue;
        }
      }
      if (pixel == end) break;
      // The next slot for both prefixes the string may go on with, chosen
      // last: the next probe waits for the choice, not for the prefix.
      const uint32_t nextK = *pixel++;
      const uint32_t slotGoingOn = HomeSlot(entry & 0xFFF, nextK);
      const uint32_t slotStarting = HomeSlot(k, nextK);
      slot = slotStarting ^ ((slotGoingOn ^ slotStarting) & goesOnMask);
      k = nextK;
    }
  }
  PackPending(pendingStart, pending);
  PrefixCode = prefix;
  StringLength = length;
  CodesAssigned = nextCode - EndCode - 1;
  counts -= CountBias;
  StringsStored = static_cast<uint32_t>(counts >> 32);
  StoreUsed = static_cast<uint32_t>(counts);
  CodeBits = codeBits;
}

}  // namespace

std::unique_ptr<PictureWriter> MakeGifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<GifWriter>(std::move(stream), width, height, kind);
}
