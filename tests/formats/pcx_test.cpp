/*
 * Checks the PCX reader and writer with files built byte by byte, and compares some results with
 * what external decoders make of the same file. Reader tests put a header and run-length data into
 * memory, open them, check the status, then read lines and palettes. Writer tests let a writer
 * fill a byte vector and compare it with worked bytes, read it back, or hand it to ImageMagick.
 * Two unit conventions run through all of it: palettes in memory hold 6-bit levels while files
 * hold 8-bit ones, and a reader must be restarted to deliver its first line again. Tests that need
 * external programs name them first through REQUIRE_TOOLS.
 */
#include "formats/pcx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/test_support.h"
#include "reference_decode.h"

using Bytes = std::vector<uint8_t>;
using testing_support::Join;

using testing_support::CapturedStream;

namespace {

// Builds the 128-byte header with 16-bit fields low byte first; bytes not set here stay zero,
// including the colour entries from byte 16, which palette tests fill in themselves. bytesPerLine
// counts one plane, not the whole line. A width of 630 gives an Xmax of 632, stored as 0x78 and
// 0x02. Widths above 65533 or heights above 65531 would wrap the stored maximum, because the 3 and
// 5 of the origin are added.
Bytes PcxHeader(uint8_t version, uint8_t bits, uint16_t width, uint16_t height, uint8_t planes, uint16_t bytesPerLine,
                uint8_t encoding = 1) {
  Bytes h(128, 0);
  h[0] = 0x0A;
  h[1] = version;
  h[2] = encoding;
  h[3] = bits;
  // Xmin, Ymin of 3 and 5 show the size is taken as the difference.
  h[4] = 3;
  h[6] = 5;
  h[8] = static_cast<uint8_t>(3 + width - 1);
  h[9] = static_cast<uint8_t>((3 + width - 1) >> 8);
  h[10] = static_cast<uint8_t>(5 + height - 1);
  h[11] = static_cast<uint8_t>((5 + height - 1) >> 8);
  h[65] = planes;
  h[66] = static_cast<uint8_t>(bytesPerLine);
  h[67] = static_cast<uint8_t>(bytesPerLine >> 8);
  return h;
}

// A refused file still yields a reader object, with the refusal in its Status, so a test has to
// look at Status before it trusts any line it reads.
std::unique_ptr<PcxReader> OpenPcx(const Bytes& file) {
  return std::make_unique<PcxReader>(std::make_unique<MemoryStream>(file));
}

// Continues from wherever the reader stands. The vector starts as zeros, so bytes the reader
// failed to write would look like decoded zeros; tests about that difference use their own buffer
// filled with 0xEE.
Bytes Read(PictureReader& reader, uint32_t count) {
  Bytes bytes(count);
  reader.ReadData(bytes.data(), count);
  return bytes;
}


// Writes a whole picture and returns the file's bytes. WriteLine gets only a pointer, so each line
// must hold everything the writer takes from it: for 8-bit pictures of odd width that includes one
// padding byte. Without a palette argument WritePalette is not called at all, which is a different
// case from writing a palette of zeros.
Bytes WritePcx(uint16_t width, uint16_t height, uint8_t kind, const std::vector<Bytes>& lines,
               const Palette* palette = nullptr) {
  Bytes file;
  {
    // The writer lives only in this block, so it is destroyed before the vector is returned.
    // Nothing else here tells it that the picture is finished, and the tests expect the palette
    // trailer in the result.
    auto writer = MakePcxWriter(std::make_unique<CapturedStream>(&file), width, height, kind, false);
    // A fatal assertion needs a void function, so a missing writer is recorded as a failure and
    // the empty file is returned for the caller's own checks to trip over.
    EXPECT_TRUE(writer);
    if (!writer) return file;
    if (palette) writer->WritePalette(*palette);
    for (const auto& line : lines) writer->WriteLine(line.data());
  }
  return file;
}

}  // namespace

// Pins which headers open and which status the others get. The accepted depths are 1 bit in one to
// four planes, 2 bits in one or two, 4 bits in one, and 8 bits in one or three. A line must also
// hold its pixels: 17 pixels of 1 bit, 9 of 2 bits or 5 of 4 bits each need 3 bytes, so 2 are
// refused. A header that cannot be read in full is StatusCantOpen, not StatusBadFormat.
TEST(PcxReader, HeaderAcceptance) {
  struct Case {
    std::string Name;
    Bytes File;
    uint8_t Status;
  };
  // A header with no data behind it is refused for that reason alone, so these 16 bytes leave the
  // header fields to decide the outcome.
  auto withData = [](Bytes header) { return Join({header, Bytes(16, 0)}); };
  Bytes wrongMaker = PcxHeader(5, 8, 4, 2, 1, 4);
  wrongMaker[0] = 0x0B;
  const std::vector<Case> cases = {
      {"version 0", withData(PcxHeader(0, 8, 4, 2, 1, 4)), StatusOk},
      {"version 2", withData(PcxHeader(2, 8, 4, 2, 1, 4)), StatusOk},
      {"version 3", withData(PcxHeader(3, 8, 4, 2, 1, 4)), StatusOk},
      {"version 5", withData(PcxHeader(5, 8, 4, 2, 1, 4)), StatusOk},
      {"version 5, three planes", withData(PcxHeader(5, 8, 4, 2, 3, 4)), StatusOk},
      {"version 1", withData(PcxHeader(1, 8, 4, 2, 1, 4)), StatusBadFormat},
      {"version 4", withData(PcxHeader(4, 8, 4, 2, 1, 4)), StatusBadFormat},
      {"version 6", withData(PcxHeader(6, 8, 4, 2, 1, 4)), StatusBadFormat},
      {"encoding 0", withData(PcxHeader(5, 8, 4, 2, 1, 4, 0)), StatusBadFormat},
      {"manufacturer", withData(wrongMaker), StatusBadFormat},
      {"1 bit", withData(PcxHeader(5, 1, 16, 2, 1, 2)), StatusOk},
      {"2 bits", withData(PcxHeader(5, 2, 5, 2, 1, 2)), StatusOk},
      {"4 bits", withData(PcxHeader(5, 4, 4, 2, 1, 2)), StatusOk},
      {"1 bit 2 planes", withData(PcxHeader(5, 1, 16, 2, 2, 2)), StatusOk},
      {"1 bit 3 planes", withData(PcxHeader(5, 1, 16, 2, 3, 2)), StatusOk},
      {"1 bit 4 planes", withData(PcxHeader(5, 1, 16, 2, 4, 2)), StatusOk},
      {"2 bits 2 planes", withData(PcxHeader(5, 2, 8, 2, 2, 2)), StatusOk},
      // More than 16 colours, or bits that fill no byte evenly.
      {"1 bit 5 planes", withData(PcxHeader(5, 1, 16, 2, 5, 2)), StatusBadFormat},
      {"2 bits 3 planes", withData(PcxHeader(5, 2, 8, 2, 3, 2)), StatusBadFormat},
      {"4 bits 2 planes", withData(PcxHeader(5, 4, 4, 2, 2, 2)), StatusBadFormat},
      {"3 bits", withData(PcxHeader(5, 3, 8, 2, 1, 4)), StatusBadFormat},
      {"1 bit 0 planes", withData(PcxHeader(5, 1, 16, 2, 0, 2)), StatusBadFormat},
      {"1 bit, plane line shorter than the width", withData(PcxHeader(5, 1, 17, 2, 1, 2)), StatusBadFormat},
      {"2 bits, plane line shorter than the width", withData(PcxHeader(5, 2, 9, 2, 2, 2)), StatusBadFormat},
      {"4 bits, plane line shorter than the width", withData(PcxHeader(5, 4, 5, 2, 1, 2)), StatusBadFormat},
      {"8 bits 4 planes", withData(PcxHeader(5, 8, 4, 2, 4, 4)), StatusBadFormat},
      {"8 bits 2 planes", withData(PcxHeader(5, 8, 4, 2, 2, 4)), StatusBadFormat},
      {"plane line shorter than the width", withData(PcxHeader(5, 8, 4, 2, 1, 2)), StatusBadFormat},
      {"header cut short", Bytes(100, 0x0A), StatusCantOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(OpenPcx(c.File)->Status, c.Status);
  }
  // Without a stream the reader factory still returns an object that carries the failure, whereas
  // MakePcxWriter returns null.
  EXPECT_EQ(MakePcxReader(nullptr)->Status, StatusCantOpen);
}

// LineBytes follows the pixel width, 5, while PlaneBytes is the stored length with padding, 6.
// With three planes PlaneBytes still describes a single plane, so a full picture line takes three
// reads of 6 bytes. MaxX and MaxY are the last coordinates, one less than the size.
TEST(PcxReader, SizesAndLayouts) {
  auto indexed = OpenPcx(Join({PcxHeader(5, 8, 5, 3, 1, 6), Bytes(16, 1)}));
  EXPECT_EQ(indexed->MaxX, 4);
  EXPECT_EQ(indexed->MaxY, 2);
  EXPECT_EQ(indexed->BitsPerPixel, 8);
  EXPECT_EQ(indexed->Planes, 1);
  EXPECT_EQ(indexed->LineBytes, 5);
  EXPECT_EQ(indexed->PlaneBytes, 6);
  EXPECT_EQ(indexed->Flags, 0);
  EXPECT_FALSE(indexed->Grey);

  auto rgb = OpenPcx(Join({PcxHeader(5, 8, 5, 3, 3, 6), Bytes(16, 1)}));
  EXPECT_EQ(rgb->Status, StatusOk);
  EXPECT_EQ(rgb->BitsPerPixel, 24);
  EXPECT_EQ(rgb->Planes, 3);
  EXPECT_EQ(rgb->PlaneBytes, 6);
}

// A byte with both top bits set is a run header whose low six bits count how often the next byte
// repeats. A count of zero is the exception: 0xC0 is delivered as a literal. In the first case
// 0xC0 gives itself, 0xC1 0xC0 gives one more 0xC0, 0x05 is literal and 0xC2 0xFF gives two 0xFF,
// five bytes in all.
TEST(PcxReader, RunDecoding) {
  struct Case {
    std::string Name;
    Bytes Data;
    std::vector<uint32_t> Requests;
    std::vector<Bytes> Expected;
  };
  const std::vector<Case> cases = {
      {"0xC0 stands for itself", {0xC0, 0xC1, 0xC0, 0x05, 0xC2, 0xFF}, {5}, {{0xC0, 0xC0, 0x05, 0xFF, 0xFF}}},
      // A run of 6 into a 4-byte plane line: the rest is dropped, the next
      // line starts with the following file byte.
      {"run cut at the line end", {0xC6, 7, 1, 2, 3, 4}, {4, 4}, {{7, 7, 7, 7}, {1, 2, 3, 4}}},
      {"three plane lines", {0xC2, 10, 0xC2, 20, 30, 0xC1, 31}, {2, 2, 2}, {{10, 10}, {20, 20}, {30, 31}}},
      {"run of 63", {0xFF, 0xAB, 1}, {64}, {[] { Bytes b(63, 0xAB); b.push_back(1); return b; }()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The header states a 2-byte line, yet the requests go up to 64 bytes. For 8-bit pictures it
    // is therefore the end of the request that cuts a run, and callers have to ask for whole plane
    // lines or lose the rest of a run.
    auto reader = OpenPcx(Join({PcxHeader(5, 8, 2, 1, 1, 2), c.Data}));
    ASSERT_EQ(reader->Status, StatusOk);
    for (size_t i = 0; i < c.Requests.size(); ++i) EXPECT_EQ(Read(*reader, c.Requests[i]), c.Expected[i]);
  }
}

TEST(PcxReader, DecodingAcrossBufferRefillsAndRestart) {
  // 20000 literal bytes cross the 16384-byte block; a run header sits on the
  // last byte of the first block and its value in the next.
  Bytes data;
  // The remainder keeps every value below 0xC0, so none of these bytes is taken for a run header.
  // With 16383 of them, the 0xC3 that follows has index 16383, the last place in a block of 16384.
  for (int i = 0; i < 16383; ++i) data.push_back(static_cast<uint8_t>(i % 0xC0));
  data.push_back(0xC3);
  data.push_back(0xEE);
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<uint8_t>(i));
  Bytes expected(data.begin(), data.begin() + 16383);
  expected.insert(expected.end(), {0xEE, 0xEE, 0xEE});
  for (int i = 0; i < 100; ++i) expected.push_back(static_cast<uint8_t>(i));
  // The width is the decoded length: 16383 literals, 3 bytes from the run and 100 more literals
  // make 16486.
  auto reader = OpenPcx(Join({PcxHeader(5, 8, 16486, 1, 1, 16486), data}));
  ASSERT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(Read(*reader, 16486), expected);
  // By now the buffer holds the second block, so Restart has to drop it and go back to the first
  // data byte for the same line to come out again.
  reader->Restart();
  EXPECT_EQ(Read(*reader, 16486), expected);
}

// The run gives 63 fives, of which the first line takes 40 and the other 23 are dropped, leaving
// no data for lines two and three. The buffer still holds fives when the second line is read, so
// its zeros must have been written by the reader. The 8 bytes of 0xEE behind the line are never
// reset and would show an overrun by any of the three reads.
TEST(PcxReader, TruncatedDataDecodesZerosWithoutOverrun) {
  auto reader = OpenPcx(Join({PcxHeader(5, 8, 40, 3, 1, 40), Bytes{0xFF, 5}}));
  Bytes buffer(40 + 8, 0xEE);
  reader->ReadData(buffer.data(), 40);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), Bytes(40, 5));
  for (int line = 0; line < 2; ++line) {
    reader->ReadData(buffer.data(), 40);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), Bytes(40, 0));
    for (size_t i = 40; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
  }
}

// The palette is located from the end of the file, so the marker byte only moves its position: 131
// of 899 bytes with it, 130 of 898 without. File levels lose their two low bits on the way in, so
// 255 becomes 63. The palette is read before the line on purpose, since fetching it from the end
// must not disturb the place where decoding goes on.
TEST(PcxReader, PaletteIsTheLast768BytesWithOrWithoutMarker) {
  Bytes tail(768);
  for (int i = 0; i < 768; ++i) tail[i] = static_cast<uint8_t>(i);
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker);
    Bytes file = Join({PcxHeader(5, 8, 2, 1, 1, 2), Bytes{1, 2}});
    if (marker) file.push_back(0x0C);
    file.insert(file.end(), tail.begin(), tail.end());
    auto reader = OpenPcx(file);
    EXPECT_EQ(reader->PalettePosition(), static_cast<int32_t>(file.size() - 768));
    Palette palette{};
    reader->ReadPalette(palette);
    EXPECT_EQ(reader->Status, StatusOk);
    for (int i = 0; i < 768; ++i) ASSERT_EQ(palette[i], (i % 256) >> 2) << i;
    EXPECT_EQ(Read(*reader, 2), (Bytes{1, 2}));  // the palette read left the decoding alone
  }
}

// With no lines written the file is just header and trailer, 128 + 1 + 768 = 897 bytes. The last
// column is 101 - 1 = 100, and the bytes per line are rounded up to the even number 102.
TEST(PcxWriter, HeaderOfWidth101) {
  Bytes file = WritePcx(101, 3, 8, {});
  Bytes expected(128, 0);
  expected[0] = 0x0A, expected[1] = 5, expected[2] = 1, expected[3] = 8;
  expected[8] = 100, expected[10] = 2;
  expected[12] = 72, expected[14] = 72;
  expected[65] = 1, expected[66] = 102, expected[68] = 1;
  expected.push_back(0x0C);
  expected.resize(128 + 1 + 768, 0);  // no palette given: zeros
  EXPECT_EQ(file, expected);
}

// Runs are split at 63, the largest count six bits can hold: 100 equal bytes become 63 and 37, so
// the second header is 0xC0 + 37 = 0xE5. A single byte is written bare only when it is below 0xC0;
// 0xC5 would read as a header and so needs 0xC1 in front. That is also why the 64th nine is one
// bare byte.
TEST(PcxWriter, LineEncoding) {
  struct Case {
    std::string Name;
    uint16_t Width;
    Bytes Line;  // as handed over, with the padding byte for odd widths
    Bytes Encoded;
  };
  Bytes hundred(100, 0x41);
  Bytes odd(102, 0x41);
  odd[101] = 0x42;  // the byte past an odd width is encoded too
  const std::vector<Case> cases = {
      {"100 equal bytes", 100, hundred, {0xFF, 0x41, 0xE5, 0x41}},
      {"width 101", 101, odd, {0xFF, 0x41, 0xE6, 0x41, 0x42}},
      {"single 0xC5", 1, {0xC5, 0x00}, {0xC1, 0xC5, 0x00}},
      {"0xC0 literal needs a header", 2, {0xC0, 0xBF}, {0xC1, 0xC0, 0xBF}},
      {"pairs", 6, {1, 1, 2, 3, 3, 3}, {0xC2, 1, 2, 0xC3, 3}},
      {"run of 63 then 1", 64, Bytes(64, 9), {0xFF, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file = WritePcx(c.Width, 1, 8, {c.Line});
    // The last 769 bytes are the palette marker and its 768 levels, which leaves only the encoded
    // line between them and the header.
    ASSERT_EQ(file.size(), 128 + c.Encoded.size() + 769);
    EXPECT_EQ(Bytes(file.begin() + 128, file.end() - 769), c.Encoded);
  }
}

// Levels are multiplied by 4 on writing and shifted right by 2 on reading, so 63 is stored as 252
// and returns as 63. The width of 5 is padded to 6 bytes, and the padding comes back with each
// line because reads are PlaneBytes long. The two 0xC8 values check that indices which look like
// run headers survive the round trip.
TEST(PcxWriter, PaletteTrailerAndReadBack) {
  Palette palette{};
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i % 64);
  const std::vector<Bytes> lines = {{0, 1, 2, 0xC8, 0xC8}, {3, 3, 3, 3, 3}};
  std::vector<Bytes> padded = lines;
  for (auto& line : padded) line.push_back(0);
  Bytes file = WritePcx(5, 2, 8, padded, &palette);
  ASSERT_EQ(file[file.size() - 769], 0x0C);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(file[file.size() - 768 + i], (i % 64) * 4) << i;

  auto reader = OpenPcx(file);
  ASSERT_EQ(reader->Status, StatusOk);
  Palette back{};
  reader->ReadPalette(back);
  EXPECT_EQ(back, palette);
  EXPECT_EQ(Read(*reader, reader->PlaneBytes), padded[0]);
  EXPECT_EQ(Read(*reader, reader->PlaneBytes), padded[1]);
}

// An independent decoder must see a width of 3 although each stored line has 4 bytes. Index 0xC7
// lies in the range of run headers, and its palette entry starts at 3 x 199 = 597. The expected
// colours are the 6-bit levels times 4: 63 gives 252, and 16, 32, 48 give 64, 128, 192.
TEST(PcxWriter, ImageMagickReadsTheOutput) {
  REQUIRE_TOOLS("identify", "convert");
  testing_support::TempDir dir;
  Palette palette{};
  palette[0] = 63, palette[1] = 0, palette[2] = 0;     // 0: red
  palette[3] = 0, palette[4] = 63, palette[5] = 0;     // 1: green
  palette[6] = 16, palette[7] = 32, palette[8] = 48;   // 2
  palette[3 * 0xC7] = 1, palette[3 * 0xC7 + 1] = 2, palette[3 * 0xC7 + 2] = 3;
  const std::vector<Bytes> lines = {{0, 1, 2, 0}, {0xC7, 0xC7, 0xC7, 0}, {2, 2, 1, 0}};
  Bytes file = WritePcx(3, 3, 8, lines, &palette);
  auto path = dir / "out.pcx";
  testing_support::WriteFileBytes(path, file);
  auto identify = testing_support::RunCommand("/usr/bin/identify -format '%m %w %h' '" + path.string() + "'");
  ASSERT_EQ(identify.ExitCode, 0) << identify.Err;
  EXPECT_EQ(identify.Out, "PCX 3 3");
  auto rgb = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 rgb:-");
  ASSERT_EQ(rgb.ExitCode, 0) << rgb.Err;
  const Bytes red = {252, 0, 0}, green = {0, 252, 0}, two = {64, 128, 192}, c7 = {4, 8, 12};
  Bytes expected;
  for (const auto& pixel : {red, green, two, c7, c7, c7, two, two, green})
    expected.insert(expected.end(), pixel.begin(), pixel.end());
  EXPECT_EQ(Bytes(rgb.Out.begin(), rgb.Out.end()), expected);
}

TEST(PcxWriter, GreyGetsAGreyRampUnlessAPaletteIsWritten) {
  REQUIRE_TOOLS("convert");
  testing_support::TempDir dir;
  const Bytes line = {0, 0x41, 0x82, 0xFF};
  for (bool palette : {false, true}) {
    SCOPED_TRACE(palette ? "with palette" : "ramp");
    Bytes file;
    {
      auto writer = MakePcxWriter(std::make_unique<CapturedStream>(&file), 4, 1, 8, true);
      ASSERT_TRUE(writer);
      // An all-black palette cannot be mistaken for the ramp, so black output proves that the
      // written palette took its place.
      if (palette) writer->WritePalette(Palette{});
      writer->WriteLine(line.data());
    }
    auto path = dir / (palette ? "black.pcx" : "grey.pcx");
    testing_support::WriteFileBytes(path, file);
    auto rgb = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 rgb:-");
    ASSERT_EQ(rgb.ExitCode, 0) << rgb.Err;
    // The ramp holds 6-bit levels, as any written palette does.
    Bytes expected;
    // Each grey level appears three times, once per channel, without its two low bits: 0x41
    // becomes 0x40, 0x82 becomes 0x80 and 0xFF becomes 0xFC.
    for (uint8_t level : line) expected.insert(expected.end(), 3, palette ? uint8_t{0} : uint8_t(level & 0xFC));
    EXPECT_EQ(Bytes(rgb.Out.begin(), rgb.Out.end()), expected);
  }
}

// Input pixels are blue, green, red, with a fourth byte that is dropped for kind 32; the file
// stores a red, a green and a blue plane. Kind 16 is a low-byte-first word of five bits per
// channel: 0x001F is full blue, 31 x 8 = 248, 0x7C00 is full red, and 0x0421 has 1 in each
// channel, giving 8, 8, 8. Each plane line of 3 bytes is padded to 4 by the writer itself.
TEST(PcxWriter, TrueColourKindsGoIntoThreePlanes) {
  REQUIRE_TOOLS("convert");
  testing_support::TempDir dir;
  struct Case {
    uint8_t Kind;
    Bytes Line;  // 3 pixels
    Bytes Rgb;
  };
  const std::vector<Case> cases = {
      {24, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 2, 1, 6, 5, 4, 9, 8, 7}},
      {32, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {3, 2, 1, 6, 5, 4, 9, 8, 7}},
      {16, {0x1F, 0x00, 0x00, 0x7C, 0x21, 0x04}, {0, 0, 248, 248, 0, 0, 8, 8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    Bytes file = WritePcx(3, 1, c.Kind, {c.Line});
    EXPECT_EQ(file[3], 8);
    EXPECT_EQ(file[65], 3);
    EXPECT_EQ(file[66], 4);
    auto reader = OpenPcx(file);
    ASSERT_EQ(reader->Status, StatusOk);
    EXPECT_EQ(reader->BitsPerPixel, 24);
    Bytes planes;
    for (int plane = 0; plane < 3; ++plane) {
      Bytes line = Read(*reader, 4);
      EXPECT_EQ(line[3], 0);  // the padding byte
      planes.insert(planes.end(), line.begin(), line.begin() + 3);
    }
    Bytes rgb;
    // The three planes lie one after another, 3 bytes each, so pixel i takes its red at i, its
    // green at 3 + i and its blue at 6 + i.
    for (int i = 0; i < 3; ++i) rgb.insert(rgb.end(), {planes[i], planes[3 + i], planes[6 + i]});
    EXPECT_EQ(rgb, c.Rgb);

    auto path = dir / ("tc" + std::to_string(c.Kind) + ".pcx");
    testing_support::WriteFileBytes(path, file);
    auto decoded = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 rgb:-");
    ASSERT_EQ(decoded.ExitCode, 0) << decoded.Err;
    EXPECT_EQ(Bytes(decoded.Out.begin(), decoded.Out.end()), c.Rgb);
  }
}

// Callers learn of an unusable stream from a null writer, both when there is no stream and when
// the stream already carries an error.
TEST(PcxWriter, FailedStreamMakesNoWriter) {
  EXPECT_FALSE(MakePcxWriter(nullptr, 2, 2, 8, false));
  auto failed = std::make_unique<MemoryStream>();
  failed->Status = StreamError;
  EXPECT_FALSE(MakePcxWriter(std::move(failed), 2, 2, 8, false));
}

// Runs pack at most 63 bytes into two; a file with less than 1/64 of that
// smallest encoding of its stated lines is refused, one cut by less reads.
TEST(PcxReader, RefusesFilesFarTooShortForTheirLines) {
  struct Case {
    std::string Name;
    Bytes Header;
    size_t DataBytes;
    uint8_t Status;
  };
  // A run packs 63 bytes into two, and a picture may miss 8 times the line
  // bytes its data could give: 400 lines of 630 bytes (252000) need 28000,
  // 445 runs in 890 bytes (889 give 444 runs).
  const Bytes onePlane = PcxHeader(5, 8, 630, 400, 1, 630);
  const Bytes threePlanes = PcxHeader(5, 8, 210, 400, 3, 210);
  // 300 lines of 300 pixels padded to 3000 bytes: 900000 bytes stated,
  // 100000 needed, 1588 runs.
  const Bytes padded = PcxHeader(5, 8, 300, 300, 1, 3000);
  // At the bound 445 runs give 28035 bytes, enough for 28000, while 444 give 27972. For the padded
  // picture 1588 runs give 100044 and 1587 give 99981. The 200 x 200 picture opens with a single
  // data byte, so the ratio does not refuse pictures that small, but even a 1 x 1 picture with no
  // data is refused.
  const std::vector<Case> cases = {
      {"one plane, at the bound", onePlane, 890, StatusOk},
      {"one plane, below it", onePlane, 889, StatusBadFormat},
      {"three planes, at the bound", threePlanes, 890, StatusOk},
      {"three planes, below it", threePlanes, 889, StatusBadFormat},
      {"header alone", PcxHeader(5, 8, 1, 1, 1, 2), 0, StatusBadFormat},
      {"small, one byte", PcxHeader(5, 8, 200, 200, 1, 200), 1, StatusOk},
      {"padding counts, at the bound", padded, 3176, StatusOk},
      {"padding counts, below it", padded, 3175, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(OpenPcx(Join({c.Header, Bytes(c.DataBytes, 0xC1)}))->Status, c.Status);
  }
}

TEST(PcxReader, RefusesTheFuzzedFileThatStatesMillionsOfLineBytes) {
  // 333 bytes stating 54787 lines of 778 bytes: 42 MB to decode per pass.
  Bytes file = testing_support::ReadFileBytes(testing_support::SourceDir() +
                                              "/fuzz/regressions/pcx/header-states-42-megabytes-of-lines.pcx");
  // Of the 333 bytes 205 are data, at most 102 runs or 6426 line bytes, against more than 4.7
  // million needed. MaxY is filled in even though the file is refused.
  ASSERT_EQ(file.size(), 333u);
  auto reader = OpenPcx(file);
  EXPECT_EQ(reader->MaxY, 54786);
  EXPECT_EQ(reader->Status, StatusBadFormat);
}

// Pictures of up to 16 colours: 1, 2 or 4 bits a pixel, packed from the top
// bit down, in up to 4 planes; plane p gives the index's bits from p x bits
// on. They are delivered as one index a pixel, a line in any split of
// requests.
TEST(PcxReader, FewColourLayoutsBecomeIndices) {
  struct Case {
    std::string Name;
    uint8_t Bits, Planes;
    uint16_t Width;
    uint16_t BytesPerLine;
    Bytes Data;                  // both lines, run-length encoded
    std::vector<Bytes> Indices;  // the two lines
  };
  // In the last case plane 0 holds 0x1B, the values 0, 1, 2, 3, and plane 1 holds 0xE4, the values
  // 3, 2, 1, 0; the second plane counts four times, which gives 12, 9, 6, 3. In the four-plane
  // case the run of five 0xAA fills the four planes of the first line, and its fifth byte is
  // dropped at the line end.
  const std::vector<Case> cases = {
      {"1 bit, 10 pixels", 1, 1, 10, 2, {0xB5, 0xC1, 0xC0, 0xC2, 0x3F},
       {{1, 0, 1, 1, 0, 1, 0, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1, 1, 0, 0}}},
      {"2 bits", 2, 1, 5, 2, {0x1B, 0xC1, 0xC0, 0xC1, 0xE4, 0x00},
       {{0, 1, 2, 3, 3}, {3, 2, 1, 0, 0}}},
      {"4 bits, padding byte", 4, 1, 3, 4, {0x12, 0x3F, 0xC2, 0xFF, 0xC4, 0xA0},
       {{1, 2, 3}, {10, 0, 10}}},
      {"1 bit 2 planes", 1, 2, 4, 1, {0x50, 0x30, 0x00, 0xC1, 0xF0},
       {{0, 1, 2, 3}, {2, 2, 2, 2}}},
      {"1 bit 3 planes", 1, 3, 3, 1, {0x80, 0x40, 0x20, 0xC3, 0xE0},
       {{1, 2, 4}, {7, 7, 7}}},
      // A run goes on from one plane into the next, not into the next line.
      {"1 bit 4 planes, runs across planes", 1, 4, 8, 1, {0xC5, 0xAA, 0x0F, 0xC1, 0xF0, 0xC1, 0xFF, 0x00},
       {{15, 0, 15, 0, 15, 0, 15, 0}, {6, 6, 6, 6, 5, 5, 5, 5}}},
      {"2 bits 2 planes", 2, 2, 4, 1, {0x1B, 0xC1, 0xE4, 0xC2, 0x55},
       {{12, 9, 6, 3}, {5, 5, 5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto reader = OpenPcx(Join({PcxHeader(5, c.Bits, c.Width, 2, c.Planes, c.BytesPerLine), c.Data}));
    ASSERT_EQ(reader->Status, StatusOk);
    EXPECT_EQ(reader->BitsPerPixel, 8);
    EXPECT_EQ(reader->Planes, 1);
    EXPECT_FALSE(reader->Grey);
    EXPECT_EQ(reader->LineBytes, c.Width);
    EXPECT_EQ(reader->PlaneBytes, c.Width);
    for (int pass = 0; pass < 2; ++pass) {
      reader->Restart();
      EXPECT_EQ(Read(*reader, c.Width), c.Indices[0]);
      EXPECT_EQ(Read(*reader, c.Width), c.Indices[1]);
    }
    // Requests of one byte, and of a line and a half, stop where asked.
    reader->Restart();
    Bytes bytes;
    // Single-byte requests need the unpacked line kept between calls, unlike 8-bit pictures, where
    // the end of a request also ends a run.
    for (uint32_t i = 0; i < c.Width; ++i) bytes.push_back(Read(*reader, 1)[0]);
    EXPECT_EQ(bytes, c.Indices[0]);
    reader->Restart();
    Bytes buffer(c.Width + c.Width / 2 + 4, 0xEE);
    reader->ReadData(buffer.data(), c.Width + c.Width / 2);
    Bytes expected = Join({c.Indices[0], Bytes(c.Indices[1].begin(), c.Indices[1].begin() + c.Width / 2)});
    expected.resize(buffer.size(), 0xEE);
    EXPECT_EQ(buffer, expected);
  }
}

// The header's 16 entries give the colours of 2 to 16 colour pictures, as
// many as the index can reach; one bit in one plane is black and white
// whatever the header holds.
TEST(PcxReader, FewColourPalettes) {
  // The levels fall from 200 to 12 in steps of 4, so they stay distinct and above zero after the
  // shift to 6 bits. A misplaced entry, or one confused with the cleared rest, would show.
  Bytes entries(48);
  for (int i = 0; i < 48; ++i) entries[i] = static_cast<uint8_t>(200 - 4 * i);
  struct Case {
    uint8_t Bits, Planes;
    uint32_t Entries;  // from the header; 0: black and white
  };
  const std::vector<Case> cases = {{1, 1, 0}, {1, 2, 4}, {1, 3, 8}, {1, 4, 16}, {2, 1, 4}, {2, 2, 16}, {4, 1, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bits) + " bits " + std::to_string(c.Planes) + " planes");
    Bytes header = PcxHeader(5, c.Bits, 8, 1, c.Planes, 4);
    std::copy(entries.begin(), entries.end(), header.begin() + 16);
    Bytes tail(768, 0xFC);  // a 256-colour trailer is not theirs
    auto reader = OpenPcx(Join({header, Bytes(4u * c.Planes, 0), Bytes{0x0C}, tail}));
    ASSERT_EQ(reader->Status, StatusOk);
    Palette palette;
    // The filler shows that the reader also clears the entries the picture cannot reach, since the
    // expected palette is zero there.
    palette.fill(0x33);
    reader->ReadPalette(palette);
    EXPECT_EQ(reader->Status, StatusOk);
    Palette expected{};
    if (c.Entries == 0) {
      expected[3] = expected[4] = expected[5] = 63;
    } else {
      for (uint32_t i = 0; i < 3 * c.Entries; ++i) expected[i] = entries[i] >> 2;
    }
    EXPECT_EQ(palette, expected);
  }
}

// A width of 0 takes the 320 x 200 fallback: the fallback line is as wide,
// and pixels past the file's plane line are index 0.
TEST(PcxReader, FewColourWidthZeroTakesTheFallbackWidth) {
  Bytes header = PcxHeader(5, 1, 1, 1, 1, 2);
  // Xmax 2 less Xmin 3 is -1, which appears in MaxX as 65535.
  header[8] = 2, header[9] = 0;  // Xmax = Xmin - 1
  auto reader = OpenPcx(Join({header, Bytes{0xFF, 0xAA, 0xFF, 0xAA}, Bytes(200, 0xC0)}));
  ASSERT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->MaxX, 65535);
  // The caller applies the fallback size, and the line length follows it to 320 while the file's
  // own line stays at 2 bytes. Those give 16 pixels, with 0xAA setting every even one, and the
  // other 304 are index 0.
  reader->SetSize(319, 199);
  reader->Restart();
  EXPECT_EQ(reader->PlaneBytes, 320u);
  Bytes expected(320, 0);
  for (int x = 0; x < 16; x += 2) expected[x] = 1;
  EXPECT_EQ(Read(*reader, 320), expected);
}

// EGA and CGA pictures as netpbm writes them (planes, and packed pixels),
// and black-and-white ones as netpbm and Pillow write them: read to the
// colours netpbm and ImageMagick decode, through the 6-bit palette.
TEST(PcxReader, FewColourFilesFromOtherTools) {
  REQUIRE_TOOLS("pillow", "convert", "ppmtopcx", "pcxtoppm", "ppmtoppm", "pnmdepth");
  using namespace reference_decode;
  testing_support::TempDir dir;
  RunPython(dir,
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1] + '/'\n"
            "w, h = 21, 6\n"
            "colours = [(0, 0, 0), (255, 0, 0), (0, 170, 0), (0, 0, 255), (255, 255, 85), (85, 85, 85),\n"
            "           (170, 0, 170), (255, 255, 255), (10, 20, 30), (40, 50, 60), (70, 80, 90),\n"
            "           (100, 110, 120), (130, 140, 150), (160, 170, 180), (190, 200, 210), (220, 230, 240)]\n"
            "for n in (2, 3, 4, 8, 16):\n"
            "    im = Image.new('RGB', (w, h))\n"
            "    im.putdata([colours[(x * 3 + y * 5 + x * y) % n] for y in range(h) for x in range(w)])\n"
            "    im.save(d + 'c%d.ppm' % n)\n"
            "bw = Image.new('1', (w, h))\n"
            "bw.putdata([255 if (x + y) % 3 == 0 or x == 20 else 0 for y in range(h) for x in range(w)])\n"
            "bw.save(d + 'bw.pbm')\n"
            "bw.save(d + 'pil_bw.pcx')\n");
  RunShell(dir,
           "for n in 3 4 8 16; do ppmtopcx c$n.ppm > planes$n.pcx && ppmtopcx -packed c$n.ppm > packed$n.pcx && "
           "ppmtopcx -planes=4 c$n.ppm > four$n.pcx; done 2>/dev/null && ppmtopcx bw.pbm > nb_bw.pcx 2>/dev/null");
  struct Case {
    std::string Name;
    uint8_t Bits, Planes;
  };
  const std::vector<Case> cases = {
      {"planes3.pcx", 1, 2},  {"planes4.pcx", 1, 2},  {"planes8.pcx", 1, 3},  {"planes16.pcx", 1, 4},
      {"packed3.pcx", 2, 1},  {"packed4.pcx", 2, 1},  {"packed8.pcx", 4, 1},  {"packed16.pcx", 4, 1},
      {"four3.pcx", 1, 4},    {"four8.pcx", 1, 4},    {"nb_bw.pcx", 1, 1},    {"pil_bw.pcx", 1, 1},
  };
  std::vector<std::filesystem::path> paths;
  for (const auto& c : cases) paths.push_back(dir / c.Name);
  const std::vector<Bytes> magick = DecodeWithImageMagick(paths, std::vector<size_t>(paths.size(), 21 * 6 * 3));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    Bytes file = testing_support::ReadFileBytes(paths[i]);
    // The layout is checked first, so that a tool choosing another depth or plane count cannot
    // quietly leave one of the listed layouts untested.
    ASSERT_EQ(file[3], cases[i].Bits);
    ASSERT_EQ(file[65], cases[i].Planes);
    auto reader = OpenPcx(file);
    ASSERT_EQ(reader->Status, StatusOk);
    Palette palette{};
    reader->ReadPalette(palette);
    bool indexed = false;
    const Bytes delivered = ThroughPalette(Deliver(*reader, indexed), palette);
    ASSERT_TRUE(indexed);
    const Bytes netpbm = DecodeWithNetpbm("pcxtoppm", paths[i]);
    ASSERT_EQ(netpbm.size(), 21u * 6 * 3);
    // The palette keeps only the top six bits of each level, so the reference is masked the same
    // way: 85 is compared as 84 and 170 as 168.
    EXPECT_EQ(delivered, Masked(netpbm, 0xFC));
    if (cases[i].Bits == 1 && cases[i].Planes == 1) {
      // ImageMagick takes index 0 as white in these files.
      Bytes inverted = magick[i];
      for (auto& v : inverted) v = static_cast<uint8_t>(255 - v);
      EXPECT_EQ(delivered, Masked(inverted, 0xFC));
    } else {
      EXPECT_EQ(delivered, Masked(magick[i], 0xFC));
    }
  }
}

// One bit in one plane is black and white even when the header lists other
// colours (netpbm would show those, ImageMagick shows white for index 0).
TEST(PcxReader, OneBitOnePlaneIgnoresTheHeaderColours) {
  REQUIRE_TOOLS("pillow");
  using namespace reference_decode;
  testing_support::TempDir dir;
  Bytes header = PcxHeader(5, 1, 12, 2, 1, 2);
  const Bytes colours = {255, 0, 0, 0, 0, 255};  // red, blue
  std::copy(colours.begin(), colours.end(), header.begin() + 16);
  // The first line decodes to 0xF0 0x30, twelve pixels 1111 0000 0011, and the second to 0x0F
  // 0xC0, 0000 1111 1100. Both indices occur, so red or blue from the header would show.
  const Bytes file = Join({header, Bytes{0xC1, 0xF0, 0x30, 0x0F, 0xC1, 0xC0}});
  testing_support::WriteFileBytes(dir / "rb.pcx", file);
  const Decoded pillow = DecodeWithPillow({dir / "rb.pcx"})[0];
  ASSERT_EQ(pillow.Width, 12);
  auto reader = OpenPcx(file);
  ASSERT_EQ(reader->Status, StatusOk);
  Palette palette{};
  reader->ReadPalette(palette);
  bool indexed = false;
  EXPECT_EQ(ThroughPalette(Deliver(*reader, indexed), palette), Masked(pillow.Pixels, 0xFC));
  // Checks the reference itself: the first two pixels have index 1, which the header lists as
  // blue, and Pillow has to show them white for the comparison above to mean anything.
  EXPECT_EQ(Bytes(pillow.Pixels.begin(), pillow.Pixels.begin() + 6), (Bytes{255, 255, 255, 255, 255, 255}));
}
