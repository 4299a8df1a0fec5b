/*
 * Checks how raw picture lines become blue-green-red pixels and then finished output lines. The
 * tests feed known bytes through a scripted reader, whose request log shows how many reads were
 * made and how large each was. They start with the line fetch, go on to the conversion helpers
 * called directly, and end with the complete line step, which combines shrinking, mirroring,
 * transfer tables, depth reduction and the line store. Most target buffers end in 0xEE sentinels,
 * so a write past the promised size shows up as a changed byte. A context holds plain pointers to
 * the reader, palette, tables and rows, so each of these must stay alive until the call returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/linefetch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Delivers scripted bytes in order (zeros past the end) and records the
// size of every request.
class ScriptedReader : public PictureReader {
 public:
  // The base class gets an empty stream because the overridden ReadData serves bytes from Data
  // instead. The layout fields are then set directly, with no picture header being parsed.
  ScriptedReader(uint8_t bitsPerPixel, uint8_t planes, uint16_t planeBytes, uint16_t flags, Bytes data)
      : PictureReader(std::make_unique<MemoryStream>(), flags), Data(std::move(data)) {
    BitsPerPixel = bitsPerPixel;
    Planes = planes;
    // Both sizes take the same value, even with several planes, so planeBytes is the length of one
    // plane and not of all planes together.
    PlaneBytes = LineBytes = planeBytes;
    Flags = flags;
  }
  // Logs the request before filling the buffer, so a read past the script still appears in
  // Requests. Such a read yields zeros and leaves Position at the end of Data.
  void ReadData(uint8_t* buffer, uint32_t count) override {
    Requests.push_back(count);
    for (uint32_t i = 0; i < count; ++i) buffer[i] = Position < Data.size() ? Data[Position++] : 0;
  }
  // Rewinds the script but keeps Requests, so the log covers reads from before and after a
  // restart.
  void Restart() override { Position = 0; }

  Bytes Data;
  size_t Position = 0;
  std::vector<uint32_t> Requests;
};

// Room for exactly 3 x width bytes, followed by sentinels that must survive.
Bytes FetchGuarded(LineContext& context, uint32_t width, bool& guardsIntact) {
  Bytes buffer(3 * width + 8, 0xEE);
  FetchInputLine(context, buffer.data(), 3 * width);
  // The check must come before the resize below, which cuts the sentinels off so that callers can
  // compare the pixels alone.
  guardsIntact = std::all_of(buffer.end() - 8, buffer.end(), [](uint8_t b) { return b == 0xEE; });
  buffer.resize(3 * width);
  return buffer;
}

// Entries are stored red, green, blue with 6-bit levels, while the fetched pixels are blue, green,
// red and shifted left by 2. Entry 5 (63, 0, 32) therefore becomes 128, 0, 252, and entry 1 (1, 2,
// 3) becomes 12, 8, 4. Entries not set here stay zero and come out black.
Palette TestPalette() {
  Palette palette{};
  palette[3 * 5 + 0] = 63;  // entry 5: red 63, green 0, blue 32
  palette[3 * 5 + 1] = 0;
  palette[3 * 5 + 2] = 32;
  palette[3 * 1 + 0] = 1;  // entry 1: red 1, green 2, blue 3
  palette[3 * 1 + 1] = 2;
  palette[3 * 1 + 2] = 3;
  return palette;
}

}  // namespace

TEST(LineFetch, EachReaderLayoutBecomesBlueGreenRed) {
  struct Case {
    const char* What;
    uint8_t Bits, Planes;
    uint16_t PlaneBytes, Flags;
    bool Grey, Paletted;
    uint16_t Width;
    Bytes Raw;
    Bytes Pixels;
    // The exact request sizes in order, so a line read in different pieces fails even when its
    // pixels are right.
    std::vector<uint32_t> Requests;
  };
  const Palette palette = TestPalette();
  // In the 16-bit case the words are little-endian with five bits per colour, blue lowest. 0x7FFF
  // gives 248 three times because 31 << 3 = 248, 0x8000 gives black because the top bit carries no
  // colour, and 0x001F gives blue 248. In the padded case the trailing index 9 is read but
  // produces no pixel.
  const Case cases[] = {
      {"palette indexes", 8, 1, 2, SplitReads, false, true, 2, {5, 1}, {128, 0, 252, 12, 8, 4}, {2}},
      {"PCX line padded to even", 8, 1, 4, 0, false, true, 3, {1, 5, 1, 9}, {12, 8, 4, 128, 0, 252, 12, 8, 4}, {4}},
      {"gray levels", 8, 1, 2, SplitReads, true, false, 2, {7, 200}, {7, 7, 7, 200, 200, 200}, {2}},
      {"16-bit words", 16, 1, 6, SplitReads, false, false, 3,
       {0xFF, 0x7F, 0x00, 0x80, 0x1F, 0x00},
       {248, 248, 248, 0, 0, 0, 248, 0, 0}, {6}},
      {"three planes red, green, blue", 24, 3, 2, SplitReads, false, false, 2,
       {10, 11, 20, 21, 30, 31},
       {30, 20, 10, 31, 21, 11}, {2, 2, 2}},
      {"32-bit split 12 + 8", 32, 1, 20, SplitReads, false, false, 5,
       {1, 2, 3, 90, 4, 5, 6, 91, 7, 8, 9, 92, 10, 11, 12, 93, 13, 14, 15, 94},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {12, 8}},
      {"32-bit single pixel, one read", 32, 1, 4, SplitReads, false, false, 1, {1, 2, 3, 90}, {1, 2, 3}, {4}},
      {"32-bit without split reads", 32, 1, 8, 0, false, false, 2,
       {1, 2, 3, 90, 4, 5, 6, 91},
       {1, 2, 3, 4, 5, 6}, {8}},
      {"24-bit", 24, 1, 6, SplitReads, false, false, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {6}},
  };
  for (const Case& c : cases) {
    // A new reader for each case starts with an empty request log and the script at its beginning.
    ScriptedReader reader(c.Bits, c.Planes, c.PlaneBytes, c.Flags, c.Raw);
    reader.Grey = c.Grey;
    LineContext context;
    context.Reader = &reader;
    context.InWidth = c.Width;
    context.InputPaletted = c.Paletted;
    context.InputPalette = &palette;
    bool guardsIntact = false;
    EXPECT_EQ(FetchGuarded(context, c.Width, guardsIntact), c.Pixels) << c.What;
    EXPECT_EQ(reader.Requests, c.Requests) << c.What;
    EXPECT_TRUE(guardsIntact) << c.What;
  }
}

// Raw lines longer than the target can hold behind the expansion offset are
// read whole, in one request, and only the pixels' bytes are used.
TEST(LineFetch, LongRawLinesGoThroughAScratchBuffer) {
  struct Case {
    const char* What;
    uint8_t Bits;
    uint16_t PlaneBytes;
    bool Grey, Paletted;
  };
  const Case cases[] = {
      {"palette indexes", 8, 100, false, true},
      {"gray", 8, 100, true, false},
      {"16-bit", 16, 100, false, false},
      {"24-bit", 24, 100, false, false},
      {"32-bit", 32, 100, false, false},
  };
  const Palette palette = TestPalette();
  for (const Case& c : cases) {
    // The first byte differs from the filler, so a pixel taken from the wrong offset would be
    // noticed. The 100 raw bytes are far more than the 6 bytes of the two-pixel target.
    Bytes raw(c.PlaneBytes, 0x55);
    raw[0] = 1;
    ScriptedReader reader(c.Bits, 1, c.PlaneBytes, SplitReads, raw);
    reader.Grey = c.Grey;
    LineContext context;
    context.Reader = &reader;
    context.InWidth = 2;
    context.InputPaletted = c.Paletted;
    context.InputPalette = &palette;
    bool guardsIntact = false;
    Bytes pixels = FetchGuarded(context, 2, guardsIntact);
    EXPECT_TRUE(guardsIntact) << c.What;
    EXPECT_EQ(reader.Requests, std::vector<uint32_t>{c.PlaneBytes}) << c.What;
    // One of the following conditions holds in each case. For 16 bits, 0x5501 splits into blue 1,
    // green 8, red 21, which shifted left by 3 are 8, 64, 168; 0x5555 splits into 21, 10, 21,
    // giving 168, 80, 168.
    Bytes expected;
    if (c.Grey) expected = {1, 1, 1, 0x55, 0x55, 0x55};
    if (c.Bits == 16) expected = {8, 64, 168, 168, 80, 168};  // words 0x5501, 0x5555
    if (c.Bits == 24) expected = {1, 0x55, 0x55, 0x55, 0x55, 0x55};
    if (c.Bits == 32) expected = {1, 0x55, 0x55, 0x55, 0x55, 0x55};
    if (c.Paletted) expected = {12, 8, 4, 0, 0, 0};  // entries 1 and 0x55 (all zero)
    EXPECT_EQ(pixels, expected) << c.What;
  }
}

// Layouts the fetch cannot convert give a black line, and nothing is
// written beyond the line or read beyond what the reader was asked for.
TEST(LineFetch, UnconvertibleLayoutsGiveABlackLine) {
  struct Case {
    const char* What;
    uint8_t Bits, Planes;
    uint16_t PlaneBytes;
    bool Paletted;
  };
  // The short-line cases sit just below what four pixels need: 11 of 12 bytes at 24 bits, 15 of 16
  // at 32 bits, 7 of 8 at 16 bits, and 3 of 4 for a plane or for indexes. They pin the boundary of
  // the length check.
  const Case cases[] = {
      {"4 bits per pixel", 4, 1, 2, false},
      {"1 bit, 4 planes", 1, 4, 1, false},
      {"8-bit indexes in 4 planes", 8, 4, 4, true},
      {"1 bit in 3 planes", 1, 3, 60000, false},
      {"12 bits per pixel", 12, 1, 6, false},
      {"24-bit line shorter than its pixels", 24, 1, 11, false},
      {"32-bit line shorter than its pixels", 32, 1, 15, false},
      {"16-bit line shorter than its pixels", 16, 1, 7, false},
      {"three planes shorter than the width", 24, 3, 3, false},
      {"indexes shorter than the width", 8, 1, 3, true},
  };
  const Palette palette = TestPalette();
  for (const Case& c : cases) {
    // The script is filled with ones, so a line that was converted after all would not come out
    // black; index 1 also has a colour that is not black. Its 70000 bytes exceed the largest plane
    // size in the table, 60000.
    ScriptedReader reader(c.Bits, c.Planes, c.PlaneBytes, SplitReads, Bytes(70000, 1));
    LineContext context;
    context.Reader = &reader;
    context.InWidth = 4;
    context.InputPaletted = c.Paletted;
    context.InputPalette = &palette;
    bool guardsIntact = false;
    EXPECT_EQ(FetchGuarded(context, 4, guardsIntact), Bytes(12, 0)) << c.What;
    EXPECT_TRUE(guardsIntact) << c.What;
  }
}

TEST(LineFetch, TargetSmallerThanTheLineIsOnlyCleared) {
  ScriptedReader reader(24, 1, 12, SplitReads, Bytes(12, 9));
  LineContext context;
  context.Reader = &reader;
  context.InWidth = 4;
  Bytes buffer(12, 0xEE);
  // The last argument is the room in bytes. Four pixels need 12, so with 6 the fetch zeroes those
  // 6 bytes, leaves the rest of the buffer as it was and asks the reader for nothing.
  FetchInputLine(context, buffer.data(), 6);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(reader.Requests.empty());
}

// The source sits at the end of the buffer it expands into. With n one-byte values at offset 2n,
// pixel i is written up to byte 3i + 2, which does not pass its source at 2n + i while i < n, so a
// front-to-back pass never destroys an unread value. Two-byte words need an offset of just n for
// the same reason.
TEST(PixelConversions, ExpandInPlaceFromTheUpperPart) {
  const Palette palette = TestPalette();
  Bytes indexes = {0, 0, 0, 0, 5, 1};  // n = 2, indexes at offset 4
  ExpandIndices(indexes.data() + 4, indexes.data(), 2, palette);
  EXPECT_EQ(indexes, (Bytes{128, 0, 252, 12, 8, 4}));

  Bytes gray = {0, 0, 0, 0, 0, 0, 9, 8, 7};  // n = 3, levels at offset 6
  ExpandGray(gray.data(), 3);
  EXPECT_EQ(gray, (Bytes{9, 9, 9, 8, 8, 8, 7, 7, 7}));

  Bytes words = {0, 0, 0xFF, 0x7F, 0x00, 0x80};  // n = 2, words at offset 2
  UnpackHiColor(words.data(), 2);
  EXPECT_EQ(words, (Bytes{248, 248, 248, 0, 0, 0}));
}

TEST(PixelConversions, ScatterAndDropFourthByte) {
  Bytes line(6, 0);
  const uint8_t plane[] = {7, 8};
  // The third argument is the byte position inside each pixel, here 1 for green, and the last is
  // the pixel count. The other two bytes of each pixel keep their values, which lets three calls
  // build up one line.
  ScatterPlane(plane, line.data(), 1, 2);
  EXPECT_EQ(line, (Bytes{0, 7, 0, 0, 8, 0}));

  Bytes wide = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Source and target may be the same buffer: pixel i moves from byte 4i down to 3i, so writing
  // never overtakes reading. The bytes after the ninth are leftovers and are not compared.
  DropFourthByte(wide.data(), wide.data(), 3);
  EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 9), (Bytes{1, 2, 3, 5, 6, 7, 9, 10, 11}));
}

TEST(PixelConversions, MirrorSwapsWholePixels) {
  struct Case {
    Bytes In;
    Bytes Out;
  };
  // Pixels change places while the bytes inside each keep their order. With an odd count the
  // middle pixel stays where it is, and a single pixel is unchanged.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}},
      {{1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    Bytes line = c.In;
    MirrorLine(line.data(), static_cast<uint32_t>(line.size() / 3));
    EXPECT_EQ(line, c.Out);
  }
}

TEST(PixelConversions, MakeGrayWeighsBlueGreenRed) {
  struct Case {
    uint8_t Blue, Green, Red, Gray;
  };
  // The single colours give 28, 149 and 75, which add up to 252, yet white gives 254. The
  // fractions must therefore be summed before rounding down; rounding each colour separately would
  // fail the white case.
  const Case cases[] = {
      {255, 255, 255, 254}, {255, 0, 0, 28}, {0, 255, 0, 149}, {0, 0, 255, 75}, {0, 0, 0, 0}, {100, 100, 100, 99},
  };
  for (const Case& c : cases) {
    uint8_t line[] = {c.Blue, c.Green, c.Red};
    MakeGray(line, 1);
    EXPECT_EQ(line[0], c.Gray) << int(c.Blue) << "," << int(c.Green) << "," << int(c.Red);
  }
  // The result is packed to one byte per pixel at the start of the same buffer, so the second gray
  // level lands in byte 1, inside what was the first pixel.
  uint8_t two[] = {0, 0, 255, 255, 255, 255};
  MakeGray(two, 2);
  EXPECT_EQ(two[0], 75);
  EXPECT_EQ(two[1], 254);
}

TEST(PixelConversions, PackHiColorInPlace) {
  struct Case {
    uint8_t Blue, Green, Red;
    uint16_t Word;
  };
  // Each colour loses its low three bits, then red is placed at bit 10, green at bit 5 and blue at
  // bit 0. For 8, 16, 24 that is 1 + (2 << 5) + (3 << 10) = 0x0C41, and 7 in each colour vanishes
  // entirely.
  const Case cases[] = {
      {255, 0, 255, 0x7C1F}, {255, 255, 255, 0x7FFF}, {7, 7, 7, 0x0000}, {8, 16, 24, 0x0C41}, {0, 248, 0, 0x03E0},
  };
  for (const Case& c : cases) {
    uint8_t line[] = {c.Blue, c.Green, c.Red};
    PackHiColor(line, 1);
    // Puts the word together low byte first, so the test fixes the byte order in memory
    // independently of the machine it runs on.
    EXPECT_EQ(line[0] | (line[1] << 8), c.Word);
  }
  uint8_t two[] = {255, 0, 255, 0, 248, 0};
  PackHiColor(two, 2);
  EXPECT_EQ(Bytes(two, two + 4), (Bytes{0x1F, 0x7C, 0xE0, 0x03}));
}

TEST(PixelConversions, ExpandTo32AddsAZeroByte) {
  const uint8_t line[] = {1, 2, 3, 4, 5, 6};
  // Left uninitialised on purpose of the check: the zeros expected at bytes 3 and 7 have to be
  // written by the call itself.
  uint8_t target[8];
  ExpandTo32(line, target, 2);
  EXPECT_EQ(Bytes(target, target + 8), (Bytes{1, 2, 3, 0, 4, 5, 6, 0}));
}

namespace {

// A 24-bit picture for ProduceLine, with its context.
struct Picture {
  Picture(uint16_t width, const Bytes& lines) : Reader(24, 1, static_cast<uint16_t>(3 * width), SplitReads, lines) {
    // The context points at this object's own Reader, so a copied Picture would still read through
    // the original. Keep it in place as a local variable.
    Context.Reader = &Reader;
    Context.InWidth = Context.OutWidth = width;
  }
  // Has to run before Produce, which sizes its buffer from OutWidth. The division drops a
  // remainder: 7 pixels at factor 3 give 2 output pixels, and the seventh belongs to no square.
  void Shrink(uint16_t factor) {
    Context.ShrinkFactor = factor;
    Context.ShrinkArea = static_cast<uint16_t>(factor * factor);
    Context.OutWidth = static_cast<uint16_t>(Context.InWidth / factor);
  }
  Bytes Produce() {
    // The line is exactly as wide as the output: nothing beyond it is touched.
    const uint32_t bytes = RgbLineBytesFor(Context.OutWidth);
    Bytes line(bytes + 8, 0xEE);
    ProduceLine(Context, line.data());
    EXPECT_TRUE(std::all_of(line.begin() + bytes, line.end(), [](uint8_t b) { return b == 0xEE; }));
    line.resize(3u * Context.OutWidth);
    return line;
  }
  ScriptedReader Reader;
  LineContext Context;
};

}  // namespace

TEST(ProduceLine, ShrinkAveragesTheSquareRoundingDown) {
  // 2 x 2 block: blue 0, 1, 1, 1 -> 3 / 4 = 0; green all 255; red 3, 4, 5, 7 -> 19 / 4 = 4
  Picture picture(2, {0, 255, 3, 1, 255, 4, 1, 255, 5, 1, 255, 7});
  picture.Shrink(2);
  EXPECT_EQ(picture.Produce(), (Bytes{0, 255, 4}));
  // One output line consumes as many input lines as the factor, each fetched by its own request of
  // 2 x 3 bytes.
  EXPECT_EQ(picture.Reader.Requests, (std::vector<uint32_t>{6, 6}));
}

TEST(ProduceLine, ShrinkIgnoresPixelsRightOfTheLastSquare) {
  // 7 wide, factor 3: 2 output pixels from input pixels 0..5; pixel 6 is 255.
  Bytes lines;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      // The last column is 255, far above the other values, so including it in an average would be
      // obvious.
      uint8_t v = x == 6 ? 255 : static_cast<uint8_t>(10 * x + y);
      lines.insert(lines.end(), {v, v, v});
    }
  Picture picture(7, lines);
  picture.Shrink(3);
  ASSERT_EQ(picture.Context.OutWidth, 2);
  // pixel 0: (0+1+2) + (10+11+12) + (20+21+22) = 99 / 9 = 11
  // pixel 1: (30+31+32) + (40+41+42) + (50+51+52) = 369 / 9 = 41
  EXPECT_EQ(picture.Produce(), (Bytes{11, 11, 11, 41, 41, 41}));
  EXPECT_EQ(picture.Reader.Requests.size(), 3u);
}

TEST(ProduceLine, ShrinkOfFullWhiteStaysWhite) {
  // Four lines of four white pixels form one square. Each colour sums to 16 x 255 = 4080, which no
  // longer fits in a byte, and 4080 / 16 must come back to exactly 255.
  Picture picture(4, Bytes(3 * 4 * 4, 255));
  picture.Shrink(4);
  EXPECT_EQ(picture.Produce(), (Bytes{255, 255, 255}));
}

TEST(ProduceLine, MirrorThenTransferThenReduction) {
  Picture picture(3, {1, 2, 3, 40, 50, 60, 100, 101, 102});
  TransferTables tables;
  const long double gamma[3] = {1.0L, 1.0L, 1.0L};
  BuildTransferTables(tables, 0, 50, gamma);  // + 128
  picture.Context.Mirror = true;
  picture.Context.Transfer = &tables;
  picture.Context.DepthReduction = DepthCutOff;
  picture.Context.PreditherMask = 0xF8;
  // The last input pixel comes first: 100, 101, 102 become 228, 229, 230 and are masked to 224.
  // The middle one, 40, 50, 60, becomes 168, 178, 188 and then 168, 176, 184; the first, 1, 2, 3,
  // ends as 128 throughout.
  EXPECT_EQ(picture.Produce(), (Bytes{224, 224, 224, 168, 176, 184, 128, 128, 128}));
}

TEST(ProduceLine, PalettedInputSkipsTheTables) {
  Palette palette = TestPalette();
  ScriptedReader reader(8, 1, 1, SplitReads, {5});
  TransferTables tables;
  const long double gamma[3] = {1.0L, 1.0L, 1.0L};
  BuildTransferTables(tables, 0, 50, gamma);
  LineContext context;
  context.Reader = &reader;
  context.InWidth = context.OutWidth = 1;
  context.InputPaletted = true;
  context.InputPalette = &palette;
  context.Transfer = &tables;
  Bytes line(RgbLineBytesFor(context.OutWidth));
  ProduceLine(context, line.data());
  // This is the plain colour of entry 5. Had the tables been applied, their + 128 would have
  // changed it.
  EXPECT_EQ(Bytes(line.begin(), line.begin() + 3), (Bytes{128, 0, 252}));
}

TEST(ProduceLine, DitherUsesTheContextRowsAndLine) {
  Picture picture(1, {5, 5, 5});
  ErrorRows rows;
  rows.Clear();
  picture.Context.DepthReduction = DepthDither;
  picture.Context.PreditherMask = 0xF8;
  picture.Context.PreditherErrors = &rows;
  picture.Context.CurrentLine = 1;  // row 1 current, row 0 next; parity (1 + 1) AND 1 = 0
  EXPECT_EQ(picture.Produce(), (Bytes{0, 0, 0}));
  // e 5, p 0: below-left 1, below 2, right 2
  EXPECT_EQ(rows.Rows[0][1][0], 1);
  EXPECT_EQ(rows.Rows[0][0][0], 2);
  // The right-hand share is what remains of the error after the other two: 5 - 1 - 2 = 2. It stays
  // in the current row, while the other two shares go to the next row.
  EXPECT_EQ(rows.Rows[1][1][0], 2);
}

TEST(ProduceLine, SecondPassReplaysTheLineStore) {
  Picture picture(3, {1, 2, 3, 40, 50, 60, 100, 101, 102, 7, 7, 7, 8, 8, 8, 9, 9, 9});
  TransferTables tables;
  const long double gamma[3] = {1.0L, 1.0L, 1.0L};
  BuildTransferTables(tables, 50, 0, gamma);
  ErrorRows rows;
  rows.Clear();
  MemoryStream store;
  picture.Context.Mirror = true;
  picture.Context.Transfer = &tables;
  picture.Context.DepthReduction = DepthDither;
  picture.Context.PreditherErrors = &rows;
  picture.Context.LineStore = &store;

  Bytes first = picture.Produce();
  picture.Context.CurrentLine = 1;
  Bytes second = picture.Produce();
  EXPECT_EQ(store.Bytes.size(), 18u);
  Bytes stored = first;
  stored.insert(stored.end(), second.begin(), second.end());
  // The store holds the finished lines, after mirroring, transfer and dithering, in the order they
  // were produced: two lines of 9 bytes.
  EXPECT_EQ(store.Bytes, stored);

  picture.Context.PassNumber = 1;
  picture.Context.CurrentLine = 0;
  // Writing left the stream at its end, so it must be rewound before the second pass can read the
  // lines from the start.
  store.Seek(0);
  picture.Reader.Requests.clear();
  // Equality with the first pass shows that replayed lines are not processed again; a second
  // mirroring alone would swap the outer pixels back.
  EXPECT_EQ(picture.Produce(), first);
  picture.Context.CurrentLine = 1;
  EXPECT_EQ(picture.Produce(), second);
  EXPECT_TRUE(picture.Reader.Requests.empty());
  EXPECT_EQ(store.Bytes.size(), 18u);
}

TEST(ProduceLine, SecondPassWithoutStoreReadsAgain) {
  Picture picture(1, {10, 20, 30});
  picture.Context.Mirror = true;
  picture.Context.PassNumber = 1;
  EXPECT_EQ(picture.Produce(), (Bytes{10, 20, 30}));
  // A later pass does not by itself mean a replay: with no store set, the line comes from the
  // reader. The mirror has no visible effect on one pixel.
  EXPECT_EQ(picture.Reader.Requests.size(), 1u);
}

// A kept palette: the raw line is the indexes, whatever the rest of the
// context asks of true-colour lines.
TEST(ProduceLine, KeptPaletteGivesTheIndexesAndTheirColoursOnly) {
  Palette palette = TestPalette();
  TransferTables tables;
  const long double gamma[3] = {1.0L, 1.0L, 1.0L};
  BuildTransferTables(tables, 0, 50, gamma);
  // The rows and the store are shared by the cases below and inspected after the loop, so a trace
  // left by any one case is caught.
  ErrorRows rows;
  rows.Clear();
  MemoryStream store;
  struct Case {
    const char* Name;
    uint16_t PlaneBytes;  // the reader's raw line, padding included
    uint32_t Capacity;
    bool Mirror;
    Bytes Indexes;
  };
  // The last case has 6 raw bytes but room for 3 indexes, so the raw line cannot be read straight
  // into the kept buffer. Mirroring has to reverse the three real indexes and leave the padding
  // out, giving 0, 1, 5 and not 9, 9, 9.
  const Case cases[] = {
      {"as read", 3, 8, false, {5, 1, 0}},
      {"mirrored", 3, 8, true, {0, 1, 5}},
      {"padding stays behind the line", 4, 8, false, {5, 1, 0}},
      {"a raw line longer than the room", 6, 3, true, {0, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes data = {5, 1, 0, 9, 9, 9};
    ScriptedReader reader(8, 1, c.PlaneBytes, SplitReads, data);
    Bytes indexes(c.Capacity + 4, 0xEE);
    LineContext context;
    context.Reader = &reader;
    context.InWidth = context.OutWidth = 3;
    context.InputPaletted = true;
    context.InputPalette = &palette;
    context.Mirror = c.Mirror;
    context.Transfer = &tables;
    context.DepthReduction = DepthDither;
    context.PreditherMask = 0xF8;
    context.PreditherErrors = &rows;
    context.LineStore = &store;
    context.KeptIndexes = indexes.data();
    context.KeptCapacity = c.Capacity;
    Bytes line(RgbLineBytesFor(context.OutWidth), 0xEE);
    ProduceLine(context, line.data());
    EXPECT_EQ(Bytes(indexes.begin(), indexes.begin() + 3), c.Indexes);
    // The sentinels start at the capacity, not at the width, so padding may land between the two
    // but nothing may be written beyond the stated room.
    EXPECT_TRUE(std::all_of(indexes.begin() + c.Capacity, indexes.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(reader.Requests, (std::vector<uint32_t>{c.PlaneBytes}));  // one request of the whole raw line
    Bytes expected;
    // The colours are built from the indexes in their final order, so a mirrored line must have
    // its colours mirrored too. They carry neither the + 128 of the tables nor the 0xF8 mask.
    for (uint8_t index : c.Indexes) {
      const uint8_t* entry = palette.data() + 3 * index;
      expected.insert(expected.end(), {uint8_t(entry[2] << 2), uint8_t(entry[1] << 2), uint8_t(entry[0] << 2)});
    }
    EXPECT_EQ(Bytes(line.begin(), line.begin() + 9), expected);
  }
  // Although a store and dithering were both set, index lines were not saved and left no error
  // behind for later lines.
  EXPECT_EQ(store.Bytes.size(), 0u);
  for (const ErrorTriple& slot : rows.Storage) EXPECT_EQ(slot, (ErrorTriple{0, 0, 0}));
}
