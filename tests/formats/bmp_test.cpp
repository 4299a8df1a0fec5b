#include "formats/bmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/test_support.h"

using Bytes = std::vector<uint8_t>;
using testing_support::Join;
using testing_support::PutU16;
using testing_support::PutU32;

using testing_support::ReadLines;

namespace {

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
  b.resize(54, 0);
  return b;
}

std::unique_ptr<BmpReader> OpenBmp(const Bytes& file, bool flip) {
  return std::make_unique<BmpReader>(std::make_unique<MemoryStream>(file), flip);
}


}  // namespace

struct LayoutCase {
  std::string Name;
  uint16_t Bits;
  int32_t Width;
  Bytes FileLine0, FileLine1;  // in file order, padding included
  uint16_t LineSize;
  uint16_t FileLineSize;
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
    if (c.Bits == 8) file.resize(1078, 0);
    file = Join({file, c.FileLine0, c.FileLine1});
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
      EXPECT_EQ(reader->DataStart, flip ? c.ForwardStart : static_cast<int32_t>(file.size()));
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
  Bytes core = {'B', 'M'};
  core.resize(14, 0);
  PutU32(core, 12);  // the 12-byte header of older bitmaps
  PutU16(core, 2);
  PutU16(core, 2);
  PutU16(core, 1);
  PutU16(core, 24);
  core.resize(64, 0);
  const std::vector<Case> cases = {
      {"12-byte header", core},
      {"run-length 8", Join({BmpHeader(2, 2, 8, 1, 1), Bytes(1100, 0)})},
      {"run-length 4", Join({BmpHeader(2, 2, 4, 1, 2), Bytes(100, 0)})},
      {"bit fields", Join({BmpHeader(2, 2, 32, 1, 3), Bytes(100, 0)})},
      {"1 bit", Join({BmpHeader(2, 2, 1), Bytes(100, 0)})},
      {"4 bits", Join({BmpHeader(2, 2, 4), Bytes(100, 0)})},
      {"no planes", Join({BmpHeader(2, 2, 24, 0), Bytes(100, 0)})},
      {"two planes", Join({BmpHeader(2, 2, 24, 2), Bytes(100, 0)})},
      {"file cut short", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(OpenBmp(c.File, false)->Status, StatusBadFormat);
  }
  EXPECT_EQ(MakeBmpReader(nullptr, false)->Status, StatusCantOpen);
}

TEST(BmpReader, PaletteFromTheColourTable) {
  Bytes table(1024, 0);
  table[0] = 40, table[1] = 80, table[2] = 200, table[3] = 0x99;    // entry 0: blue, green, red, reserved
  table[1020] = 255, table[1021] = 4, table[1022] = 8;              // entry 255
  Bytes header = BmpHeader(2, 1, 8);
  header[46] = 2;  // colours used: not looked at
  Bytes file = Join({header, table, Bytes{7, 255, 0, 0}});
  auto reader = OpenBmp(file, false);
  EXPECT_EQ(reader->PalettePosition(), 54);
  Palette palette{};
  reader->ReadPalette(palette);
  EXPECT_EQ(reader->Status, StatusOk);
  EXPECT_EQ((Bytes{palette[0], palette[1], palette[2]}), (Bytes{50, 20, 10}));
  EXPECT_EQ((Bytes{palette[765], palette[766], palette[767]}), (Bytes{2, 1, 63}));
  EXPECT_EQ(ReadLines(*reader, 2, 1)[0], (Bytes{7, 255}));
}

TEST(BmpReader, ShortColourTableReadsAsZerosAndFailsTheStatus) {
  auto reader = OpenBmp(Join({BmpHeader(2, 1, 8), Bytes(40, 0x80)}), false);
  ASSERT_EQ(reader->Status, StatusOk);
  Palette palette;
  palette.fill(0x33);
  reader->ReadPalette(palette);
  EXPECT_EQ(reader->Status, StatusCantOpen);
  EXPECT_EQ(palette, Palette{});
}

// A bitmap made by Pillow, read upright, gives Pillow's pixels.
TEST(BmpReader, ReadsABitmapWrittenByPillow) {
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
  EXPECT_EQ(ReadLines(*reader, 9, 2),
            (std::vector<Bytes>{{30, 20, 10, 60, 50, 40, 90, 80, 70}, {3, 2, 1, 6, 5, 4, 9, 8, 7}}));
}
