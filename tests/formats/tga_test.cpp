/*
 * Exercises the TGA reader and writer on small files built in memory, and on files exchanged with
 * Pillow, ImageMagick and netpbm. A reader test typically joins a header from TgaHeader with ID,
 * map and pixel bytes, opens the result through OpenTga, checks the fields filled at construction,
 * and then pulls lines through ReadLines or ReadData. Line order follows one rule throughout:
 * lines come in file order when descriptor bit 5 and the flip option differ, and reversed when
 * they agree. Writer tests let MakeTgaWriter write into a captured byte vector and look at that
 * vector only after the writer has been destroyed. Where a reader is read twice, Restart comes
 * between the passes.
 */
#include "formats/tga.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "platform/file_stream.h"
#include "reference_decode.h"

using Bytes = std::vector<uint8_t>;
using testing_support::Join;
using testing_support::PutU16;

using testing_support::CapturedStream;

using testing_support::ReadLines;

namespace {

// Builds the 18-byte header: ten bytes up to and including the X origin, then Y origin, width,
// height, depth and descriptor. ID length and colour map fields stay zero, so tests that need them
// patch bytes 0, 1 and 3 to 7 afterwards.
Bytes TgaHeader(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor,
                uint16_t yOrigin = 0) {
  Bytes bytes = {0, 0, type, 0, 0, 0, 0, 0, 0, 0};
  PutU16(bytes, yOrigin);
  PutU16(bytes, width);
  PutU16(bytes, height);
  bytes.push_back(depth);
  bytes.push_back(descriptor);
  return bytes;
}

// The reader takes ownership of the stream. The header is judged during construction, which is why
// callers can test Status right after this returns.
std::unique_ptr<TgaReader> OpenTga(const Bytes& file, bool flip) {
  return std::make_unique<TgaReader>(std::make_unique<MemoryStream>(file), flip);
}



}  // namespace

// Two lines, A stored first in the file, B second.
struct OrderCase {
  uint8_t Type;
  uint8_t Depth;
  uint8_t Descriptor;
  // The flip option given to the reader, not a property of the file.
  bool Flip;
  Bytes LineA;
  Bytes LineB;
  // True exactly when bit 5 of Descriptor and Flip differ. Descriptor 0x20 with flip off gives A
  // first; with flip on it gives B first.
  bool FileOrder;  // A delivered first
  uint8_t BitsPerPixel;
  // Grey pictures and colour-mapped ones both have 8 bits per pixel, so BitsPerPixel alone cannot
  // tell them apart.
  bool Grey;
};

TEST(TgaReader, DeliversLinesInTheOrderOfDescriptorAndFlip) {
  const Bytes rgbA = {1, 2, 3, 4, 5, 6}, rgbB = {7, 8, 9, 10, 11, 12};
  // Two 16-bit pixels a line, kept as raw bytes: the reader hands the words on unchanged, without
  // widening the 5-bit levels.
  const Bytes hiA = {0x1F, 0x00, 0xE0, 0x03}, hiB = {0x00, 0x7C, 0xFF, 0xFF};
  // The fourth byte of each pixel has its own value, which shows that uncompressed 32-bit lines
  // keep it. Run-length 32-bit files drop it instead.
  const Bytes quadA = {1, 2, 3, 0xA1, 4, 5, 6, 0xA2}, quadB = {7, 8, 9, 0xB1, 10, 11, 12, 0xB2};
  const Bytes greyA = {10, 20}, greyB = {30, 40};
  // Descriptor 0x28 in the 32-bit row is bit 5 plus 8 in the low bits, the number of alpha bits;
  // those low bits must not affect the line order.
  const std::vector<OrderCase> cases = {
      {2, 24, 0x00, false, rgbA, rgbB, false, 24, false},  // bottom first, delivered upright
      {2, 24, 0x00, true, rgbA, rgbB, true, 24, false},
      {2, 24, 0x20, false, rgbA, rgbB, true, 24, false},
      {2, 24, 0x20, true, rgbA, rgbB, false, 24, false},
      {2, 16, 0x00, false, hiA, hiB, false, 16, false},
      {2, 16, 0x20, false, hiA, hiB, true, 16, false},
      {2, 32, 0x00, false, quadA, quadB, false, 32, false},
      {2, 32, 0x28, true, quadA, quadB, false, 32, false},
      {3, 8, 0x00, false, greyA, greyB, false, 8, true},
      {3, 8, 0x00, true, greyA, greyB, true, 8, true},
      {2, 8, 0x20, false, greyA, greyB, true, 8, true},  // depth 8 without a map is grey
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.Type) + " depth " + std::to_string(c.Depth) + " descriptor " +
                 std::to_string(c.Descriptor) + " flip " + std::to_string(c.Flip));
    // Every case is 2 x 2, so a line holds two pixels: 6 bytes at depth 24, 4 at 16, 8 at 32 and 2
    // at 8.
    auto reader = OpenTga(Join({TgaHeader(c.Type, 2, 2, c.Depth, c.Descriptor), c.LineA, c.LineB}), c.Flip);
    ASSERT_EQ(reader->Status, StatusOk);
    EXPECT_EQ(reader->BitsPerPixel, c.BitsPerPixel);
    EXPECT_EQ(reader->Grey, c.Grey);
    EXPECT_EQ(reader->Planes, 1);
    EXPECT_EQ(reader->Flags, SplitReads);
    EXPECT_EQ(reader->LineSize, c.LineA.size());
    EXPECT_EQ(reader->PlaneBytes, c.LineA.size());
    auto lines = ReadLines(*reader, reader->LineSize, 2);
    EXPECT_EQ(lines[0], c.FileOrder ? c.LineA : c.LineB);
    EXPECT_EQ(lines[1], c.FileOrder ? c.LineB : c.LineA);
  }
}

TEST(TgaReader, HeaderFieldsAndSizes) {
  // Three pixels of 3 bytes make a 9-byte line, and five lines make the 45 bytes of data. The Y
  // origin of 4 is just below the height, so it counts as a margin.
  auto reader = OpenTga(Join({TgaHeader(2, 3, 5, 24, 0x20, 4), Bytes(45, 0)}), false);
  EXPECT_EQ(reader->TopMargin, 4);
  // MaxX and MaxY are the last valid coordinates, one less than width and height.
  EXPECT_EQ(reader->MaxX, 2);
  EXPECT_EQ(reader->MaxY, 4);
  EXPECT_EQ(reader->LineBytes, 9);
  EXPECT_EQ(reader->FileLineSize, 9);
  EXPECT_EQ(reader->DataStart, 18);
  EXPECT_FALSE(reader->Reverse);
  auto bottomUp = OpenTga(Join({TgaHeader(2, 3, 5, 24, 0x00), Bytes(45, 0)}), false);
  EXPECT_TRUE(bottomUp->Reverse);
  // For a reversed file DataStart is the end of the pixel data, 63 here, and not its beginning:
  // lines are found by stepping back from it.
  EXPECT_EQ(bottomUp->DataStart, 18 + 45);
}

// A Y origin below the height leaves that many lines blank; one at the
// height or past it (GIMP writes the height in every top-first file) is no
// margin.
TEST(TgaReader, YOriginAtOrPastTheHeightIsNoMargin) {
  struct Case {
    uint16_t YOrigin, Height, TopMargin;
  };
  // 5 of 5 is the first origin that gives no margin, 65535 is the largest the field can hold, and
  // with a height of 0 no origin is below the height.
  const std::vector<Case> cases = {{0, 5, 0},     {1, 5, 1},     {4, 5, 4}, {5, 5, 0},
                                   {6, 5, 0},     {65535, 5, 0}, {0, 0, 0}, {3, 0, 0}};
  for (const auto& c : cases) {
    // The same zeros serve both types: as run-length data, each 0x00 followed by three zeros is a
    // raw packet of one black pixel.
    for (uint8_t type : {2, 10}) {
      SCOPED_TRACE(std::to_string(c.YOrigin) + " of " + std::to_string(c.Height) + " type " + std::to_string(type));
      auto reader = OpenTga(Join({TgaHeader(type, 3, c.Height, 24, 0x20, c.YOrigin), Bytes(45, 0)}), false);
      ASSERT_EQ(reader->Status, StatusOk);
      EXPECT_EQ(reader->TopMargin, c.TopMargin);
      // The subtraction is done in int, so a height of 0 gives -1; the cast turns that into the
      // 65535 the 16-bit field wraps to.
      EXPECT_EQ(reader->MaxY, static_cast<uint16_t>(c.Height - 1));
    }
  }
}

TEST(TgaReader, WidthZeroTakesTheFallbackSizeThroughSetSize) {
  auto reader = OpenTga(Join({TgaHeader(2, 0, 0, 16, 0x20), Bytes(8, 0)}), false);
  ASSERT_EQ(reader->Status, StatusOk);
  // Width 0 minus one wraps to 65535, which marks a picture whose size the header does not state.
  EXPECT_EQ(reader->MaxX, 65535);
  // SetSize takes the last coordinates and not the counts: 319 means 320 pixels, and at 2 bytes
  // each the line sizes become 640.
  reader->SetSize(319, 199);
  EXPECT_EQ(reader->LineBytes, 640);
  EXPECT_EQ(reader->LineSize, 640);
  EXPECT_EQ(reader->FileLineSize, 640);
}

TEST(TgaReader, HeaderCutShortReadsAsSizeLessTrueColour) {
  // Only the first five bytes exist, with type 2 among them. The missing width acts as zero, so
  // MaxX is 65535, and the missing depth ends up as 24 bits.
  auto reader = OpenTga(Bytes{0, 0, 2, 0, 0}, false);
  EXPECT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->MaxX, 65535);
  EXPECT_EQ(reader->BitsPerPixel, 24);
}

TEST(TgaReader, GreyWithTwoBytesPerPixelDeliversTheFirstByte) {
  // Pixels are (grey, second byte); the second byte is dropped.
  const Bytes fileA = {10, 99, 20, 98}, fileB = {30, 97, 40, 96};
  struct Case {
    uint8_t Descriptor;
    bool Flip;
    Bytes First, Second;
  };
  const std::vector<Case> cases = {
      {0x00, false, {30, 40}, {10, 20}},
      {0x00, true, {10, 20}, {30, 40}},
      {0x20, false, {10, 20}, {30, 40}},
      {0x20, true, {30, 40}, {10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Descriptor) + " flip " + std::to_string(c.Flip));
    auto reader = OpenTga(Join({TgaHeader(3, 2, 2, 16, c.Descriptor), fileA, fileB}), c.Flip);
    EXPECT_TRUE(reader->Grey);
    EXPECT_EQ(reader->BitsPerPixel, 8);
    // One byte of the file is skipped after each byte delivered, so a 2-byte line uses 4 bytes of
    // the file. LineSize counts what is delivered and FileLineSize what is stored.
    EXPECT_EQ(reader->ExtraBytesPerByte, 1);
    EXPECT_EQ(reader->LineSize, 2);
    EXPECT_EQ(reader->FileLineSize, 4);
    // The second pass shows that Restart goes back to the first delivered line after all lines
    // have been read, also when the lines are read backwards.
    for (int pass = 0; pass < 2; ++pass) {
      reader->Restart();
      auto lines = ReadLines(*reader, 2, 2);
      EXPECT_EQ(lines[0], c.First);
      EXPECT_EQ(lines[1], c.Second);
    }
  }
}

// A colour map of the header's length, first entry and entry size; entries
// it does not list are black. The pixels follow it, and the lines are found
// from the map's end even with trailing data after the last line.
TEST(TgaReader, ColourMapFromTheHeaderFields) {
  struct Case {
    std::string Name;
    uint16_t First, Length;
    uint8_t EntryBits;
    Bytes Id;
    Bytes Entries;                               // as stored
    std::vector<std::pair<int, Bytes>> Palette;  // entry: 6-bit red, green, blue
  };
  // A full map of 256 entries, 3 bytes each, stored as blue, green, red. The palette keeps 6 bits,
  // so a stored byte is divided by 4: 200, 80, 40 become 50, 20, 10, and 255 becomes 63.
  Bytes full(768, 0);
  full[0] = 40, full[1] = 80, full[2] = 200;  // entry 0: blue, green, red
  full[765] = 4, full[766] = 8, full[767] = 255;
  // 16-bit entries are stored low byte first with red in the top level. 0x00, 0x7C is 0x7C00, red
  // 31, so 62 in the palette. 0xFF, 0x83 is 0x83FF: its top bit is ignored, and green and blue are
  // 31, giving 0, 62, 62.
  const std::vector<Case> cases = {
      {"256 x 24 bits from 0, as always", 0, 256, 24, {}, full, {{0, {50, 20, 10}}, {255, {63, 2, 1}}, {1, {0, 0, 0}}}},
      {"3 x 24 bits from 250 after an ID", 250, 3, 24, {'a', 'b'}, {1, 2, 3, 4, 5, 6, 7, 8, 255},
       {{250, {0, 0, 0}}, {251, {1, 1, 1}}, {252, {63, 2, 1}}, {249, {0, 0, 0}}, {253, {0, 0, 0}}}},
      // 5-bit levels v are 8v: 2v in the 6-bit palette.
      {"2 x 15 bits", 1, 2, 15, {}, {0x00, 0x7C, 0xFF, 0x83},
       {{1, {62, 0, 0}}, {2, {0, 62, 62}}, {0, {0, 0, 0}}}},
      {"2 x 16 bits", 0, 2, 16, {}, {0xE0, 0x03, 0x21, 0x84}, {{0, {0, 62, 0}}, {1, {2, 2, 2}}}},
      {"1 x 32 bits, alpha dropped", 7, 1, 32, {9, 9, 9}, {8, 12, 16, 0x55}, {{7, {4, 3, 2}}}},
  };
  // Descriptor 0x00 stores the bottom line first, so without flip the top line, second in the
  // file, is delivered first.
  const Bytes bottom = {0, 1, 2}, top = {255, 7, 253};
  // A 26-byte trailer as TGA 2.0 files have it. A reader that measured back from the end of the
  // file to find the last line would land in it.
  const Bytes footer = {0, 0, 0, 0, 0, 0, 0, 0, 'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N',
                        '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (uint8_t type : {1, 9}) {
      Bytes header = TgaHeader(type, 3, 2, 8, 0x00);
      // The ID length is one byte, and the bytes of the ID come between the header and the map, so
      // it shifts both the map and the pixels.
      header[0] = static_cast<uint8_t>(c.Id.size());
      header[1] = 1;
      header[3] = static_cast<uint8_t>(c.First), header[4] = static_cast<uint8_t>(c.First >> 8);
      header[5] = static_cast<uint8_t>(c.Length), header[6] = static_cast<uint8_t>(c.Length >> 8);
      header[7] = c.EntryBits;
      // In the run-length form each line is one raw packet: 0x02 announces three literal pixels.
      Bytes pixels = type == 1 ? Join({bottom, top}) : Bytes{0x02, 0, 1, 2, 0x02, 255, 7, 253};
      const Bytes file = Join({header, c.Id, c.Entries, pixels, footer});
      for (bool flip : {false, true}) {
        auto reader = OpenTga(file, flip);
        ASSERT_EQ(reader->Status, StatusOk);
        EXPECT_FALSE(reader->Grey);
        EXPECT_EQ(reader->BitsPerPixel, 8);
        Palette palette;
        // The fill value is not black, so an entry the map does not list passes only if
        // ReadPalette writes zeros there.
        palette.fill(0x77);
        reader->ReadPalette(palette);
        EXPECT_EQ(reader->Status, StatusOk);
        // Each key is an entry number and the palette holds three bytes per entry, so entry 250
        // starts at byte 750. The extra parentheses keep the commas in the braces from splitting
        // the macro's arguments.
        for (const auto& [entry, rgb] : c.Palette)
          EXPECT_EQ((Bytes{palette[3 * entry], palette[3 * entry + 1], palette[3 * entry + 2]}), rgb) << entry;
        // There is no Restart after ReadPalette: reading the map must leave the reader ready to
        // deliver the first line.
        EXPECT_EQ(ReadLines(*reader, 3, 2), flip ? (std::vector<Bytes>{bottom, top}) : (std::vector<Bytes>{top, bottom}));
      }
    }
  }
}

// A map that reaches past entry 255, has an entry size without a layout, or is absent from a
// colour-mapped file is refused at opening, before any palette is asked for.
TEST(TgaReader, ColourMapsThatCannotBeRead) {
  struct Case {
    std::string Name;
    uint8_t Type, MapType;
    uint16_t First, Length;
    uint8_t EntryBits;
  };
  // First plus length may be at most 256: 1 + 256 is one too many. 65535 + 2 is 65537, which would
  // wrap to 1 in 16 bits and look valid, so the sum has to be made in a wider type.
  const std::vector<Case> cases = {
      {"past entry 255", 1, 1, 1, 256, 24}, {"far past entry 255", 9, 1, 65535, 2, 24},
      {"8-bit entries", 1, 1, 0, 16, 8},    {"no map", 1, 0, 0, 256, 24},
      {"no map, run-length", 9, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes header = TgaHeader(c.Type, 2, 2, 8, 0x20);
    header[1] = c.MapType;
    header[3] = static_cast<uint8_t>(c.First), header[4] = static_cast<uint8_t>(c.First >> 8);
    header[5] = static_cast<uint8_t>(c.Length), header[6] = static_cast<uint8_t>(c.Length >> 8);
    header[7] = c.EntryBits;
    // 1000 bytes are room for a full 768-byte map and the four pixels, so it is the map fields,
    // and not a lack of data, that cause the refusal.
    EXPECT_EQ(OpenTga(Join({header, Bytes(1000, 0)}), false)->Status, StatusBadFormat);
  }
}

// True-colour and grey pictures step over an ID field and a colour map, and
// stop at their last line whatever follows it.
TEST(TgaReader, PixelsFollowTheIdFieldAndAnyMap) {
  const Bytes lineA = {1, 2, 3, 4, 5, 6}, lineB = {7, 8, 9, 10, 11, 12};
  // 255 is the largest ID the one-byte length can state; 0 and 3 map entries cover a true-colour
  // file without and with a map it does not use.
  for (uint8_t idLength : {0, 1, 255})
    for (uint16_t mapLength : {0, 3})
      for (uint8_t descriptor : {0x00, 0x20})
        for (bool flip : {false, true}) {
          SCOPED_TRACE(std::to_string(idLength) + " " + std::to_string(mapLength) + " " +
                       std::to_string(descriptor) + " " + std::to_string(flip));
          Bytes header = TgaHeader(2, 2, 2, 24, descriptor);
          header[0] = idLength;
          header[1] = mapLength ? 1 : 0;
          header[5] = static_cast<uint8_t>(mapLength);
          // Map entries are 2 bytes wide, so three of them take 6 bytes between the ID and the
          // pixels. Without a map the length is zero and this size adds nothing.
          header[7] = 16;
          // ID, map and trailing bytes have fill values that occur in neither line, so an offset
          // wrong by even one byte shows in the comparison.
          auto reader = OpenTga(
              Join({header, Bytes(idLength, 0xAA), Bytes(2 * mapLength, 0xBB), lineA, lineB, Bytes(40, 0xCC)}), flip);
          ASSERT_EQ(reader->Status, StatusOk);
          bool fileOrder = (descriptor == 0x20) != flip;
          EXPECT_EQ(ReadLines(*reader, 6, 2), fileOrder ? (std::vector<Bytes>{lineA, lineB})
                                                        : (std::vector<Bytes>{lineB, lineA}));
        }
}

// One run-length picture. Its height is the number of Lines, and Lines holds the bytes as
// delivered, so the alpha or second grey byte found in Packets is missing there.
struct TgaRunCase {
  std::string Name;
  uint8_t Type;
  uint8_t Depth;
  uint16_t Width;
  Bytes Packets;
  std::vector<Bytes> Lines;  // in file order
  uint8_t BitsPerPixel;
};

// Packets run on across line ends, and the lines come in the order of the
// descriptor and the flip option, as uncompressed ones do.
TEST(TgaReader, RunLengthPacketsCarryOverLineEnds) {
  // The top bit of a packet's first byte marks a run, and the low seven bits are the pixel count
  // less one. 0x83, 1, 2, 3 is four pixels: three fill the first line and one opens the second,
  // then 0x00 adds one literal pixel and 0x80 a run of one.
  const std::vector<TgaRunCase> cases = {
      {"run across the line end", 10, 24, 3,
       {0x83, 1, 2, 3, 0x00, 4, 5, 6, 0x80, 7, 8, 9},
       {{1, 2, 3, 1, 2, 3, 1, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
       24},
      {"raw packet across the line end", 10, 24, 2,
       {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 10, 11, 12},
       {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}},
       24},
      {"one run over three lines", 10, 16, 2, {0x85, 0x34, 0x12},
       {{0x34, 0x12, 0x34, 0x12}, {0x34, 0x12, 0x34, 0x12}, {0x34, 0x12, 0x34, 0x12}}, 16},
      {"32-bit drops alpha", 10, 32, 2,
       {0x81, 1, 2, 3, 0xAA, 0x01, 4, 5, 6, 0xBB, 7, 8, 9, 0xCC},
       {{1, 2, 3, 1, 2, 3}, {4, 5, 6, 7, 8, 9}},
       24},
      {"colour-mapped", 9, 8, 3, {0x84, 7, 0x00, 1}, {{7, 7, 7}, {7, 7, 1}}, 8},
      {"grey", 11, 8, 3, {0x00, 5, 0x81, 6, 0x82, 9}, {{5, 6, 6}, {9, 9, 9}}, 8},
      {"grey with second byte", 11, 16, 3, {0x01, 5, 1, 6, 2, 0x83, 7, 3}, {{5, 6, 7}, {7, 7, 7}}, 8},
  };
  for (const auto& c : cases) {
    for (uint8_t descriptor : {0x00, 0x20}) {
      Bytes file = TgaHeader(c.Type, c.Width, static_cast<uint16_t>(c.Lines.size()), c.Depth, descriptor);
      if (c.Type == 9) {
        // Byte 6 is the high byte of the map length, so 1 there means 256 entries.
        file[1] = 1, file[6] = 1, file[7] = 24;  // 256 entries of 24 bits
        // 18 header bytes and 768 map bytes make 786. The resize must come before the packets are
        // appended, because they start right after the map.
        file.resize(786, 0);
      }
      file.insert(file.end(), c.Packets.begin(), c.Packets.end());
      for (bool flip : {false, true}) {
        SCOPED_TRACE(c.Name + " descriptor " + std::to_string(descriptor) + " flip " + std::to_string(flip));
        auto reader = OpenTga(file, flip);
        ASSERT_EQ(reader->Status, StatusOk);
        EXPECT_TRUE(reader->RunLength);
        EXPECT_EQ(reader->BitsPerPixel, c.BitsPerPixel);
        // Run-length 32-bit pixels are delivered as 24 bits, and DropAlpha marks these files.
        EXPECT_EQ(reader->DropAlpha, c.Depth == 32);
        std::vector<Bytes> expected = c.Lines;
        // Reversed when bit 5 and flip agree: bottom-first without flip, or top-first with flip.
        if ((descriptor == 0x20) == flip) std::reverse(expected.begin(), expected.end());
        for (int pass = 0; pass < 2; ++pass) {
          reader->Restart();
          EXPECT_EQ(ReadLines(*reader, reader->LineSize, static_cast<int>(c.Lines.size())), expected);
        }
        // Requests of one byte, across pixels and lines.
        reader->Restart();
        Bytes bytes;
        for (uint32_t i = 0; i < reader->LineSize * c.Lines.size(); ++i) {
          // A read that leaves the byte untouched shows up as 0xEE, a value used in none of the
          // expected lines.
          uint8_t b = 0xEE;
          reader->ReadData(&b, 1);
          bytes.push_back(b);
        }
        Bytes joined;
        // Single-byte requests have no line boundaries of their own, so the expected lines are
        // joined in delivery order for the comparison.
        for (const auto& line : expected) joined.insert(joined.end(), line.begin(), line.end());
        EXPECT_EQ(bytes, joined);
      }
    }
  }
}

// Pictures written by Pillow, ImageMagick and netpbm: every layout they
// write is read to the pixels (or indices and palette) Pillow decodes, and
// ImageMagick decodes the same colours.
TEST(TgaReader, FilesFromOtherTools) {
  REQUIRE_TOOLS("pillow", "convert", "ppmtotga", "tgatoppm", "ppmtoppm", "pnmdepth");
  using namespace reference_decode;
  testing_support::TempDir dir;
  // Two lines out of three repeat a colour over groups of three pixels and the others change
  // faster, so the run-length files have both long and short stretches to encode. Six colours fit
  // a small palette without loss.
  RunPython(dir,
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1] + '/'\n"
            "w, h = 13, 7\n"
            "colours = [(255, 0, 0), (0, 128, 255), (10, 20, 30), (250, 240, 5), (0, 0, 0), (99, 199, 49)]\n"
            "im = Image.new('RGB', (w, h))\n"
            "im.putdata([colours[(x // 3 + y) % 6] if y % 3 else colours[(x * x + y) % 6] for y in range(h) for x in range(w)])\n"
            "im.save(d + 'in.ppm')\n"
            "im.save(d + 'pil.tga')\n"
            "im.save(d + 'pil_rle.tga', compression='tga_rle')\n"
            "im.save(d + 'pil_id_top.tga', id_section=b'made by Pillow', orientation=1)\n"
            "im.convert('L').save(d + 'pil_grey_rle.tga', compression='tga_rle')\n"
            "im.convert('P', palette=Image.ADAPTIVE, colors=6).save(d + 'pil_map.tga')\n"
            "im.convert('P', palette=Image.ADAPTIVE, colors=6).save(d + 'pil_map_rle.tga', compression='tga_rle')\n"
            "a = im.copy(); a.putalpha(77); a.save(d + 'pil_alpha_rle.tga', compression='tga_rle')\n"
            "a.save(d + 'pil_alpha.tga')\n");
  // The shell tools convert the same in.ppm that the Python step wrote, so this must run after it.
  RunShell(dir,
           "convert in.ppm im.tga && convert in.ppm -compress RLE im_rle.tga && "
           "convert in.ppm -type Palette im_map.tga && convert in.ppm -type Palette -compress RLE im_map_rle.tga && "
           "ppmtotga -rgb < in.ppm > nb_rle.tga && ppmtotga -rgb -norle < in.ppm > nb.tga && "
           "ppmtotga -cmap -name netpbm < in.ppm > nb_map.tga && ppmtotga -cmap16 < in.ppm > nb_map16.tga && "
           "ppmtotga -mono < in.ppm > nb_grey.tga");
  const std::vector<std::string> names = {
      "pil.tga",    "pil_rle.tga",    "pil_id_top.tga", "pil_grey_rle.tga", "pil_map.tga",  "pil_map_rle.tga",
      "pil_alpha_rle.tga", "pil_alpha.tga", "im.tga", "im_rle.tga",   "im_map.tga",   "im_map_rle.tga",
      "nb_rle.tga", "nb.tga",         "nb_map.tga",     "nb_map16.tga",     "nb_grey.tga"};
  std::vector<std::filesystem::path> paths;
  for (const auto& name : names) paths.push_back(dir / name);
  const std::vector<Decoded> pillow = DecodeWithPillow(paths);
  // The reference is three bytes for each of the 13 x 7 pixels, 273 bytes, also for grey,
  // colour-mapped and alpha files.
  const std::vector<Bytes> magick = DecodeWithImageMagick(paths, std::vector<size_t>(paths.size(), 13 * 7 * 3));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // 15-bit map entries: 5-bit levels, which each tool widens its own way.
    const uint8_t mask = names[i] == "nb_map16.tga" ? 0xF8 : 0xFF;
    // 0xF8 keeps the five bits that widened 5-bit levels share: 31 may become 248 or 255, and both
    // are 248 after masking.
    const Bytes reference = Masked(magick[i], mask);
    ASSERT_EQ(reference.size(), 13u * 7 * 3);
    EXPECT_EQ(Masked(DecodeWithNetpbm("tgatoppm", paths[i]), mask), reference);
    const Decoded& fromPillow = pillow[i];
    if (fromPillow.Width != 0) {  // Pillow reads no 15-bit colour map
      // Pillow gives indices for colour-mapped files, so they go through its own 8-bit palette
      // before they can be compared with colours.
      EXPECT_EQ(Masked(fromPillow.Indexed ? ThroughPalette8(fromPillow) : fromPillow.Pixels, mask), reference);
    }

    auto reader = OpenTga(testing_support::ReadFileBytes(paths[i]), false);
    ASSERT_EQ(reader->Status, StatusOk);
    ASSERT_EQ(reader->MaxX, 12);
    ASSERT_EQ(reader->MaxY, 6);
    bool indexed = false;
    Palette palette{};
    // Only colour-mapped files have a palette to read; grey ones also have 8 bits per pixel and
    // must be left out.
    if (!reader->Grey && reader->BitsPerPixel == 8) reader->ReadPalette(palette);
    const Bytes delivered = Deliver(*reader, indexed);
    if (indexed) {
      // The palette holds 6 bits a channel, so the low two bits of the reference are cleared as
      // well. For the 16-bit map both masks together leave 0xF8.
      EXPECT_EQ(ThroughPalette(delivered, palette), Masked(reference, 0xFC & mask));
      if (fromPillow.Width != 0) {
        EXPECT_TRUE(fromPillow.Indexed);
        // The raw indices must match too: two palette entries of the same colour would hide a
        // wrong index in the comparison of colours.
        EXPECT_EQ(delivered, fromPillow.Pixels);
      }
    } else {
      EXPECT_EQ(delivered, reference);
    }
  }
}

TEST(TgaReader, DepthsWithoutAPixelLayout) {
  struct Case {
    uint8_t Type, Depth, Status, BitsPerPixel;
  };
  const std::vector<Case> cases = {
      {2, 15, StatusOk, 16},  // 15-bit words are the 16-bit layout
      {2, 12, StatusBadFormat, 0},
      {2, 1, StatusBadFormat, 0},
      {2, 48, StatusBadFormat, 0},
      {1, 16, StatusBadFormat, 0},  // 16-bit indices
      {9, 4, StatusBadFormat, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + "/" + std::to_string(c.Depth));
    // For type 2, sixteen bytes cover most or all of the four pixels even at 48 bits, which need
    // 24, so the depth is what decides the status.
    auto reader = OpenTga(Join({TgaHeader(c.Type, 2, 2, c.Depth, 0x20), Bytes(16, 0)}), false);
    EXPECT_EQ(reader->Status, c.Status);
    // The 0 given for refused depths is a filler and is not compared.
    if (c.Status == StatusOk) {
      EXPECT_EQ(reader->BitsPerPixel, c.BitsPerPixel);
    }
  }
}

// A header with a colour map (and an image ID field) of this layout.
Bytes WithMap(Bytes header, uint8_t idLength, uint16_t first, uint16_t length, uint8_t bits) {
  // The header is a copy, so the caller's one is unchanged. Only the fields are set here: the ID
  // and map bytes must be appended by the caller, unless the test wants them missing.
  header[0] = idLength;
  header[1] = 1;
  header[3] = static_cast<uint8_t>(first), header[4] = static_cast<uint8_t>(first >> 8);
  header[5] = static_cast<uint8_t>(length), header[6] = static_cast<uint8_t>(length >> 8);
  header[7] = bits;
  return header;
}

TEST(TgaReader, TruncatedDataReadsZerosWithoutOverrun) {
  struct Case {
    std::string Name;
    Bytes File;
  };
  // A full 4 x 3 picture at 24 bits is 36 bytes, and the first case has 5. The run-length cases
  // break off inside a run's pixel or a raw packet; the last two go the other way, with packets of
  // 128 pixels for pictures of one or two.
  const std::vector<Case> cases = {
      {"raw", Join({TgaHeader(2, 4, 3, 24, 0x20), Bytes{9, 9, 9, 9, 9}})},
      {"raw reversed", Join({TgaHeader(2, 4, 3, 24, 0x00), Bytes{9, 9, 9, 9, 9}})},
      {"run-length", Join({TgaHeader(10, 4, 3, 24, 0x20), Bytes{0xFF, 9, 9}})},
      {"run-length reversed", Join({TgaHeader(10, 4, 3, 24, 0x00), Bytes{0x83, 9, 9, 9, 0x7F, 1, 2, 3, 4}})},
      {"run-length 32", Join({TgaHeader(10, 4, 3, 32, 0x20), Bytes{0x7F, 9, 9, 9, 9, 9}})},
      {"grey pairs", Join({TgaHeader(3, 4, 3, 16, 0x20), Bytes{9, 9, 9}})},
      {"grey pairs run-length", Join({TgaHeader(11, 4, 3, 16, 0x00), Bytes{0x85, 9, 9, 0x7F, 1}})},
      // Runs and raw packets far past the picture's last pixel.
      {"runs past the picture", Join({TgaHeader(10, 1, 1, 24, 0x00), Bytes{0xFF, 1, 2, 3, 0x7F}, Bytes(400, 5)})},
      {"raw past the picture", Join({WithMap(TgaHeader(9, 2, 1, 8, 0x00), 0, 0, 1, 24), Bytes{0x7F}, Bytes(200, 5)})},
  };
  for (const auto& c : cases) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(c.Name + (flip ? ", flip" : ""));
      auto reader = OpenTga(c.File, flip);
      ASSERT_EQ(reader->Status, StatusOk);
      Palette palette{};
      if (!reader->Grey && reader->BitsPerPixel == 8) reader->ReadPalette(palette);
      for (int pass = 0; pass < 2; ++pass) {
        reader->Restart();
        // MaxY + 1 is the height, so with the inclusive bound this asks for one line more than the
        // picture has.
        for (int line = 0; line <= reader->MaxY + 1; ++line) {
          // Sixteen guard bytes lie on either side of the line; any write before or after the
          // request changes one of them from 0xEE.
          Bytes buffer(16 + reader->LineSize + 16, 0xEE);
          reader->ReadData(buffer.data() + 16, reader->LineSize);
          for (size_t i = 0; i < 16; ++i) {
            ASSERT_EQ(buffer[i], 0xEE) << "line " << line;
            ASSERT_EQ(buffer[16 + reader->LineSize + i], 0xEE) << "line " << line;
          }
        }
      }
      // Forward reads run dry: the last line is all zeros.
      if (c.Name == "raw" || c.Name == "run-length") {
        reader->Restart();
        auto lines = ReadLines(*reader, reader->LineSize, 3);
        // With flip the last line of the file is delivered first, so the all-zero line is at index
        // 0 instead of 2.
        EXPECT_EQ(lines[flip ? 0 : 2], Bytes(reader->LineSize, 0));
      }
    }
  }
}

// A run-length file cut short delivers every line it holds, in either order.
TEST(TgaReader, RunLengthCutShortKeepsTheLinesItHolds) {
  // 0x81 repeats one pixel to fill the first line, 0x01 brings the two literal pixels of the
  // second, and the final 0x81 has one of its three pixel bytes.
  const Bytes file = Join({TgaHeader(10, 2, 4, 24, 0x00), Bytes{0x81, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9, 0x81, 10}});
  // The last run's pixel is cut short: a short read gives zeros.
  const std::vector<Bytes> fileOrder = {{1, 2, 3, 1, 2, 3}, {4, 5, 6, 7, 8, 9}, Bytes(6, 0), Bytes(6, 0)};
  for (bool flip : {false, true}) {
    auto reader = OpenTga(file, flip);
    std::vector<Bytes> expected = fileOrder;
    // The file is bottom-first, so without flip the two missing lines come first and the complete
    // ones must still follow in their places.
    if (!flip) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(ReadLines(*reader, 6, 4), expected);
  }
}

TEST(TgaReader, LongPacketsNeverWritePastTheRequest) {
  // Runs of 128 pixels against requests of 1..5 bytes.
  Bytes file = TgaHeader(10, 1000, 1, 32, 0x20);
  // 0xFF repeats the pixel 1, 2, 3, 4 for 128 pixels, and 0x7F opens a raw packet of 128, which
  // takes the next 0xFF and what follows as pixel data.
  for (int i = 0; i < 20; ++i) file.insert(file.end(), {0xFF, 1, 2, 3, 4, 0x7F});
  auto reader = OpenTga(file, false);
  // The requests add up to 1 + 2 + 3 + 4 + 5 = 15 bytes, five pixels of three bytes once alpha is
  // dropped. Some begin or end inside a pixel, and all stay within the first run.
  for (uint32_t count = 1; count <= 5; ++count) {
    Bytes buffer(count + 8, 0xEE);
    reader->ReadData(buffer.data(), count);
    for (size_t i = count; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
  }
}

TEST(TgaReader, SplitReadsOfOneLine) {
  const Bytes top = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const Bytes bottom(20, 0x55);
  // The top line is stored second but delivered first, since the file is bottom-first and flip is
  // off.
  auto reader = OpenTga(Join({TgaHeader(2, 5, 2, 32, 0x00), bottom, top}), false);
  Bytes first(12), rest(8);
  // The two reads of 12 and 8 bytes make up one 20-byte line. The reader has to keep its place
  // inside the line and step back to the bottom line only once all 20 are taken.
  reader->ReadData(first.data(), 12);
  reader->ReadData(rest.data(), 8);
  EXPECT_EQ(first, Bytes(top.begin(), top.begin() + 12));
  EXPECT_EQ(rest, Bytes(top.begin() + 12, top.end()));
  EXPECT_EQ(ReadLines(*reader, 20, 1)[0], bottom);
}

struct WriterCase {
  std::string Name;
  // Bits per pixel of the lines handed in: 8, 16, 24 or 32. With 8, Gray chooses between a grey
  // file and a colour-mapped one.
  uint8_t Kind;
  bool Gray;
  Bytes Header;
  Bytes Line;    // one line of the kind for a 2-pixel picture
  // Empty means the line is stored unchanged.
  Bytes Stored;  // that line in the file, when it differs
};

TEST(TgaWriter, HeadersAndLinesOfEachKind) {
  // In the 256-colour header the bytes 0, 1, 24 from offset 5 state 256 map entries of 24 bits.
  // The 2, 0, 3, 0 are width and height, low byte first, and the closing 0x20 marks the top line
  // as stored first.
  const std::vector<WriterCase> cases = {
      {"256 colours", 8, false, {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 2, 0, 3, 0, 8, 0x20}, {5, 6}, {}},
      {"grey", 8, true, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 8, 0x20}, {100, 200}, {}},
      {"16-bit", 16, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 16, 0x20}, {0x1F, 0x7C, 0xE0, 0x03}, {}},
      {"24-bit", 24, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 24, 0x20}, {1, 2, 3, 4, 5, 6}, {}},
      {"32-bit", 32, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 32, 0x20}, {1, 2, 3, 0, 4, 5, 6, 9},
       // Opaque: the fourth byte is alpha to every reader.
       {1, 2, 3, 255, 4, 5, 6, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file;
    {
      // The writer lives only in this inner block, so whatever it still does when destroyed has
      // reached the vector before the comparison.
      auto writer = MakeTgaWriter(std::make_unique<CapturedStream>(&file), 2, 3, c.Kind, c.Gray);
      ASSERT_TRUE(writer);
      Bytes line = c.Line;
      // The filler after the real pixels would turn up in the file if the writer took more than
      // one line's worth.
      line.resize(64, 0xEE);  // only the line length is taken
      for (int i = 0; i < 3; ++i) writer->WriteLine(line.data());
    }
    Bytes expected = c.Header;
    // The 768 map bytes are in the file as zeros although WritePalette is not called, so the
    // pixels start at 786 in any case.
    if (c.Kind == 8 && !c.Gray) expected.resize(786, 0);
    const Bytes& stored = c.Stored.empty() ? c.Line : c.Stored;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), stored.begin(), stored.end());
    EXPECT_EQ(file, expected);
  }
}

TEST(TgaWriter, PaletteGoesTo18AsBlueGreenRedTimesFour) {
  Palette palette{};
  // The three channels run differently, so a swapped order is noticed, and the values stay in the
  // palette's range of 0 to 63.
  for (int i = 0; i < 256; ++i) {
    palette[3 * i] = static_cast<uint8_t>(i % 64);             // red
    palette[3 * i + 1] = static_cast<uint8_t>((i / 4) % 64);   // green
    palette[3 * i + 2] = static_cast<uint8_t>(63 - i % 64);    // blue
  }
  // Kept to show that WritePalette does its scaling without changing the caller's palette.
  const Palette original = palette;
  Bytes file;
  {
    auto writer = MakeTgaWriter(std::make_unique<CapturedStream>(&file), 1, 2, 8, false);
    uint8_t first = 7, second = 9;
    writer->WriteLine(&first);
    writer->WritePalette(palette);  // between lines: the position is kept
    writer->WriteLine(&second);
  }
  EXPECT_EQ(palette, original);
  // 18 header bytes, 768 map bytes and two lines of one pixel. Any other size would mean that the
  // palette moved the position at which the second line was written.
  ASSERT_EQ(file.size(), 788u);
  for (int i = 0; i < 256; ++i) {
    // Entry 1 has red 1, green 0, blue 62, so its three bytes in the file are 248, 0, 4.
    ASSERT_EQ(file[18 + 3 * i], palette[3 * i + 2] * 4) << i;
    ASSERT_EQ(file[18 + 3 * i + 1], palette[3 * i + 1] * 4) << i;
    ASSERT_EQ(file[18 + 3 * i + 2], palette[3 * i] * 4) << i;
  }
  EXPECT_EQ(file[786], 7);
  EXPECT_EQ(file[787], 9);

  // Read back: the same palette and indices.
  auto reader = OpenTga(file, false);
  Palette back{};
  reader->ReadPalette(back);
  // The round trip is exact: the writer multiplies by 4 and the reader divides by 4 again, so no
  // bits are lost.
  EXPECT_EQ(back, palette);
  EXPECT_EQ(ReadLines(*reader, 1, 2), (std::vector<Bytes>{{7}, {9}}));
}

// A null stream and one whose status already shows an error both give an empty pointer, so callers
// have to test the result before writing lines.
TEST(TgaWriter, FailedStreamMakesNoWriter) {
  EXPECT_FALSE(MakeTgaWriter(nullptr, 2, 2, 24, false));
  auto failed = std::make_unique<MemoryStream>();
  failed->Status = StreamError;
  EXPECT_FALSE(MakeTgaWriter(std::move(failed), 2, 2, 24, false));
}

// ImageMagick decodes what the writer made, as red, green, blue bytes.
TEST(TgaWriter, ImageMagickReadsTheOutput) {
  REQUIRE_TOOLS("convert");
  testing_support::TempDir dir;
  struct Case {
    std::string Name;
    uint8_t Kind;
    bool Gray;
    // Colours are handed over as blue, green, red, so 10, 20, 30 here is 30, 20, 10 in Rgb.
    Bytes Line0, Line1;
    Bytes Rgb;  // both lines, top first; red, green, blue, alpha for 32 bits
  };
  // The 32-bit lines are given with a fourth byte of 0 and must come back with alpha 255. The
  // 16-bit words are 0x001F blue, 0x7C00 red, 0x03E0 green and 0x7FFF white.
  const std::vector<Case> cases = {
      {"24-bit", 24, false, {10, 20, 30, 40, 50, 60}, {70, 80, 90, 1, 2, 3},
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 3, 2, 1}},
      {"32-bit", 32, false, {10, 20, 30, 0, 40, 50, 60, 0}, {70, 80, 90, 0, 1, 2, 3, 0},
       {30, 20, 10, 255, 60, 50, 40, 255, 90, 80, 70, 255, 3, 2, 1, 255}},
      {"grey", 8, true, {0, 255}, {128, 7}, {0, 0, 0, 255, 255, 255, 128, 128, 128, 7, 7, 7}},
      // 5-bit levels 31 and 0 are 255 and 0 on any scale.
      {"16-bit", 16, false, {0x1F, 0x00, 0x00, 0x7C}, {0xE0, 0x03, 0xFF, 0x7F},
       {0, 0, 255, 255, 0, 0, 0, 255, 0, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file;
    {
      auto writer = MakeTgaWriter(std::make_unique<CapturedStream>(&file), 2, 2, c.Kind, c.Gray);
      writer->WriteLine(c.Line0.data());
      writer->WriteLine(c.Line1.data());
    }
    // Grey gets a letter of its own in the name, which keeps it apart from a colour-mapped file of
    // the same kind.
    auto path = dir / ("out" + std::to_string(c.Kind) + (c.Gray ? "g" : "") + ".tga");
    testing_support::WriteFileBytes(path, file);
    // Only the 32-bit case asks for alpha in the output; the others come back as three bytes per
    // pixel, grey included.
    auto result = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 " +
                                              (c.Kind == 32 ? "rgba:-" : "rgb:-"));
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(Bytes(result.Out.begin(), result.Out.end()), c.Rgb);
  }
}

TEST(TgaWriter, ImageMagickReadsTheColourMappedOutput) {
  REQUIRE_TOOLS("convert");
  testing_support::TempDir dir;
  Palette palette{};
  palette[0] = 63, palette[1] = 0, palette[2] = 0;     // 0: red
  palette[3] = 0, palette[4] = 0, palette[5] = 63;     // 1: blue
  palette[6] = 16, palette[7] = 32, palette[8] = 48;   // 2
  Bytes file;
  {
    auto writer = MakeTgaWriter(std::make_unique<CapturedStream>(&file), 3, 1, 8, false);
    const uint8_t line[3] = {2, 0, 1};
    writer->WriteLine(line);
    // The palette is written after the only line, so the writer has to go back to the map and fill
    // it in behind the pixels.
    writer->WritePalette(palette);
  }
  auto path = dir / "map.tga";
  testing_support::WriteFileBytes(path, file);
  auto result = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 rgb:-");
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // The indices 2, 0, 1 bring entry 2 first: 16, 32, 48 times 4 is 64, 128, 192. Red and blue
  // follow with 63 times 4, which is 252 and not 255.
  EXPECT_EQ(Bytes(result.Out.begin(), result.Out.end()), (Bytes{64, 128, 192, 252, 0, 0, 0, 0, 252}));
}

// A bottom-first run-length file read through the block buffer: lines come
// upright, and the blocks before each one are loaded once, not per line.
TEST(TgaReader, RunLengthBackwardsThroughTheBlockBuffer) {
  testing_support::TempDir dir;
  const uint16_t width = 300, height = 400;
  Bytes file = TgaHeader(10, width, height, 24, 0x00);
  // A fixed seed makes the same file in each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (uint32_t pixels = 0; pixels < uint32_t{width} * height;) {
    // Packets are 1 to 128 pixels long and pay no heed to the line width of 300, so many cross a
    // line end. The last is cut to the pixels still needed, and the total is exactly width times
    // height.
    uint32_t n = std::min<uint32_t>(1 + random() % 128, uint32_t{width} * height - pixels);
    if (random() % 2) {
      // The count is stored less one, with the top bit set for a run: 128 repeated pixels give
      // 0xFF.
      file.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      for (int i = 0; i < 3; ++i) file.push_back(static_cast<uint8_t>(random()));
    } else {
      file.push_back(static_cast<uint8_t>(n - 1));
      for (uint32_t i = 0; i < 3 * n; ++i) file.push_back(static_cast<uint8_t>(random()));
    }
    pixels += n;
  }
  testing_support::WriteFileBytes(dir / "big.tga", file);
  auto stream = std::make_unique<BufferedFileStream>(open((dir / "big.tga").c_str(), O_RDONLY));
  // Taken before the stream is moved into the reader. The pointer stays usable for as long as the
  // reader holds the stream.
  BufferedFileStream* raw = stream.get();
  TgaReader reader(std::move(stream), false);
  // Taken after the reader is built, so the calls made while opening the file are not counted
  // against the bound.
  const uint32_t before = raw->SystemCalls();
  auto lines = ReadLines(reader, reader.LineSize, height);
  // The limit grows with the number of blocks in the file and not with its 400 lines. Decoding
  // from the start again for each bottom-up line would exceed it.
  EXPECT_LT(raw->SystemCalls() - before, 3 * (file.size() / BufferedFileStream::BlockSize + 2));
  // The same bytes through a memory stream must give the same lines, which separates faults in the
  // block buffer from faults in the decoding.
  EXPECT_EQ(lines, ReadLines(*OpenTga(file, false), reader.LineSize, height));
  auto forward = OpenTga(file, true);
  auto forwardLines = ReadLines(*forward, forward->LineSize, height);
  // With flip a bottom-first file is read forwards, in file order; reversed, those lines must
  // equal the ones read backwards.
  std::reverse(forwardLines.begin(), forwardLines.end());
  EXPECT_EQ(lines, forwardLines);
}

// Lines longer than 65535 bytes (32 bits from 16384 pixels on) are written whole.
TEST(TgaWriter, WideLinesAreWrittenWhole) {
  for (uint8_t kind : {24, 32}) {
    SCOPED_TRACE(kind);
    // 30000 pixels are 90000 bytes at 24 bits and 120000 at 32, both too many for a 16-bit length.
    const uint16_t width = 30000;
    Bytes line(size_t{kind} / 8 * width, 7);
    Bytes file;
    {
      auto writer = MakeTgaWriter(std::make_unique<CapturedStream>(&file), width, 1, kind, false);
      writer->WriteLine(line.data());
    }
    ASSERT_EQ(file.size(), 18 + line.size());
    // The last byte in the file is the fourth byte of a pixel at 32 bits, which is written as
    // opaque alpha, and plain colour at 24 bits.
    EXPECT_EQ(file.back(), kind == 32 ? 255 : 7);
  }
}

// A file with under 1/64 of the smallest encoding of its stated pixels (raw,
// or run packets of 128 pixels in 1 + pixel bytes) is refused; one cut short
// by less reads, the missing pixels as zeros.
TEST(TgaReader, RefusesFilesFarTooShortForTheirPixels) {
  struct Case {
    std::string Name;
    Bytes Header;
    size_t DataBytes;
    uint8_t Status;
    // The default 0x80 is itself the first byte of a run of one pixel, so repeated it makes
    // packets of 4 bytes that give a single pixel each.
    uint8_t Fill = 0x80;
  };
  // 300 x 300 pixels may miss up to 8 times what the data gives: at least
  // 10000 pixels must be there, 30000 bytes raw, or 79 packets of 128
  // pixels in 4 bytes each (78 give 9984).
  const Bytes raw = TgaHeader(2, 300, 300, 24, 0x20);
  const Bytes runs = TgaHeader(10, 300, 300, 24, 0x20);
  // 316 bytes of 0xFF are 79 whole packets of 128 pixels, 10112 in all; with 315 only 78 are
  // whole. The 200 x 200 picture opens with one pixel of its 40000, so a small picture may miss
  // far more, but with no pixel data even 2 x 2 is refused.
  const std::vector<Case> cases = {
      {"raw, at the bound", raw, 30000, StatusOk},
      {"raw, below it", raw, 29999, StatusBadFormat},
      {"run-length, at the bound", runs, 316, StatusOk, 0xFF},
      {"run-length, below it", runs, 315, StatusBadFormat, 0xFF},
      // Room for 10112 pixels by size, but each packet holds one pixel: the
      // packets counted at open give 79.
      {"run-length, packets of single pixels", runs, 316, StatusBadFormat, 0x80},
      {"small, cut short after one pixel", TgaHeader(2, 200, 200, 24, 0x20), 3, StatusOk},
      {"no pixel data at all", TgaHeader(2, 2, 2, 24, 0x20), 0, StatusBadFormat},
      {"30 bytes stating 65535 x 65535", TgaHeader(2, 65535, 65535, 24, 0x20), 12, StatusBadFormat},
      {"30 bytes stating 65535 x 65535 in runs", TgaHeader(10, 65535, 65535, 8, 0x20), 12, StatusBadFormat},
      {"no width states no pixels", TgaHeader(2, 0, 0, 24, 0x20), 0, StatusOk},
      // Map and ID lengths that point past the end of the file leave no pixel data.
      {"map longer than the file", WithMap(TgaHeader(2, 4, 3, 24, 0x00), 0, 0, 65535, 32), 50, StatusBadFormat},
      {"ID and map past the file", WithMap(TgaHeader(10, 4, 3, 24, 0x00), 255, 9, 60000, 24), 50, StatusBadFormat},
      {"map cut short", WithMap(TgaHeader(1, 4, 3, 8, 0x00), 3, 0, 256, 32), 50, StatusBadFormat},
      {"map cut short, run-length", WithMap(TgaHeader(9, 4, 3, 8, 0x20), 0, 200, 56, 16), 9, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The refusal already shows in Status at opening; no line has been requested.
    EXPECT_EQ(OpenTga(Join({c.Header, Bytes(c.DataBytes, c.Fill)}), false)->Status, c.Status);
  }
  // At the bound the file holds 33 lines and a third; the rest reads as zeros.
  auto reader = OpenTga(Join({raw, Bytes(30000, 0x55)}), false);
  reader->Restart();
  // A line is 900 bytes and 30000 / 900 is 33 and a third: index 32 is the last full line, 33 is
  // part data and part zeros, and 34 is entirely missing.
  auto lines = ReadLines(*reader, 900, 35);
  EXPECT_EQ(lines[32], Bytes(900, 0x55));
  EXPECT_EQ(lines[34], Bytes(900, 0));
}

namespace {

// The line with its pixels of pixelBytes bytes in the opposite order.
Bytes MirroredPixels(const Bytes& line, uint32_t pixelBytes) {
  // Copies whole pixels from the end towards the front: 1, 2, 3, 4, 5, 6 with 3 bytes a pixel
  // becomes 4, 5, 6, 1, 2, 3. The line must be a multiple of pixelBytes, or the odd bytes at its
  // front are left out, and pixelBytes must not be zero, or the loop would not end.
  Bytes out;
  for (size_t at = line.size(); at >= pixelBytes; at -= pixelBytes)
    out.insert(out.end(), line.begin() + static_cast<long>(at - pixelBytes), line.begin() + static_cast<long>(at));
  return out;
}

}  // namespace

// Descriptor bit 4 stores each line right to left: every layout, raw and
// run-length, is delivered with its lines mirrored pixel by pixel, in the
// line order of bit 5 and the flip option, in any split of requests.
TEST(TgaReader, RightToLeftLinesAreMirrored) {
  struct Case {
    std::string Name;
    uint8_t Type, Depth;
    Bytes Data;                  // three pixels a line, two lines
    std::vector<Bytes> Lines;    // delivered as stored, in file order
    // Differs from the stored size where bytes are dropped: 3 for run-length 32-bit pixels and 1
    // for grey with a second byte.
    uint32_t PixelBytes;         // delivered
  };
  const std::vector<Case> cases = {
      {"24-bit", 2, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}}, 3},
      {"32-bit", 2, 32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
       {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}, 4},
      {"16-bit", 2, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 2},
      {"grey", 3, 8, {1, 2, 3, 4, 5, 6}, {{1, 2, 3}, {4, 5, 6}}, 1},
      {"grey with second byte", 3, 16, {1, 91, 2, 92, 3, 93, 4, 94, 5, 95, 6, 96}, {{1, 2, 3}, {4, 5, 6}}, 1},
      {"colour-mapped", 1, 8, {1, 2, 3, 4, 5, 6}, {{1, 2, 3}, {4, 5, 6}}, 1},
      {"run-length 24-bit", 10, 24, {0x81, 1, 2, 3, 0x03, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       {{1, 2, 3, 1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12, 13, 14, 15}}, 3},
      {"run-length 32-bit", 10, 32, {0x00, 1, 2, 3, 99, 0x84, 4, 5, 6, 99},
       {{1, 2, 3, 4, 5, 6, 4, 5, 6}, {4, 5, 6, 4, 5, 6, 4, 5, 6}}, 3},
      {"run-length 16-bit", 10, 16, {0x01, 1, 2, 3, 4, 0x83, 5, 6},
       {{1, 2, 3, 4, 5, 6}, {5, 6, 5, 6, 5, 6}}, 2},
      {"run-length grey with second byte", 11, 16, {0x82, 7, 70, 0x02, 1, 91, 2, 92, 3, 93},
       {{7, 7, 7}, {1, 2, 3}}, 1},
      {"run-length colour-mapped", 9, 8, {0x00, 9, 0x83, 4, 0x00, 5}, {{9, 4, 4}, {4, 4, 5}}, 1},
  };
  for (const auto& c : cases) {
    // Bit 4 is set in both; 0x30 adds bit 5, so right-to-left lines are tried with both line
    // orders.
    for (uint8_t descriptor : {0x10, 0x30}) {
      Bytes file = TgaHeader(c.Type, 3, 2, c.Depth, descriptor);
      // The comma makes both assignments part of the condition: header fields for 256 entries,
      // then 768 zero bytes of map before the pixels.
      if (c.Type == 1 || c.Type == 9) file = WithMap(file, 0, 0, 256, 24), file.resize(786, 0);
      file.insert(file.end(), c.Data.begin(), c.Data.end());
      for (bool flip : {false, true}) {
        SCOPED_TRACE(c.Name + " descriptor " + std::to_string(descriptor) + " flip " + std::to_string(flip));
        auto reader = OpenTga(file, flip);
        ASSERT_EQ(reader->Status, StatusOk);
        EXPECT_TRUE(reader->RightToLeft);
        ASSERT_EQ(reader->LineSize, 3 * c.PixelBytes);
        std::vector<Bytes> expected;
        for (const auto& line : c.Lines) expected.push_back(MirroredPixels(line, c.PixelBytes));
        // Mirroring is separate from line order, which depends on bit 5 and flip just as it does
        // for left-to-right files.
        if ((descriptor == 0x30) == flip) std::reverse(expected.begin(), expected.end());
        for (int pass = 0; pass < 2; ++pass) {
          reader->Restart();
          EXPECT_EQ(ReadLines(*reader, reader->LineSize, 2), expected);
        }
        // One byte at a time, across pixels and lines.
        reader->Restart();
        Bytes bytes;
        // With 2- and 3-byte pixels, single bytes force the reader to stop in the middle of a
        // pixel and go on from there while moving through the line backwards.
        for (uint32_t i = 0; i < 2 * reader->LineSize; ++i) {
          uint8_t b = 0xEE;
          reader->ReadData(&b, 1);
          bytes.push_back(b);
        }
        EXPECT_EQ(bytes, Join({expected[0], expected[1]}));
      }
    }
  }
}

// Right-to-left files of every layout, large enough that bottom-up lines
// are read backwards through several blocks of the file buffer: delivered
// as ImageMagick decodes them (rotated 180 degrees with bits 4 and 5 clear
// of the plain bottom-first picture, mirrored with bit 4 alone).
TEST(TgaReader, RightToLeftFilesAsImageMagickDecodesThem) {
  REQUIRE_TOOLS("convert");
  using namespace reference_decode;
  testing_support::TempDir dir;
  const uint16_t width = 97, height = 83;
  struct Layout {
    std::string Name;
    uint8_t Type, Depth;
    uint8_t Mask;  // of the reference: 5-bit levels, or a 6-bit palette
  };
  const std::vector<Layout> layouts = {
      {"rgb24", 2, 24, 0xFF},    {"rgb32", 2, 32, 0xFF},    {"rgb16", 2, 16, 0xF8}, {"grey", 3, 8, 0xFF},
      {"map", 1, 8, 0xFC},       {"rle24", 10, 24, 0xFF},   {"rle32", 10, 32, 0xFF}, {"rle16", 10, 16, 0xF8},
      {"rlegrey", 11, 8, 0xFF},  {"rlemap", 9, 8, 0xFC},
  };
  std::mt19937 random(22);
  std::vector<std::filesystem::path> paths;
  std::vector<Bytes> files;
  for (const auto& layout : layouts) {
    const uint32_t pixelBytes = layout.Depth / 8u;
    // These are the four combinations of bits 4 and 5. The comparison further down divides by four
    // to get back to the layout, so the two must change together.
    for (uint8_t descriptor : {0x00, 0x10, 0x20, 0x30}) {
      // 32-bit files state 8 alpha bits in the low part of the descriptor.
      Bytes file = TgaHeader(layout.Type, width, height, layout.Depth, descriptor | (layout.Depth == 32 ? 8 : 0));
      if (layout.Type == 1 || layout.Type == 9) {
        file = WithMap(file, 0, 0, 256, 24);
        for (int i = 0; i < 768; ++i) file.push_back(static_cast<uint8_t>(random()));
      }
      // Opaque pixels; 16-bit words with the top bit clear.
      auto pixel = [&] {
        Bytes p;
        for (uint32_t i = 0; i < pixelBytes; ++i) p.push_back(static_cast<uint8_t>(random()));
        if (pixelBytes == 4) p[3] = 255;
        if (pixelBytes == 2) p[1] &= 0x7F;
        return p;
      };
      if (layout.Type < 9) {
        for (uint32_t i = 0; i < uint32_t{width} * height; ++i) {
          Bytes p = pixel();
          file.insert(file.end(), p.begin(), p.end());
        }
      } else {
        for (uint32_t pixels = 0; pixels < uint32_t{width} * height;) {
          uint32_t n = std::min<uint32_t>(1 + random() % 128, uint32_t{width} * height - pixels);
          bool run = random() % 2;
          file.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (n - 1)));
          // A run stores its pixel once, a raw packet stores n of them; both count as n pixels of
          // the picture below.
          for (uint32_t i = 0; i < (run ? 1 : n); ++i) {
            Bytes p = pixel();
            file.insert(file.end(), p.begin(), p.end());
          }
          pixels += n;
        }
      }
      paths.push_back(dir / (layout.Name + "_" + std::to_string(descriptor) + ".tga"));
      testing_support::WriteFileBytes(paths.back(), file);
      files.push_back(file);
    }
  }
  const std::vector<Bytes> magick =
      DecodeWithImageMagick(paths, std::vector<size_t>(paths.size(), size_t{width} * height * 3));
  for (size_t i = 0; i < paths.size(); ++i) {
    // Paths were added four to a layout, in the order of the layouts, so files 0 to 3 belong to
    // the first, 4 to 7 to the second and so on.
    const Layout& layout = layouts[i / 4];
    SCOPED_TRACE(paths[i].filename().string());
    auto stream = std::make_unique<BufferedFileStream>(open(paths[i].c_str(), O_RDONLY));
    TgaReader reader(std::move(stream), false);
    ASSERT_EQ(reader.Status, StatusOk);
    Palette palette{};
    // The palette is read before Deliver takes the lines, and only for colour-mapped files, since
    // grey ones have 8 bits per pixel too.
    if (!reader.Grey && reader.BitsPerPixel == 8) reader.ReadPalette(palette);
    bool indexed = false;
    Bytes delivered = Deliver(reader, indexed);
    if (indexed) delivered = ThroughPalette(delivered, palette);
    // Only the reference is masked, so the delivered bytes must already have those low bits clear.
    // Mismatch gives an empty text when both sides are equal.
    EXPECT_EQ(testing_support::Mismatch(delivered, Masked(magick[i], layout.Mask)), "");
  }
}
