/*
 * Builds bitmaps byte by byte in memory, opens them through a reader and compares the headers,
 * palettes and pixel lines it reports with values worked out by hand or decoded by Pillow,
 * ImageMagick and netpbm. The reader's status is settled when it is constructed, so tests look at
 * it first, then read the palette where there is one, then the lines. Many cases run upright and
 * flipped, and twice with a restart between, because a bitmap normally stores its bottom line
 * first and the reader may have to walk backwards. Later tests feed damaged or far too short files
 * and check the refusals and the bounds of the caller's buffer.
 */
#include "formats/bmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "reference_decode.h"

using Bytes = std::vector<uint8_t>;
using testing_support::Join;
using testing_support::PutU16;
using testing_support::PutU32;

using testing_support::ReadLines;

namespace {

// The result is 54 bytes long whatever infoSize says; that value is only written into the size
// field. Callers that want a header of another length resize the result to 14 + infoSize
// themselves. A negative height keeps its bits in the cast: -2 is stored as 0xFFFFFFFE, which
// marks a picture stored top line first.
Bytes BmpHeader(int32_t width, int32_t height, uint16_t bits, uint16_t planes = 1, uint32_t compression = 0,
                uint32_t infoSize = 40) {
  Bytes b = {'B', 'M'};
  PutU32(b, 0);  // file size, data offset: not looked at
  PutU32(b, 0);
  PutU32(b, 0);
  PutU32(b, infoSize);
  PutU32(b, static_cast<uint32_t>(width));
  PutU32(b, static_cast<uint32_t>(height));
  PutU16(b, planes);
  PutU16(b, bits);
  PutU32(b, compression);
  // The fields written so far end at byte 34. The zeros up to 54 cover the image size, the
  // resolution and the colour count at byte 46, where 0 means a full table.
  b.resize(54, 0);
  return b;
}

// The reader takes ownership of the stream. The header is examined during construction, so Status
// can be checked as soon as this returns.
std::unique_ptr<BmpReader> OpenBmp(const Bytes& file, bool flip) {
  return std::make_unique<BmpReader>(std::make_unique<MemoryStream>(file), flip);
}


}  // namespace

struct LayoutCase {
  std::string Name;
  uint16_t Bits;
  int32_t Width;
  Bytes FileLine0, FileLine1;  // in file order, padding included
  // Bytes handed to the caller for a line, without padding. FileLineSize below is the same line
  // rounded up to a multiple of 4: three 24-bit pixels are 9 bytes delivered and 12 in the file.
  uint16_t LineSize;
  uint16_t FileLineSize;
  // Where the first stored line begins when reading forwards: 54 after the two headers, or 1078
  // when a table of 256 four-byte entries lies between.
  int32_t ForwardStart;
};

TEST(BmpReader, LayoutsWithPaddingBothWays) {
  const std::vector<LayoutCase> cases = {
      {"8-bit", 8, 3, {1, 2, 3, 0xEE}, {4, 5, 6, 0xEE}, 3, 4, 1078},
      {"16-bit", 16, 1, {0x1F, 0x7C, 0xEE, 0xEE}, {0xE0, 0x03, 0xEE, 0xEE}, 2, 4, 54},
      {"24-bit", 24, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE},
       9, 12, 54},
      {"24-bit, no padding", 24, 4, Bytes(12, 1), Bytes(12, 2), 12, 12, 54},
      {"32-bit", 32, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}, 8, 8, 54},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file = BmpHeader(c.Width, 2, c.Bits);
    // An 8-bit bitmap needs its colour table before the pixels: 54 + 256 * 4 = 1078. The header
    // leaves the data offset at 0, so the reader has to work out this position itself.
    if (c.Bits == 8) file.resize(1078, 0);
    file = Join({file, c.FileLine0, c.FileLine1});
    // The 0xEE bytes in the cases stand in the padding, so a reader that passes padding on or
    // loses step between lines delivers them and fails.
    Bytes delivered0(c.FileLine0.begin(), c.FileLine0.begin() + c.LineSize);
    Bytes delivered1(c.FileLine1.begin(), c.FileLine1.begin() + c.LineSize);
    for (bool flip : {false, true}) {
      SCOPED_TRACE(flip ? "flip" : "upright");
      auto reader = OpenBmp(file, flip);
      ASSERT_EQ(reader->Status, StatusOk);
      EXPECT_EQ(reader->BitsPerPixel, c.Bits);
      EXPECT_EQ(reader->Planes, 1);
      EXPECT_FALSE(reader->Grey);
      EXPECT_EQ(reader->Flags, SplitReads);
      EXPECT_EQ(reader->MaxX, c.Width - 1);
      EXPECT_EQ(reader->MaxY, 1);
      EXPECT_EQ(reader->LineSize, c.LineSize);
      EXPECT_EQ(reader->PlaneBytes, c.LineSize);
      EXPECT_EQ(reader->FileLineSize, c.FileLineSize);
      EXPECT_EQ(reader->Reverse, !flip);
      // Reading backwards starts at the end of the last stored line, which here is the end of the
      // file. For three 24-bit pixels that is 54 + 2 * 12 = 78, against 54 when flipped.
      EXPECT_EQ(reader->DataStart, flip ? c.ForwardStart : static_cast<int32_t>(file.size()));
      // The second pass shows that Restart brings back the starting position, forwards as well as
      // backwards.
      for (int pass = 0; pass < 2; ++pass) {
        reader->Restart();
        auto lines = ReadLines(*reader, c.LineSize, 2);
        // The bottom line is stored first, so upright means from the end.
        EXPECT_EQ(lines[0], flip ? delivered0 : delivered1);
        EXPECT_EQ(lines[1], flip ? delivered1 : delivered0);
      }
    }
  }
}

// A negative height reverses the stored order, so the meaning of flip turns round: upright now
// reads forwards and flipped reads from the end. MaxY must come from the absolute height, giving 1
// for -2. Each line is one 3-byte pixel and one byte of padding.
TEST(BmpReader, TopFirstBitmapWithNegativeHeight) {
  const Bytes top = {1, 2, 3, 0}, bottom = {4, 5, 6, 0};
  Bytes file = Join({BmpHeader(1, -2, 24), top, bottom});
  auto upright = OpenBmp(file, false);
  ASSERT_EQ(upright->Status, StatusOk);
  EXPECT_EQ(upright->MaxY, 1);
  EXPECT_FALSE(upright->Reverse);
  EXPECT_EQ(ReadLines(*upright, 3, 2), (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6}}));
  auto flipped = OpenBmp(file, true);
  EXPECT_TRUE(flipped->Reverse);
  EXPECT_EQ(ReadLines(*flipped, 3, 2), (std::vector<Bytes>{{4, 5, 6}, {1, 2, 3}}));
}

TEST(BmpReader, RefusedHeaders) {
  struct Case {
    std::string Name;
    Bytes File;
  };
  // The masks land at byte 54, right behind the 40-byte header. The 100 bytes after them are ample
  // for 2 x 2 pixels, so a refusal comes from the masks or the depth and not from a short file.
  auto withMasks = [](Bytes header, uint32_t red, uint32_t green, uint32_t blue) {
    PutU32(header, red);
    PutU32(header, green);
    PutU32(header, blue);
    return Join({header, Bytes(100, 0)});
  };
  // The filler is sized so that the header is what gets refused: 1100 bytes hold a full 1024-byte
  // table and some pixel data. Among the masks, 0xF0F has a hole between its two groups of bits,
  // and 0x1F0000 starts at bit 16, outside a 16-bit pixel. Only the last case is refused for its
  // length.
  const std::vector<Case> cases = {
      {"18-byte header, inside a field", Join({BmpHeader(2, 2, 24, 1, 0, 18), Bytes(100, 0)})},
      {"66-byte header", Join({BmpHeader(2, 2, 24, 1, 0, 66), Bytes(100, 0)})},
      {"OS/2 2.x Huffman", Join({BmpHeader(2, 2, 1, 1, 3, 64), Bytes(100, 0)})},
      {"OS/2 2.x 24-bit runs", Join({BmpHeader(2, 2, 24, 1, 4, 64), Bytes(100, 0)})},
      {"run-length 8 with 4 bits", Join({BmpHeader(2, 2, 4, 1, 1), Bytes(1100, 0)})},
      {"run-length 4 with 8 bits", Join({BmpHeader(2, 2, 8, 1, 2), Bytes(1100, 0)})},
      {"run-length stored top line first", Join({BmpHeader(2, -2, 8, 1, 1), Bytes(1100, 0)})},
      {"JPEG inside", Join({BmpHeader(2, 2, 0, 1, 4), Bytes(100, 0)})},
      {"PNG inside", Join({BmpHeader(2, 2, 0, 1, 5), Bytes(100, 0)})},
      {"bit fields with a split mask", withMasks(BmpHeader(2, 2, 16, 1, 3), 0xF0F, 0xF0, 0x0)},
      {"bit fields past a 16-bit pixel", withMasks(BmpHeader(2, 2, 16, 1, 3), 0x1F0000, 0x7E0, 0x1F)},
      {"bit fields at 24 bits", withMasks(BmpHeader(2, 2, 24, 1, 3), 0xFF0000, 0xFF00, 0xFF)},
      {"bit fields at 8 bits", withMasks(BmpHeader(2, 2, 8, 1, 3), 0xE0, 0x1C, 0x3)},
      {"alpha bit fields at 24 bits", withMasks(BmpHeader(2, 2, 24, 1, 6), 0xFF0000, 0xFF00, 0xFF)},
      {"2 bits with runs", Join({BmpHeader(2, 2, 2, 1, 1), Bytes(100, 0)})},
      {"no planes", Join({BmpHeader(2, 2, 24, 0), Bytes(100, 0)})},
      {"two planes", Join({BmpHeader(2, 2, 24, 2), Bytes(100, 0)})},
      {"file cut short", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(OpenBmp(c.File, false)->Status, StatusBadFormat);
  }
  // A missing stream is reported as a file that can't be opened, not as a bad format, and the
  // caller still gets a reader object whose Status can be read.
  EXPECT_EQ(MakeBmpReader(nullptr, false)->Status, StatusCantOpen);
}

// The colour count says how long the table is (0: all 2^bits entries);
// entries it does not list are black.
TEST(BmpReader, PaletteFromTheColourTable) {
  struct Case {
    std::string Name;
    uint16_t Bits;
    uint32_t Colours;
    std::vector<std::pair<int, Bytes>> Palette;  // entry: 6-bit red, green, blue
  };
  const std::vector<Case> cases = {
      {"8 bits, count 0: all 256", 8, 0, {{0, {50, 20, 10}}, {1, {1, 1, 1}}, {255, {2, 1, 63}}}},
      {"8 bits, count 2", 8, 2, {{0, {50, 20, 10}}, {1, {1, 1, 1}}, {2, {0, 0, 0}}, {255, {0, 0, 0}}}},
      {"8 bits, count past 256", 8, 100000, {{0, {50, 20, 10}}, {255, {2, 1, 63}}}},
      {"4 bits, count 0: 16", 4, 0, {{0, {50, 20, 10}}, {15, {15, 15, 15}}, {16, {0, 0, 0}}}},
      {"1 bit, count 0: 2", 1, 0, {{0, {50, 20, 10}}, {1, {1, 1, 1}}, {2, {0, 0, 0}}}},
  };
  Bytes table(1024, 0);
  // Entry i is grey with the byte 4 * (i % 16), which becomes the 6-bit level i % 16 once the low
  // two bits are dropped: entry 15 holds 60 and reads as 15.
  for (int i = 0; i < 256; ++i) table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = static_cast<uint8_t>(4 * (i % 16));
  // The file order is blue, green, red, while the palette holds red, green, blue. So 40, 80, 200
  // must come out as 50, 20, 10, and the fourth byte must not appear anywhere.
  table[0] = 40, table[1] = 80, table[2] = 200, table[3] = 0x99;  // entry 0: blue, green, red, reserved
  table[1020] = 255, table[1021] = 4, table[1022] = 8;            // entry 255
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes header = BmpHeader(8, 1, c.Bits);
    // The colour count starts at byte 46, low byte first. Three bytes are enough for the largest
    // count here, 100000, which is 0x0186A0.
    header[46] = static_cast<uint8_t>(c.Colours), header[47] = static_cast<uint8_t>(c.Colours >> 8);
    header[48] = static_cast<uint8_t>(c.Colours >> 16);
    auto reader = OpenBmp(Join({header, table, Bytes{7, 255, 0, 0, 0, 0, 0, 0}}), false);
    EXPECT_EQ(reader->PalettePosition(), 54);
    Palette palette;
    // The fill value fits none of the expected levels, so an entry that the reader leaves
    // untouched shows up. Entries beyond the count must be written as black, not skipped.
    palette.fill(0x77);
    reader->ReadPalette(palette);
    EXPECT_EQ(reader->Status, StatusOk);
    for (const auto& [entry, rgb] : c.Palette)
      EXPECT_EQ((Bytes{palette[3 * entry], palette[3 * entry + 1], palette[3 * entry + 2]}), rgb) << entry;
  }
}

// A full table would need 1024 bytes, but only 40 follow the header. Partly used entries would
// show as level 32, from 0x80 / 4; the expected palette is all zeros instead. The failure appears
// in Status only after ReadPalette, since the header alone is acceptable.
TEST(BmpReader, ShortColourTableReadsAsZerosAndFailsTheStatus) {
  // The data offset leaves the line's 4 bytes at the end of the file.
  Bytes file = Join({BmpHeader(2, 1, 8), Bytes(40, 0x80)});
  // The file is 94 bytes long, and the two 8-bit pixels take 4 bytes with padding, so the pixels
  // start at 90.
  file[10] = 90;
  auto reader = OpenBmp(file, false);
  ASSERT_EQ(reader->Status, StatusOk);
  Palette palette;
  palette.fill(0x33);
  reader->ReadPalette(palette);
  EXPECT_EQ(reader->Status, StatusCantOpen);
  EXPECT_EQ(palette, Palette{});
}

// A bitmap made by Pillow, read upright, gives Pillow's pixels.
TEST(BmpReader, ReadsABitmapWrittenByPillow) {
  REQUIRE_TOOLS("pillow");
  testing_support::TempDir dir;
  auto path = dir / "pil.bmp";
  auto made = testing_support::RunCommand(
      "/usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGB', (3, 2)); "
      "im.putdata([(10,20,30),(40,50,60),(70,80,90),(1,2,3),(4,5,6),(7,8,9)]); im.save('" +
      path.string() + "')\"");
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  auto reader = OpenBmp(testing_support::ReadFileBytes(path), false);
  ASSERT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->FileLineSize, 12);
  // Lines are delivered top first with each pixel as blue, green, red. Pillow's first pixel (10,
  // 20, 30) therefore starts the first line as 30, 20, 10. The three padding bytes of each 12-byte
  // line are left out.
  EXPECT_EQ(ReadLines(*reader, 9, 2),
            (std::vector<Bytes>{{30, 20, 10, 60, 50, 40, 90, 80, 70}, {3, 2, 1, 6, 5, 4, 9, 8, 7}}));
}

// Every header size with the pixels at the file header's data offset, packed
// pixels widened to one index per byte, 5-6-5 words widened to 24 bits, and
// lines found from the end of the pixels whatever follows them.
TEST(BmpReader, HeadersPackedPixelsAndBitFields) {
  struct Case {
    std::string Name;
    uint32_t InfoSize;
    uint16_t Bits;
    uint32_t Compression;
    int32_t Width;
    // Red, green and blue masks in that order, with alpha as an optional fourth. Empty means that
    // the pixels use the fixed layout of their depth.
    Bytes Masks;                 // after a 40-byte header, inside longer ones
    Bytes FileLine0, FileLine1;  // in file order, padding included
    Bytes Line0, Line1;          // delivered
    // The depth the reader reports after widening, not the one in the file: packed indexes become
    // 8, converted bit fields become 24, and layouts passed through unchanged keep their own 16,
    // 24 or 32.
    uint8_t BitsPerPixel;
  };
  Bytes masks565, masks555, masks888;
  for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) PutU32(masks565, m);
  for (uint32_t m : {0x7C00u, 0x03E0u, 0x001Fu}) PutU32(masks555, m);
  for (uint32_t m : {0xFF0000u, 0xFF00u, 0xFFu}) PutU32(masks888, m);
  Bytes masks444, masks332, masks1141, masksHigh, masks1010;
  for (uint32_t m : {0xF00u, 0xF0u, 0xFu}) PutU32(masks444, m);
  for (uint32_t m : {0xE0u, 0x1Cu, 0x3u}) PutU32(masks332, m);
  for (uint32_t m : {0x8000u, 0x7FFEu, 0x1u}) PutU32(masks1141, m);
  for (uint32_t m : {0xFF000000u, 0u, 0xFF00u}) PutU32(masksHigh, m);
  for (uint32_t m : {0x3FF00000u, 0xFFC00u, 0x3FFu, 0xC0000000u}) PutU32(masks1010, m);
  // Pixels are unpacked from the high bits down: 0xA5, 0xE0 gives 1 0 1 0 0 1 0 1 and then 1 1 1,
  // with the other five bits as padding. Words have their low byte first: 0x1F, 0xF8 is 0xF81F,
  // red 31, green 0, blue 31, delivered as 248, 0, 248. In the 4-4-4 case 0x0F5A holds blue 10,
  // green 5, red 15, which spread to 170, 85, 255. In the 1-14-1 case 0xC001 has the green value
  // 0x2000, whose top 8 of 14 bits are 128.
  const std::vector<Case> cases = {
      {"1 bit, 11 wide", 40, 1, 0, 11, {}, {0xA5, 0xE0, 0xFF, 0xFF}, {0x00, 0x20, 0, 0},
       {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8},
      {"4 bits, 3 wide", 40, 4, 0, 3, {}, {0x12, 0x3F, 0xFF, 0xFF}, {0xF0, 0x0E, 0, 0}, {1, 2, 3}, {15, 0, 0}, 8},
      {"4 bits, 124-byte header", 124, 4, 0, 2, {}, {0x9A, 0, 0, 0}, {0xBC, 0, 0, 0}, {9, 10}, {11, 12}, 8},
      {"8 bits, 108-byte header", 108, 8, 0, 1, {}, {7, 0, 0, 0}, {8, 0, 0, 0}, {7}, {8}, 8},
      {"8 bits, 52-byte header", 52, 8, 0, 1, {}, {7, 0, 0, 0}, {8, 0, 0, 0}, {7}, {8}, 8},
      {"5-6-5", 40, 16, 3, 1, masks565, {0x1F, 0xF8, 0, 0}, {0xE0, 0x07, 0, 0}, {8 * 31, 0, 8 * 31}, {0, 4 * 63, 0},
       24},
      {"5-6-5, 56-byte header", 56, 16, 3, 2, masks565, {0x21, 0x08, 0x41, 0x10}, {0, 0, 0, 0},
       {8, 4, 8, 8, 8, 16}, {0, 0, 0, 0, 0, 0}, 24},
      {"5-5-5", 40, 16, 3, 1, masks555, {0x1F, 0x7C, 0, 0}, {0xE0, 0x03, 0, 0}, {0x1F, 0x7C}, {0xE0, 0x03}, 16},
      {"8-8-8 with alpha mask", 124, 32, 3, 1, masks888, {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4}, {5, 6, 7, 8}, 32},
      {"24 bits, 124-byte header", 124, 24, 0, 1, {}, {1, 2, 3, 0}, {4, 5, 6, 0}, {1, 2, 3}, {4, 5, 6}, 24},
      {"2 bits, 5 wide", 40, 2, 0, 5, {}, {0x1B, 0xC0, 0xFF, 0xFF}, {0xE4, 0x40, 0, 0}, {0, 1, 2, 3, 3}, {3, 2, 1, 0, 1},
       8},
      {"2 bits, 16-byte OS/2 2.x header", 16, 2, 0, 2, {}, {0x6F, 0, 0, 0}, {0x90, 0, 0, 0}, {1, 2}, {2, 1}, 8},
      {"8 bits, 64-byte OS/2 2.x header", 64, 8, 0, 1, {}, {7, 0, 0, 0}, {8, 0, 0, 0}, {7}, {8}, 8},
      {"24 bits, 20-byte OS/2 2.x header", 20, 24, 0, 1, {}, {1, 2, 3, 0}, {4, 5, 6, 0}, {1, 2, 3}, {4, 5, 6}, 24},
      // Other masks are widened to 24 bits: up to 8 bits v of n spread over
      // 0..255 as (255v + (2^n - 1) / 2) / (2^n - 1), wider ones by their top
      // 8 bits.
      {"4-4-4", 40, 16, 3, 1, masks444, {0x5A, 0x0F, 0, 0}, {0x00, 0xF1, 0, 0}, {170, 85, 255}, {0, 0, 17}, 24},
      {"3-3-2, 108-byte header", 108, 16, 3, 1, masks332, {0xB7, 0, 0, 0}, {0x20, 0, 0, 0}, {255, 182, 182}, {0, 0, 36},
       24},
      {"1-14-1", 40, 16, 3, 1, masks1141, {0x01, 0xC0, 0, 0}, {0xFE, 0x3F, 0, 0}, {255, 128, 255}, {0, 127, 0}, 24},
      {"8-8-8 high, no green, 124-byte header", 124, 32, 3, 1, masksHigh, {1, 2, 3, 4}, {5, 6, 7, 8}, {2, 0, 4}, {6, 0, 8},
       24},
      // The alpha mask after a 40-byte header is stepped over and not used.
      {"10-10-10 with alpha", 40, 32, 6, 1, masks1010, {0x03, 0x04, 0xF8, 0xFF}, {0xFF, 0x03, 0x00, 0x10}, {0, 128, 255},
       {255, 0, 64}, 24},
      {"5-6-5 with alpha, 56-byte header", 56, 16, 6, 1, masks565, {0x1F, 0xF8, 0, 0}, {0xE0, 0x07, 0, 0},
       {8 * 31, 0, 8 * 31}, {0, 4 * 63, 0}, 24},
  };
  for (const auto& c : cases) {
    Bytes header = BmpHeader(c.Width, 2, c.Bits, 1, c.Compression, c.InfoSize);
    header.resize(14 + c.InfoSize, 0);
    // Both branches put the masks at byte 54. With a 40-byte header that is just past its end, so
    // the file grows by 12 or 16 bytes; in the longer headers the place already exists and is
    // overwritten.
    if (c.InfoSize == 40) {
      header.insert(header.end(), c.Masks.begin(), c.Masks.end());
    } else if (!c.Masks.empty()) {
      std::copy(c.Masks.begin(), c.Masks.end(), header.begin() + 54);
    }
    // Up to 8 bits there is a table of 2^bits entries of 4 bytes, 8 bytes at 1 bit and 1024 at 8.
    // Deeper pixels have none.
    Bytes table(c.Bits <= 8 ? 4u << c.Bits : 0, 0x44);
    const Bytes gap(5, 0xDD);  // the data offset says the pixels come later
    const uint32_t offset = static_cast<uint32_t>(header.size() + table.size() + gap.size());
    for (int i = 0; i < 4; ++i) header[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
    // The 30 bytes after the pixels make the end of the file the wrong place to start an upright
    // read. The reader has to count from the data offset plus the size of the lines.
    const Bytes file = Join({header, table, gap, c.FileLine0, c.FileLine1, Bytes(30, 0xEE)});
    for (bool flip : {false, true}) {
      SCOPED_TRACE(c.Name + (flip ? ", flip" : ""));
      auto reader = OpenBmp(file, flip);
      ASSERT_EQ(reader->Status, StatusOk);
      EXPECT_EQ(reader->BitsPerPixel, c.BitsPerPixel);
      EXPECT_EQ(reader->LineSize, c.Line0.size());
      EXPECT_EQ(reader->PlaneBytes, c.Line0.size());
      // The table follows the header and any masks behind it: 54 for a plain 40-byte header, 66
      // after three masks, 70 after four. Masks inside a longer header don't move it, so 56 bytes
      // give 70 as well.
      EXPECT_EQ(reader->PalettePosition(), static_cast<int32_t>(14 + c.InfoSize + (c.InfoSize == 40 ? c.Masks.size() : 0)));
      for (int pass = 0; pass < 2; ++pass) {
        reader->Restart();
        // Line0 is the first line in the file and so the bottom one. Upright reading must deliver
        // Line1 first.
        EXPECT_EQ(ReadLines(*reader, reader->LineSize, 2),
                  flip ? (std::vector<Bytes>{c.Line0, c.Line1}) : (std::vector<Bytes>{c.Line1, c.Line0}));
      }
    }
  }
}

// The 12-byte header has 16-bit width and height fields and no colour count, and its table entries
// are 3 bytes with no reserved byte. Four bits allow 16 colours, but only three entries fit before
// the pixels, so the data offset has to limit the table.
TEST(BmpReader, Os2HeaderWithThreeByteEntries) {
  Bytes file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU32(file, 12);
  PutU16(file, 3);  // width
  PutU16(file, 2);  // height
  PutU16(file, 1);
  PutU16(file, 4);
  const Bytes table = {10, 20, 40, 200, 100, 52, 0, 0, 255};  // three entries: blue, green, red
  file = Join({file, table, Bytes{0x01, 0x20, 0, 0, 0x22, 0x10, 0, 0}});
  // The pixels start at 14 + 12 + 9 = 35. Reading a full table of 48 bytes would take pixel data
  // for colours.
  file[10] = static_cast<uint8_t>(14 + 12 + table.size());  // the table stops where the pixels begin
  auto reader = OpenBmp(file, false);
  ASSERT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->PalettePosition(), 26);
  EXPECT_EQ(reader->BitsPerPixel, 8);
  Palette palette;
  palette.fill(0x77);
  reader->ReadPalette(palette);
  // The first entry, blue 10, green 20, red 40, becomes 10, 5, 2 at 6 bits. The fourth entry is
  // not in the file and must replace the fill value with black.
  EXPECT_EQ(Bytes(palette.begin(), palette.begin() + 12), (Bytes{10, 5, 2, 13, 25, 50, 63, 0, 0, 0, 0, 0}));
  // The second stored line, 0x22 0x10, is the top one and unpacks to 2, 2, 1. The low half of its
  // second byte is padding.
  EXPECT_EQ(ReadLines(*reader, 3, 2), (std::vector<Bytes>{{2, 2, 1}, {0, 1, 2}}));
}

struct BmpRunCase {
  std::string Name;
  // 1 means runs of 8-bit indexes, 2 runs of 4-bit indexes. The test derives the depth and the
  // table size from it.
  uint32_t Compression;
  int32_t Width, Height;
  Bytes Codes;
  std::vector<Bytes> Lines;  // in file order: bottom line first
  bool ToolsAgree;           // ImageMagick decodes the same
};

// RLE8 and RLE4 worked out by hand: runs, absolute runs with their padding,
// end of line, end of bitmap, and deltas along a line and across lines.
// Pixels nothing sets are index 0. ImageMagick decodes the same where the
// file keeps to the format (Pillow 9 misreads deltas and absolute runs).
TEST(BmpReader, RunLengthBitmaps) {
  REQUIRE_TOOLS("convert");
  // A non-zero count repeats the next byte: 02 07 is 7 7. After a zero, 0 ends the line, 1 ends
  // the bitmap, 2 moves by the next two bytes, and 3 or more copies that many pixels, padded to an
  // even number of bytes. In the delta case 5 is set at x 0, a move of (1, 0) puts 6 at x 2, and a
  // move of (0, 2) from x 3 puts 8 two lines further up. In RLE4 a run alternates two indexes, so
  // 05 12 is 1 2 1 2 1, and five copied pixels take three bytes and one of padding.
  const std::vector<BmpRunCase> cases = {
      {"RLE8 runs and absolute", 1, 5, 2,
       {0x02, 7, 0x00, 0x03, 1, 2, 3, 0x00, 0x00, 0x00, 0x02, 9, 0x00, 0x01},
       {{7, 7, 1, 2, 3}, {9, 9, 0, 0, 0}}, true},
      {"RLE8 delta along and across lines", 1, 4, 4,
       {0x01, 5, 0x00, 0x02, 1, 0, 0x01, 6, 0x00, 0x02, 0, 2, 0x01, 8, 0x00, 0x00, 0x04, 3, 0x00, 0x01},
       {{5, 0, 6, 0}, {0, 0, 0, 0}, {0, 0, 0, 8}, {3, 3, 3, 3}}, true},
      {"RLE8 end of bitmap early", 1, 2, 3, {0x02, 4, 0x00, 0x01, 0x02, 9}, {{4, 4}, {0, 0}, {0, 0}}, true},
      {"RLE4 runs alternate nibbles", 2, 5, 2,
       {0x05, 0x12, 0x00, 0x00, 0x00, 0x03, 0xAB, 0xC0, 0x02, 0x3F, 0x00, 0x01},
       {{1, 2, 1, 2, 1}, {10, 11, 12, 3, 15}}, true},
      {"RLE4 absolute with word padding", 2, 6, 1, {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x01, 0xEE, 0x00, 0x01},
       {{1, 2, 3, 4, 5, 14}}, true},
      // Runs past the right edge are cut there; the next line starts with
      // its own codes.
      {"RLE8 run past the line end", 1, 3, 2, {0x05, 7, 0x00, 0x00, 0x01, 2, 0x00, 0x01}, {{7, 7, 7}, {2, 0, 0}},
       false},
      {"RLE4 absolute past the line end", 2, 2, 2, {0x00, 0x04, 0x12, 0x34, 0x00, 0x00, 0x01, 0x50, 0x00, 0x01},
       {{1, 2}, {5, 0}}, false},
  };
  testing_support::TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::vector<Bytes> files;
  for (const auto& c : cases) {
    uint16_t bits = c.Compression == 1 ? 8 : 4;
    Bytes header = BmpHeader(c.Width, c.Height, bits, 1, c.Compression);
    Bytes table(4u << bits, 0);
    // Each table entry is a grey equal to its byte position, so entry i has the level 4i. Indexes
    // up to 15 occur in the cases, and their greys are all different, so a decoded colour tells
    // which index was read.
    for (size_t i = 0; i < table.size(); i += 4) table[i] = table[i + 1] = table[i + 2] = static_cast<uint8_t>(i);
    uint32_t offset = static_cast<uint32_t>(header.size() + table.size());
    // The offset is 1078 for RLE8 and 118 for RLE4, so two bytes hold it.
    header[10] = static_cast<uint8_t>(offset), header[11] = static_cast<uint8_t>(offset >> 8);
    // ImageMagick insists on the file and image sizes, and reads a word
    // beyond the end of the bitmap.
    const Bytes codes = Join({c.Codes, Bytes(2, 0)});
    uint32_t fileSize = static_cast<uint32_t>(offset + codes.size());
    header[2] = static_cast<uint8_t>(fileSize), header[3] = static_cast<uint8_t>(fileSize >> 8);
    // One byte is enough for the image size because each code list is far shorter than 256 bytes.
    header[34] = static_cast<uint8_t>(codes.size());
    files.push_back(Join({header, table, codes}));
    paths.push_back(dir / (std::to_string(paths.size()) + ".bmp"));
    testing_support::WriteFileBytes(paths.back(), files.back());
  }
  std::vector<std::filesystem::path> agreed;
  // frameOf gives a case's place among the files passed to ImageMagick. For cases left out it
  // stays 0 and means nothing, so it must be used only where ToolsAgree is set.
  std::vector<size_t> frameBytes, frameOf(cases.size());
  for (size_t n = 0; n < cases.size(); ++n) {
    if (!cases[n].ToolsAgree) continue;
    frameOf[n] = agreed.size();
    agreed.push_back(paths[n]);
    frameBytes.push_back(size_t(3) * cases[n].Width * cases[n].Height);
  }
  const auto magick = reference_decode::DecodeWithImageMagick(agreed, frameBytes);
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    for (bool flip : {false, true}) {
      SCOPED_TRACE(c.Name + (flip ? ", flip" : ""));
      auto reader = OpenBmp(files[n], flip);
      ASSERT_EQ(reader->Status, StatusOk);
      EXPECT_EQ(reader->BitsPerPixel, 8);
      std::vector<Bytes> expected = c.Lines;
      // The cases list the lines bottom first, as stored. A flipped reader delivers that order, an
      // upright one the reverse.
      if (!flip) std::reverse(expected.begin(), expected.end());
      for (int pass = 0; pass < 2; ++pass) {
        // For run-length data a restart must also clear the decoder's position and any unfinished
        // run, or the second pass would differ from the first.
        reader->Restart();
        EXPECT_EQ(ReadLines(*reader, c.Width, c.Height), expected);
      }
      // ImageMagick's picture is upright, so it is compared with the upright order alone. Index 7,
      // for instance, must appear there as the three bytes 28, 28, 28.
      if (!flip && c.ToolsAgree) {
        Bytes joined;
        for (const auto& line : expected) joined.insert(joined.end(), line.begin(), line.end());
        Bytes grey;  // entry i is grey level 4i
        for (uint8_t index : joined) grey.insert(grey.end(), 3, static_cast<uint8_t>(4 * index));
        EXPECT_EQ(magick[frameOf[n]], grey);
      }
    }
  }
}

// Bitmaps written by Pillow, ImageMagick and netpbm: each is read to the
// colours all three decode (indices and palette where paletted).
TEST(BmpReader, FilesFromOtherTools) {
  REQUIRE_TOOLS("pillow", "convert", "ppmtobmp", "bmptoppm", "ppmtoppm", "pnmdepth");
  using namespace reference_decode;
  testing_support::TempDir dir;
  // Thirteen pixels make lines that need padding at most depths: 39 bytes are stored as 40 at 24
  // bits, 13 as 16 at 8 bits. The picture has six colours, so the conversions to 6 or 16 colours
  // have room for all of them.
  RunPython(dir,
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1] + '/'\n"
            "w, h = 13, 7\n"
            "colours = [(255, 0, 0), (0, 128, 255), (10, 20, 30), (250, 240, 5), (0, 0, 0), (99, 199, 49)]\n"
            "im = Image.new('RGB', (w, h))\n"
            "im.putdata([colours[(x // 3 + y) % 6] if y % 3 else colours[(x * x + y) % 6] for y in range(h) for x in range(w)])\n"
            "im.save(d + 'in.ppm')\n"
            "im.save(d + 'pil24.bmp')\n"
            "im.convert('1').save(d + 'pil1.bmp')\n"
            "im.convert('L').save(d + 'pil_grey.bmp')\n"
            "im.convert('P', palette=Image.ADAPTIVE, colors=6).save(d + 'pil_pal.bmp')\n"
            "a = im.copy(); a.putalpha(77); a.save(d + 'pil32.bmp')\n"
            "im.convert('1').save(d + 'two.ppm')\n");
  RunShell(dir,
           "convert in.ppm BMP3:im24.bmp && convert in.ppm im_v5.bmp && convert in.ppm -type Palette im_pal.bmp && "
           "convert in.ppm -colors 16 BMP3:im4.bmp && convert in.ppm -compress RLE -type Palette BMP3:im_rle8.bmp && "
           "convert in.ppm -define bmp:subtype=RGB565 im565.bmp && convert in.ppm -define bmp:subtype=RGB555 im555.bmp && "
           "convert in.ppm BMP2:im_os2.bmp && convert two.ppm -type Bilevel BMP3:im1.bmp && "
           "ppmtobmp -windows < in.ppm > nb24.bmp && ppmtobmp -os2 < in.ppm > nb_os2.bmp && "
           "ppmtobmp -os2 -bpp 4 < in.ppm > nb_os2_4.bmp && ppmtobmp -windows -bpp 8 < in.ppm > nb8.bmp && "
           "ppmtobmp -os2 -bpp 1 < two.ppm > nb_os2_1.bmp");
  const std::vector<std::string> names = {"pil24.bmp",  "pil1.bmp",   "pil_grey.bmp", "pil_pal.bmp", "pil32.bmp",
                                          "im24.bmp",   "im_v5.bmp",  "im_pal.bmp",   "im4.bmp",     "im_rle8.bmp",
                                          "im565.bmp",  "im555.bmp",  "im_os2.bmp",   "im1.bmp",     "nb24.bmp",
                                          "nb_os2.bmp", "nb_os2_4.bmp", "nb8.bmp",    "nb_os2_1.bmp"};
  std::vector<std::filesystem::path> paths;
  for (const auto& name : names) paths.push_back(dir / name);
  const std::vector<Decoded> pillow = DecodeWithPillow(paths);
  const std::vector<Bytes> magick = DecodeWithImageMagick(paths, std::vector<size_t>(paths.size(), 13 * 7 * 3));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // 5-bit levels: each tool widens them its own way, the program as 8v.
    const bool fiveBit = names[i] == "im555.bmp" || names[i] == "im565.bmp";
    // A 5-bit 31 is 255 to a tool that spreads the range and 248 to the reader. Keeping the top
    // five bits makes both 248, so the mask hides the rounding and still compares every bit the
    // file holds.
    const uint8_t mask = fiveBit ? 0xF8 : 0xFF;
    const Bytes reference = Masked(magick[i], mask);
    ASSERT_EQ(reference.size(), 13u * 7 * 3);
    // ImageMagick's RLE8 lines run on over their padding; netpbm refuses that.
    if (names[i] != "im_rle8.bmp") {
      EXPECT_EQ(Masked(DecodeWithNetpbm("bmptoppm", paths[i]), mask), reference);
    }
    const Decoded& fromPillow = pillow[i];
    ASSERT_EQ(fromPillow.Width, 13);
    // For an indexed file Pillow gives indexes, which have to pass through its own palette before
    // they can be compared as colours.
    EXPECT_EQ(Masked(fromPillow.Indexed ? ThroughPalette8(fromPillow) : fromPillow.Pixels, mask), reference);

    auto reader = OpenBmp(testing_support::ReadFileBytes(paths[i]), false);
    ASSERT_EQ(reader->Status, StatusOk);
    ASSERT_EQ(reader->MaxX, 12);
    ASSERT_EQ(reader->MaxY, 6);
    bool indexed = false;
    Palette palette{};
    // A palette is read only for 8-bit pixels that are not plain grey; other layouts deliver their
    // colours directly.
    if (!reader->Grey && reader->BitsPerPixel == 8) reader->ReadPalette(palette);
    const Bytes delivered = Deliver(*reader, indexed);
    if (indexed) {
      // Palette entries keep 6 bits, so the low two bits of the reference are cleared before the
      // comparison.
      EXPECT_EQ(ThroughPalette(delivered, palette), Masked(reference, 0xFC));
      if (fromPillow.Indexed) {
        EXPECT_EQ(delivered, fromPillow.Pixels);
      }
    } else if (names[i] == "im565.bmp") {
      // Green has 6 bits: 4g.
      Bytes green6 = Masked(magick[i], 0xFC);
      // Starting from a mask that keeps six bits, red and blue lose one more while green keeps all
      // six. The general mask above would have hidden green's lowest bit.
      for (size_t k = 0; k < green6.size(); k += 3) green6[k] &= 0xF8, green6[k + 2] &= 0xF8;
      EXPECT_EQ(delivered, green6);
    } else {
      EXPECT_EQ(delivered, reference);
    }
  }
}

// Damaged and made-up bitmaps: lying colour counts and data offsets, runs
// and deltas that leave the picture, absolute runs past the end of the file.
// The reader stays inside the caller's buffer and its own.
TEST(BmpReader, HostileFilesNeverOverrun) {
  struct Case {
    std::string Name;
    Bytes File;
  };
  // An offset of 0 leaves the reader to find the codes behind the table; another value goes into
  // the header as it is, even when it lies past the end of the file.
  auto rle = [](uint32_t compression, int32_t width, int32_t height, const Bytes& codes, uint32_t offset = 0) {
    Bytes header = BmpHeader(width, height, compression == 1 ? 8 : 4, 1, compression);
    for (int i = 0; i < 4; ++i) header[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
    return Join({header, Bytes(compression == 1 ? 1024 : 64, 0x30), codes});
  };
  Bytes lyingCount = BmpHeader(3, 2, 8);
  // A count of 0xFFFFFFFF times 4 bytes an entry does not fit in 32 bits, so a table size computed
  // that way would wrap to a small or negative number.
  lyingCount[46] = 0xFF, lyingCount[47] = 0xFF, lyingCount[48] = 0xFF, lyingCount[49] = 0xFF;
  Bytes lyingOffset = BmpHeader(3, 2, 24);
  lyingOffset[10] = 0xF0, lyingOffset[13] = 0x7F;
  Bytes os2 = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 12, 0, 0, 0, 5, 0, 2, 0, 1, 0, 8, 0};
  Bytes os2Short = BmpHeader(5, 2, 8, 1, 0, 16);
  os2Short.resize(30);
  // The headers end at byte 30, and 46 leaves 16 bytes for the table. The 8-bit depth would allow
  // 256 entries, so the offset has to cut the table short.
  os2Short[10] = 46;  // four table entries, then the pixels
  const std::vector<Case> cases = {
      {"RLE8 delta far right and down", rle(1, 4, 3, {0x00, 0x02, 255, 0, 0x05, 1, 0x00, 0x02, 255, 255, 0x03, 2})},
      {"RLE4 delta past the top", rle(2, 4, 3, {0x00, 0x02, 1, 200, 0x04, 0x12, 0x00, 0x00})},
      {"RLE8 runs past the picture", rle(1, 2, 2, Bytes{0xFF, 1, 0xFF, 2, 0xFF, 3, 0x00, 0x00, 0xFF, 4, 0x00, 0x00, 0xFF, 5})},
      {"RLE8 more lines than the picture", rle(1, 2, 1, Bytes{0x02, 1, 0x00, 0x00, 0x02, 2, 0x00, 0x00, 0x02, 3})},
      {"RLE8 absolute past the file", rle(1, 300, 2, Bytes{0x00, 0xFF, 1, 2, 3})},
      {"RLE4 absolute past the file", rle(2, 300, 2, Bytes{0x00, 0xFF, 1, 2, 3})},
      {"RLE8 delta cut short", rle(1, 4, 2, Bytes{0x01, 1, 0x00, 0x02, 3})},
      {"RLE8 offset past the file", rle(1, 4, 2, Bytes{0x04, 1, 0x00, 0x00}, 0x7FFFFFF0)},
      {"colour count past 2^32", Join({lyingCount, Bytes(1030, 1)})},
      {"data offset past the file", Join({lyingOffset, Bytes(24, 1)})},
      {"4 bits cut short", Join({BmpHeader(301, 3, 4), Bytes(72, 0x77)})},  // 8 of 456 pixel bytes
      {"1 bit cut short", Join({BmpHeader(301, 3, 1), Bytes(10, 0x77)})},
      {"2 bits cut short", Join({BmpHeader(301, 3, 2), Bytes(16 + 20, 0x77)})},
      {"bit fields cut short", Join({BmpHeader(301, 3, 32, 1, 3), Bytes{0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 3},
                                     Bytes(70, 0x77)})},
      {"OS/2 2.x header, short table", Join({os2Short, Bytes(40, 0x33)})},
  };
  // A table past the file leaves no pixel data: refused.
  EXPECT_EQ(OpenBmp(os2, false)->Status, StatusBadFormat);
  for (const auto& c : cases) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(c.Name + (flip ? ", flip" : ""));
      auto reader = OpenBmp(c.File, flip);
      // Damage in the pixel data or the table is no reason to refuse the file. Each of these opens
      // and has to be read through to the end.
      ASSERT_EQ(reader->Status, StatusOk);
      Palette palette{};
      if (reader->BitsPerPixel == 8) reader->ReadPalette(palette);
      for (int pass = 0; pass < 2; ++pass) {
        reader->Restart();
        // The loop runs one line past the last one, and each round asks for a whole line and then
        // a single byte. Reads therefore drift across line boundaries and go on after the picture
        // has ended.
        for (int line = 0; line <= reader->MaxY + 1; ++line) {
          for (uint32_t piece : {reader->LineSize, 1u}) {
            // The buffer has 16 marked bytes before and after the piece asked for. A changed mark
            // shows a write outside the requested range; what arrives inside it is not checked
            // here.
            Bytes buffer(16 + piece + 16, 0xA5);
            reader->ReadData(buffer.data() + 16, piece);
            for (size_t i = 0; i < 16; ++i) {
              ASSERT_EQ(buffer[i], 0xA5) << "line " << line;
              ASSERT_EQ(buffer[16 + piece + i], 0xA5) << "line " << line;
            }
          }
        }
      }
    }
  }
}

// Raw lines fill their padded size, run-length data may end the bitmap in
// two bytes (skipped pixels count as encoded); a file with under 1/64 of
// that smallest encoding is refused, one cut short by less reads as zeros.
TEST(BmpReader, RefusesFilesFarTooShortForTheirPixels) {
  struct Case {
    std::string Name;
    Bytes Head;  // headers and colour table
    // Bytes after Head. Except for the two-byte size, which is replaced by an end-of-bitmap code
    // below, they are filled with 0x55.
    size_t DataBytes;
    uint8_t Status;
  };
  // 300 x 300 pixels may miss up to 8 times what the data gives: at least
  // 10000 pixels must be there, 30000 bytes of 900-byte lines.
  const Bytes raw = BmpHeader(300, 300, 24);
  const Bytes runs = Join({BmpHeader(65535, 65535, 8, 1, 1), Bytes(1024, 0)});
  // At the bound 30000 bytes are 10000 pixels, so 80000 of the 90000 are missing, exactly 8 times
  // as many as are there. One byte less tips it over. For run-length data the size of the picture
  // matters too: the same two bytes are accepted for 40 x 20 but refused for 65535 x 65535.
  const std::vector<Case> cases = {
      {"raw, at the bound", raw, 30000, StatusOk},
      {"raw, below it", raw, 29999, StatusBadFormat},
      {"30 bytes stating 65535 x 65535", BmpHeader(65535, 65535, 24), 0, StatusBadFormat},
      // The codes set no pixel at all: 4 G pixels of zeros from 1080 bytes.
      {"runs, 65535 x 65535 with an end of bitmap", runs, 2, StatusBadFormat},
      {"runs, 40 x 20 with an end of bitmap", Join({BmpHeader(40, 20, 8, 1, 1), Bytes(1024, 0)}), 2, StatusOk},
      {"runs, 65535 x 65535 without data", runs, 0, StatusBadFormat},
      {"RLE4 without data", Join({BmpHeader(8, 8, 4, 1, 2), Bytes(64, 0)}), 0, StatusBadFormat},
      {"RLE8 of 40 x 20 without data", Join({BmpHeader(40, 20, 8, 1, 1), Bytes(1024, 0)}), 0, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes data(c.DataBytes, 0x55);
    if (c.DataBytes == 2) data = {0, 1};
    EXPECT_EQ(OpenBmp(Join({c.Head, data}), false)->Status, c.Status);
  }
  // Flipped, the lines come in file order: the one line held, then zeros.
  auto reader = OpenBmp(Join({raw, Bytes(30000, 0x55)}), true);
  reader->Restart();
  auto lines = ReadLines(*reader, 900, 35);
  EXPECT_EQ(lines[32], Bytes(900, 0x55));
  EXPECT_EQ(lines[34], Bytes(900, 0));
}

namespace {

// A bitmap of width x height pixel values (16 or 32 bits) with bit-field
// masks, after a 40-byte header or inside a 124-byte one.
Bytes BitFieldBitmap(uint16_t bits, const std::vector<uint32_t>& masks, uint32_t infoSize, int32_t width,
                     int32_t height, const std::vector<uint32_t>& pixels) {
  // Pixels are written in the order given, so the first row of the vector is the bottom line of
  // the picture.
  Bytes file = BmpHeader(width, height, bits, 1, 3, infoSize);
  file.resize(14 + infoSize, 0);
  Bytes maskBytes;
  for (uint32_t m : masks) PutU32(maskBytes, m);
  if (infoSize == 40) {
    file.insert(file.end(), maskBytes.begin(), maskBytes.end());
  } else {
    std::copy(maskBytes.begin(), maskBytes.end(), file.begin() + 54);
  }
  // Taken once the masks are in place: 54 + 12 = 66 with a 40-byte header and three masks, 138
  // with a 124-byte header, where the masks add nothing to the length.
  const uint32_t offset = static_cast<uint32_t>(file.size());
  for (int i = 0; i < 4; ++i) file[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t p = pixels[static_cast<size_t>(y * width + x)];
      if (bits == 16) {
        PutU16(file, static_cast<uint16_t>(p));
      } else {
        PutU32(file, p);
      }
    }
    while ((file.size() - offset) % 4) file.push_back(0);
  }
  for (int i = 0; i < 4; ++i) file[2 + i] = static_cast<uint8_t>(file.size() >> (8 * i));  // ImageMagick checks it
  return file;
}

}  // namespace

// Bit fields of up to 8 bits per component, anywhere in the pixel and in
// any order: ImageMagick decodes each component's bits to the same values
// (its 16-bit samples hold them at the top), and the reader spreads them
// over 0..255 with rounding. Both header layouts read alike. (This
// ImageMagick reads 32-bit pixels only with 8-bit masks; other widths there
// are worked out by hand above.)
TEST(BmpReader, BitFieldsAgreeWithImageMagick) {
  REQUIRE_TOOLS("convert");
  struct Case {
    uint16_t Bits;
    std::vector<uint32_t> Masks;  // red, green, blue
  };
  // The masks vary in width, order and position. A zero mask means that the component is absent,
  // and the reader must then deliver 0 for it.
  const std::vector<Case> cases = {
      {16, {0xF00, 0xF0, 0xF}},          {16, {0x1F, 0x7E0, 0xF800}},        {16, {0x1F, 0x3E0, 0x7C00}},
      {16, {0xE0, 0x1C, 0x3}},           {16, {0x7F00, 0xFE, 0x1}},          {16, {0xFF00, 0, 0xFF}},
      {32, {0xFF000000, 0xFF0000, 0xFF00}}, {32, {0xFF, 0xFF00, 0xFF0000}}, {32, {0xFF00, 0xFF000000, 0xFF}},
  };
  const int32_t width = 16, height = 3;
  // A fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::mt19937 random(3);
  testing_support::TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::vector<std::vector<uint32_t>> pixels;
  std::string command = "/usr/bin/convert";
  for (const Case& c : cases) {
    pixels.emplace_back(width * height);
    for (auto& p : pixels.back()) p = c.Bits == 16 ? random() & 0xFFFF : static_cast<uint32_t>(random());
    // The first two pixels have all bits clear and all bits set, so both ends of each component's
    // range are tested whatever the random values are.
    pixels.back()[0] = 0, pixels.back()[1] = c.Bits == 16 ? 0xFFFF : 0xFFFFFFFF;
    paths.push_back(dir / (std::to_string(paths.size()) + ".bmp"));
    testing_support::WriteFileBytes(paths.back(), BitFieldBitmap(c.Bits, c.Masks, 40, width, height, pixels.back()));
    command += " '" + paths.back().string() + "'";
  }
  auto result = testing_support::RunCommand(command + " -depth 16 rgb:-");
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // ImageMagick writes the pictures one after another with no header, as three 16-bit samples a
  // pixel, hence 6 bytes. All pictures have the same size, so the place of a sample follows from
  // its case, pixel and component.
  ASSERT_EQ(result.Out.size(), cases.size() * width * height * 6);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(std::to_string(c.Bits) + " bits, red mask " + std::to_string(c.Masks[0]));
    Bytes expected;
    for (int32_t i = 0; i < width * height; ++i) {
      for (int k = 0; k < 3; ++k) {
        const size_t at = ((n * width * height + i) * 3 + k) * 2;
        const uint32_t sample = static_cast<uint8_t>(result.Out[at]) << 8 | static_cast<uint8_t>(result.Out[at + 1]);
        // This width counts the bits of the mask and hides the picture's width inside the loop.
        // The mask has no gaps, so the count is the size of the component.
        const int width = __builtin_popcount(c.Masks[k]);
        // The component's bits are at the top of the sample, so a shift recovers them. For 5 bits
        // top is 31, and a value of 16 becomes (16 * 255 + 15) / 31 = 132. A mask of zero is
        // handled apart, since top would be 0 and the division would fail.
        const uint32_t top = (1u << width) - 1, value = width ? sample >> (16 - width) : 0;
        expected.push_back(width ? static_cast<uint8_t>((value * 255 + top / 2) / top) : 0);
      }
    }
    // The same pixels are read with the masks behind the header and inside it, against one
    // expected result.
    for (uint32_t infoSize : {40u, 124u}) {
      auto reader = OpenBmp(BitFieldBitmap(c.Bits, c.Masks, infoSize, width, height, pixels[n]), false);
      ASSERT_EQ(reader->Status, StatusOk);
      bool indexed = false;
      EXPECT_EQ(reference_decode::Deliver(*reader, indexed), expected) << infoSize;
    }
  }
}

// OS/2 2.x headers of every size they may stop at read as the Windows
// header does, and Pillow decodes the 40-byte one (netpbm the 2-bit one,
// which Pillow does not read) to the same colours; Pillow reads the full
// 64-byte header alike.
TEST(BmpReader, Os2HeadersAndTwoBitsAgreeWithPillowAndNetpbm) {
  REQUIRE_TOOLS("pillow", "bmptoppm", "ppmtoppm", "pnmdepth");
  using namespace reference_decode;
  const int32_t width = 7, height = 3;
  std::mt19937 random(5);
  testing_support::TempDir dir;
  for (uint16_t bits : {1, 2, 4, 8, 24}) {
    Bytes table, rows;
    if (bits <= 8)
      for (int i = 0; i < 4 << bits; ++i) table.push_back(static_cast<uint8_t>(random()));
    // Lines are rounded up to 32 bits: 7 pixels at 24 bits are 168 bits, stored in 24 bytes. The
    // padding is random too, so a reader that lets it into a line gives wrong colours.
    const size_t lineBytes = (width * bits + 31) / 32 * 4;
    for (size_t i = 0; i < lineBytes * height; ++i) rows.push_back(static_cast<uint8_t>(random()));
    // The files for one depth share the table and the rows and differ in header length alone.
    // Resizing cuts fields away or adds zeros: a 16-byte header stops at byte 30, before the
    // compression field, and the reader must then take the pixels as uncompressed.
    auto bitmap = [&](uint32_t infoSize) {
      Bytes file = BmpHeader(width, height, bits, 1, 0, infoSize);
      file.resize(14 + infoSize, 0);
      const uint32_t offset = static_cast<uint32_t>(file.size() + table.size());
      for (int i = 0; i < 4; ++i) file[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
      for (int i = 0; i < 4; ++i) file[2 + i] = static_cast<uint8_t>((offset + rows.size()) >> (8 * i));
      return Join({file, table, rows});
    };
    auto colours = [&](const Bytes& file) {
      auto reader = OpenBmp(file, false);
      EXPECT_EQ(reader->Status, StatusOk);
      // ASSERT macros can't be used in a lambda that returns a value, so a refused file gives an
      // empty result, which then fails the comparison with the reference.
      if (reader->Status != StatusOk) return Bytes{};
      Palette palette{};
      if (bits <= 8) reader->ReadPalette(palette);
      bool indexed = false;
      Bytes delivered = Deliver(*reader, indexed);
      return indexed ? ThroughPalette(delivered, palette) : delivered;
    };
    const auto windows = dir / ("w" + std::to_string(bits) + ".bmp");
    const auto full = dir / ("os2_" + std::to_string(bits) + ".bmp");
    testing_support::WriteFileBytes(windows, bitmap(40));
    testing_support::WriteFileBytes(full, bitmap(64));
    const uint8_t mask = bits <= 8 ? 0xFC : 0xFF;  // palettes keep 6 bits
    Bytes reference;
    // Pillow does not read 2-bit pixels, so the reference for this depth comes from netpbm alone
    // and the 64-byte file is not decoded by a second tool.
    if (bits == 2) {
      reference = Masked(DecodeWithNetpbm("bmptoppm", windows), mask);
    } else {
      const auto pillow = DecodeWithPillow({windows, full});
      ASSERT_EQ(pillow[0].Width, width);
      reference = Masked(pillow[0].Indexed ? ThroughPalette8(pillow[0]) : pillow[0].Pixels, mask);
      ASSERT_EQ(pillow[1].Width, width);
      EXPECT_EQ(Masked(pillow[1].Indexed ? ThroughPalette8(pillow[1]) : pillow[1].Pixels, mask), reference);
    }
    // The size is checked before the loop so that a decoder that returned nothing can't count as
    // agreement with an empty result from the reader.
    ASSERT_EQ(reference.size(), size_t{3} * width * height);
    // The sizes end at different fields between 16 and 64 bytes. Fields that are cut off must
    // count as zero, so that each size gives the colours of the 40-byte header.
    for (uint32_t infoSize : {16u, 20u, 24u, 28u, 32u, 36u, 40u, 42u, 44u, 46u, 48u, 60u, 64u}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(infoSize) + "-byte header");
      EXPECT_EQ(colours(bitmap(infoSize)), reference);
    }
  }
}
