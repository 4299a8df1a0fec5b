#include "formats/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/dis.h"
#include "formats/pcx.h"
#include "formats/tga.h"
#include "../support/test_support.h"

using Bytes = std::vector<uint8_t>;
using testing_support::PutU16;

using testing_support::CapturedStream;

namespace {

// A bottom-first 24-bit TGA of 2 x lines pixels; line i (top first) holds
// the bytes 10i+1 .. 10i+6.
Bytes BottomUpTga(uint16_t lines) {
  Bytes file = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU16(file, 2);
  PutU16(file, lines);
  file.push_back(24);
  file.push_back(0);
  for (int line = lines - 1; line >= 0; --line)
    for (int i = 1; i <= 6; ++i) file.push_back(static_cast<uint8_t>(10 * line + i));
  return file;
}

Bytes ExpectedLine(int line) {
  Bytes bytes;
  for (int i = 1; i <= 6; ++i) bytes.push_back(static_cast<uint8_t>(10 * line + i));
  return bytes;
}

// A stream with one block buffer of BlockSize bytes, loaded where a read
// misses it; it counts the loads that line reads (more than one byte) cause.
class BlockStream : public DataStream {
 public:
  BlockStream(Bytes bytes, uint32_t blockSize) : Data(std::move(bytes)), Block(blockSize) {}
  bool IsBuffered() const override { return true; }
  uint32_t BufferSize() const override { return Block; }
  uint32_t BufferOffset() const override {
    return Loaded && Position >= Start && Position <= Start + Length ? Position - Start : 0;
  }
  // Starts afresh: no block held, nothing counted.
  void Forget() {
    Loaded = false;
    Seeks.clear();
    LineLoads = 0;
  }
  std::vector<uint32_t> Seeks;
  int LineLoads = 0;

 protected:
  bool DoRead(void* buffer, uint32_t count) override {
    if (!(Loaded && Position >= Start && Position + count <= Start + Length)) {
      Loaded = true;
      Start = Position;
      Length = std::min<uint32_t>(Block, static_cast<uint32_t>(Data.size()) - std::min<uint32_t>(Position, Data.size()));
      if (count > 1) ++LineLoads;
    }
    if (Position + count > Data.size()) return false;
    std::memcpy(buffer, Data.data() + Position, count);
    Position += count;
    return true;
  }
  bool DoWrite(const void*, uint32_t) override { return false; }
  int64_t DoGetPos() override { return Position; }
  int64_t DoGetSize() override { return static_cast<int64_t>(Data.size()); }
  bool DoSeek(uint64_t position) override {
    Seeks.push_back(position);
    Position = position;
    return true;
  }

 private:
  Bytes Data;
  uint32_t Block;
  uint32_t Position = 0;
  bool Loaded = false;
  uint32_t Start = 0;
  uint32_t Length = 0;
};


}  // namespace

TEST(RawLineReader, ReverseReadingPreloadsTheBlockBeforeTheLine) {
  // A file smaller than the buffer: the preload goes to position 0 and the
  // whole file is one block.
  {
    auto stream = std::make_unique<BlockStream>(BottomUpTga(3), 16384);
    BlockStream* raw = stream.get();
    TgaReader reader(std::move(stream), false);
    raw->Forget();
    ASSERT_TRUE(reader.Reverse);
    for (int line = 0; line < 3; ++line) {
      Bytes bytes(6);
      reader.ReadData(bytes.data(), 6);
      EXPECT_EQ(bytes, ExpectedLine(line));
    }
    EXPECT_NE(std::find(raw->Seeks.begin(), raw->Seeks.end(), 0u), raw->Seeks.end());
    EXPECT_EQ(raw->LineLoads, 0);
  }
  // Blocks smaller than the file: every line of the first pass is read from
  // a preloaded block; later passes deliver the same lines.
  for (uint32_t block : {6u, 7u, 16u, 40u}) {
    SCOPED_TRACE(block);
    auto stream = std::make_unique<BlockStream>(BottomUpTga(9), block);
    BlockStream* raw = stream.get();
    TgaReader reader(std::move(stream), false);
    raw->Forget();
    for (int pass = 0; pass < 2; ++pass) {
      reader.Restart();
      for (int line = 0; line < 9; ++line) {
        Bytes bytes(6);
        reader.ReadData(bytes.data(), 2);  // split reads of one line
        reader.ReadData(bytes.data() + 2, 4);
        ASSERT_EQ(bytes, ExpectedLine(line)) << "line " << line;
      }
      if (pass == 0) {
        EXPECT_EQ(raw->LineLoads, 0);
      }
    }
  }
}

TEST(RawLineReader, ForwardReadingSkipsPaddingAfterEachLine) {
  // Exercised through BMP: 1 pixel of 24 bits, padded to 4 bytes.
  Bytes file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40};
  file.resize(54, 0);
  file[18] = 1, file[22] = 3, file[26] = 1, file[28] = 24;
  file.insert(file.end(), {1, 2, 3, 0xEE, 4, 5, 6, 0xEE, 7, 8, 9, 0xEE});
  auto reader = MakeBmpReader(std::make_unique<MemoryStream>(file), true);
  for (const Bytes& expected : {Bytes{1, 2, 3}, Bytes{4, 5, 6}, Bytes{7, 8, 9}}) {
    Bytes bytes(3);
    reader->ReadData(bytes.data(), 3);
    EXPECT_EQ(bytes, expected);
  }
}

// A pass, a restart in the middle of a line, then two whole passes: all
// passes deliver the same bytes.
TEST(Restart, EveryReaderDeliversTheSameBytesAgain) {
  struct Case {
    std::string Name;
    std::function<std::unique_ptr<PictureReader>()> Open;
  };
  Bytes rle = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 0,
               0x83, 1, 2, 3, 0x00, 4, 5, 6, 0x81, 7, 8, 9};
  Bytes pcx(128, 0);
  pcx[0] = 0x0A, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[8] = 2, pcx[10] = 1, pcx[65] = 3, pcx[66] = 4;
  for (int i = 0; i < 6; ++i) pcx.insert(pcx.end(), {0xC3, static_cast<uint8_t>(i), 0xC1, 0xC9});
  Bytes dis = {2, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 1, 0, 7, 8, 9, 10, 11, 12};
  const std::vector<Case> cases = {
      {"tga reversed", [] { return MakeTgaReader(std::make_unique<MemoryStream>(BottomUpTga(3)), false); }},
      {"tga forward", [] { return MakeTgaReader(std::make_unique<MemoryStream>(BottomUpTga(3)), true); }},
      {"tga run-length", [rle] { return MakeTgaReader(std::make_unique<MemoryStream>(rle), false); }},
      {"pcx three planes", [pcx] { return MakePcxReader(std::make_unique<MemoryStream>(pcx)); }},
      {"dis", [dis] { return MakeDisReader(std::make_unique<MemoryStream>(dis)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto reader = c.Open();
    ASSERT_EQ(reader->Status, StatusOk);
    auto pass = [&] {
      Bytes all;
      uint32_t calls = reader->Planes;
      for (int line = 0; line <= reader->MaxY; ++line) {
        for (uint32_t call = 0; call < calls; ++call) {
          Bytes bytes(reader->PlaneBytes);
          reader->ReadData(bytes.data(), reader->PlaneBytes);
          all.insert(all.end(), bytes.begin(), bytes.end());
        }
      }
      return all;
    };
    Bytes first = pass();
    uint8_t partial[2];
    reader->Restart();
    reader->ReadData(partial, 1);
    reader->Restart();
    EXPECT_EQ(pass(), first);
    reader->Restart();
    EXPECT_EQ(pass(), first);
  }
}
