// GIF87a writer: one image, 256-entry global colour table, LZW codes.
// A string grows only while it is in the table, so the code of its prefix
// names the prefix, and the pair (prefix code, next byte) names the whole
// string: the table finds entries by that pair in an open-addressed hash and
// never compares strings or walks prefix chains. It still counts the bytes a
// store of whole strings would hold, because that count decides when the
// table starts anew.
//
// Inside, a code goes by its id, code * IdFactor mod 4096: consecutive codes
// get ids far apart, so the id is its own hash, and a string's entry holds
// the id its children are found by.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "formats/gif_coder.h"
#include "formats/picture.h"
#include "platform/little_endian.h"

namespace {

// Power of two, and at most 3336 entries are stored: the table stays about
// a fifth full, so a probe seldom looks past its first slot (one lookup in
// thirteen of a dithered photograph), each a mispredicted branch.
using gif_coder::SlotCount;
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

class GifWriter final : public PictureWriter, public GifFeed {
 public:
  GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind);
  ~GifWriter() override { Finish(); }
  void Finish() override;
  void WriteLine(const uint8_t* line) override;
  GifFeed* LineFeed() override { return this; }
  void Feed(const uint8_t* const lines[], int count) override;
  GifRun Begin() override { return Continue(); }
  GifRun Resume(GifRun ended) override;
  int32_t PalettePosition() override { return HeaderSize; }

 private:
  uint32_t IdOf(uint32_t code) const { return code * IdFactor & 0xFFF; }
  uint32_t CodeOf(uint32_t id) const { return id * CodeFactor & 0xFFF; }
  void EmitCode(uint16_t code);
  void EndBlock(bool endCode);
  void ResetTable();
  // Packs the pending codes and empties the list.
  void PackPending() {
    PackCodes(Pending.data(), PendingEnd);
    PendingEnd = Pending.data();
  }
  void PackCodes(const uint16_t* code, const uint16_t* end);
  GifRun Continue();
  void StepOne(uint32_t k);

  bool Finished = false;
  uint16_t InitBits = 0;
  uint16_t ClearCode = 0;
  uint16_t EndCode = 0;
  uint16_t Width = 0;
  uint32_t IdFactor = 1;
  uint32_t CodeFactor = 1;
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
  uint32_t PrefixId = 0;
  uint32_t NextCode = 0;
  uint32_t StringsStored = 0;
  uint32_t StoreUsed = 0;  // a stored string of length n counts n + 3 bytes, after 1 for the empty mark
  std::array<uint16_t, 256> RootIds{};  // the ids of the one-byte strings
  std::array<uint32_t, 256> KMix{};     // a byte's part of the home slot
  // Each entry is ((prefix id + 1) << 8 | byte) << 12 | its id, so that no
  // entry is 0, the empty mark; the home slot of (prefix id, byte) is
  // prefix id ^ KMix[byte].
  std::array<uint32_t, SlotCount> Slots{};
  // The ids of the codes not yet packed.
  std::vector<uint16_t> Pending;
  uint16_t* PendingEnd = nullptr;
  // The lines fed, the next byte of the one being coded, and where the
  // present run began.
  const uint8_t* FedLines[4] = {};
  int FedCount = 0;
  int FedNext = 0;
  const uint8_t* Pixel = nullptr;
  const uint8_t* LineEnd = nullptr;
  const uint8_t* RunStart = nullptr;
  uint32_t RunLength = 0;
  uint32_t RunCode = 0;
};

GifWriter::GifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind)
    : PictureWriter(std::move(stream)), Width(width), Pending(size_t{width} + 8) {
  InitBits = kind == 1 ? 3 : kind + 1;
  ClearCode = static_cast<uint16_t>(1u << (InitBits - 1));
  EndCode = ClearCode + 1;
  // With 256 colours the end code, never a prefix, gets id 4095, so an id
  // plus one still fits in 12 bits. With fewer, a line's bytes may take any
  // code's value; ids are then the codes themselves.
  if (EndCode == 257) {
    IdFactor = 255;
    CodeFactor = 3839;
  }
  for (uint32_t k = 0; k < 256; ++k) {
    RootIds[k] = static_cast<uint16_t>(IdOf(k));
    KMix[k] = (k * 0x9E3779B1u >> 7) & (SlotCount - 1);
  }
  PendingEnd = Pending.data();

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
  PackPending();
  if (StringLength > 0) EmitCode(static_cast<uint16_t>(CodeOf(PrefixId)));
  EmitCode(EndCode);
  const uint8_t trailer[2] = {0x00, ';'};
  Stream->Write(trailer, 2);
}

void GifWriter::ResetTable() {
  EmitCode(ClearCode);
  NextCode = EndCode + 1;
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

// The pending ids all have the present width: it changes only after they are packed.
void GifWriter::PackCodes(const uint16_t* code, const uint16_t* end) {
  uint32_t bits = Bits;
  uint32_t bitCount = BitCount;
  uint32_t blockBytes = BlockBytes;
  const uint32_t factor = CodeFactor;
  const uint32_t codeBits = CodeBits;
  for (; code != end; ++code) {
    const uint32_t value = *code * factor & 0xFFF;
    bits |= value << bitCount;
    bitCount += codeBits;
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

// One byte, every rule checked.
void GifWriter::StepOne(uint32_t k) {
  if (StringLength == 0) {
    PrefixId = RootIds[k];
    StringLength = 1;
    return;
  }
  const uint32_t key = gif_coder::EntryKey(PrefixId, k);
  uint32_t slot = PrefixId ^ KMix[k];
  uint32_t entry = Slots[slot];
  while (entry != 0 && (entry ^ key) >= 4096) {
    slot = (slot + 1) & (SlotCount - 1);
    entry = Slots[slot];
  }
  const bool found = entry != 0;
  if (found && StringLength < MaxStringLength - 1) {
    PrefixId = entry & 0xFFF;
    ++StringLength;
    return;
  }
  *PendingEnd++ = static_cast<uint16_t>(PrefixId);
  const uint32_t assigned = NextCode++;
  // A string found at the longest length is emitted but not stored again.
  if (!found) {
    Slots[slot] = key | IdOf(assigned);
    ++StringsStored;
    StoreUsed += StringLength + 4;
  }
  PrefixId = RootIds[k];
  StringLength = 1;
  if (assigned == CodeLimit) {
    PackPending();
    ++CodeBits;
    CodeLimit *= 2;
  }
  if (assigned > MaxCode || StringsStored > MaxStrings || StoreUsed > MaxStoreUsed) {
    PackPending();
    EmitCode(static_cast<uint16_t>(k));
    // A decoder defines one more code for the one just emitted; if that
    // reaches the next width, it reads the clear code one bit wider.
    if (NextCode == CodeLimit && CodeBits < 12) {
      ++CodeBits;
      CodeLimit *= 2;
    }
    ResetTable();
  }
}

void GifWriter::Feed(const uint8_t* const lines[], int count) {
  FedCount = std::min(count, 4);
  for (int k = 0; k < FedCount; ++k) FedLines[k] = lines[k];
  FedNext = 0;
  Pixel = LineEnd = nullptr;
}

// Exact steps up to where a run can begin: the string is shorter than the
// longest, the next code changes nothing, and the store cannot pass its
// limit within the run. A run that cannot begin returns inactive only when
// the fed lines are done.
GifRun GifWriter::Continue() {
  for (;;) {
    if (Pixel == LineEnd) {
      if (Pixel) {
        PackPending();
      }
      if (FedNext == FedCount) return GifRun{};
      Pixel = FedLines[FedNext++];
      LineEnd = Pixel + Width;
      continue;
    }
    if (StringLength != 0 && StringLength <= gif_coder::LongestGoingOn) {
      const uint32_t slack = MaxStoreUsed - std::min<uint32_t>(MaxStoreUsed, StoreUsed + StringLength);
      const uint32_t codeStop =
          std::min({CodeLimit + 1, uint32_t{MaxCode} + 2, NextCode + MaxStrings - StringsStored + 1}) - 1;
      const size_t bytes = std::min<size_t>(LineEnd - Pixel, slack / 5);
      if (bytes > 0 && NextCode < codeStop) {
        GifRun run;
        run.Active = true;
        run.Slots = Slots.data();
        run.RootIds = RootIds.data();
        run.KMix = KMix.data();
        run.IdFactor = IdFactor;
        run.Prefix = PrefixId;
        run.Length = StringLength;
        run.NextCode = NextCode;
        run.Pending = PendingEnd;
        run.Stop = Pixel + bytes;
        run.CodeStop = codeStop;
        RunStart = Pixel;
        RunLength = StringLength;
        RunCode = NextCode;
        run.K = *Pixel++;
        run.Pixel = Pixel;
        run.Key = gif_coder::EntryKey(run.Prefix, run.K);
        run.Slot = run.Prefix ^ KMix[run.K];
        run.Entry = Slots[run.Slot];
        return run;
      }
    }
    StepOne(*Pixel++);
  }
}

GifRun GifWriter::Resume(GifRun ended) {
  const uint32_t emitted = ended.NextCode - RunCode;
  StringsStored += emitted;
  StoreUsed += RunLength + static_cast<uint32_t>(ended.Pixel - RunStart) - ended.Length + 4 * emitted;
  PrefixId = ended.Prefix;
  StringLength = ended.Length;
  NextCode = ended.NextCode;
  PendingEnd = ended.Pending;
  Pixel = ended.Pixel;
  return Continue();
}

void GifWriter::WriteLine(const uint8_t* line) {
  Feed(&line, 1);
  Drain(Begin());
}

}  // namespace

std::unique_ptr<PictureWriter> MakeGifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<GifWriter>(std::move(stream), width, height, kind);
}
