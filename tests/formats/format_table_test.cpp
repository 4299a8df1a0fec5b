/*
 * Checks how a file name's extension selects the code that reads or writes a picture, and which
 * kinds of pixels each output extension accepts. For reading, small hand-built files go through a
 * MemoryStream into CreateReader, and the resulting reader's status, size or lines show which
 * format took the bytes. For writing, CreateWriter gets a callback that supplies the stream, so a
 * test can record the requested name, make creation fail or capture the output. Captured bytes are
 * examined only after the block holding the writer has ended, since the writer and its stream must
 * be finished by then.
 */
#include "formats/format_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../support/test_support.h"

using Bytes = std::vector<uint8_t>;
using testing_support::CapturedStream;
using testing_support::PutU16;
using testing_support::PutU32;

namespace {

// One small file per readable format, each of its own width, so a reader's
// width tells which one opened it.
Bytes TgaFile() {  // 2 x 2, 24 bits, bottom line first: lines {1..6}, {11..16}
  Bytes file = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU16(file, 2);
  PutU16(file, 2);
  file.insert(file.end(), {24, 0});
  file.insert(file.end(), {11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6});
  return file;
}

Bytes GifFile() {  // 3 x 1, a two-entry global table; the image data is not read here
  Bytes file = {'G', 'I', 'F', '8', '7', 'a'};
  PutU16(file, 3);
  PutU16(file, 1);
  // 0x80 announces a global table of two entries, which fills bytes 13 to 18 after two zero bytes.
  // The comma at 19 opens the image descriptor. A later test clears byte 10 and cuts out exactly
  // this table, so these offsets must hold.
  file.insert(file.end(), {0x80, 0, 0, 0, 0, 0, 63, 63, 63, ','});
  PutU16(file, 0);
  PutU16(file, 0);
  PutU16(file, 3);
  PutU16(file, 1);
  file.insert(file.end(), {0, 2, 0, ';'});
  return file;
}

Bytes PcxFile() {  // 4 x 1, 8 bits, one plane
  Bytes file(128, 0);
  file[0] = 0x0A, file[1] = 5, file[2] = 1, file[3] = 8;
  // The header stores the last column, not the width: 3 with a first column of 0 makes 4 pixels.
  // The last row stays 0, which makes one line.
  file[8] = 3;
  file[65] = 1;
  file[66] = 4;
  // Values below 0xC0 stand for themselves in PCX run-length coding, so four bytes give four
  // pixels.
  file.insert(file.end(), {1, 2, 3, 4});
  return file;
}

Bytes BmpFile() {  // 1 x 2, 24 bits, bottom line first: lines {1, 2, 3}, {11, 12, 13}
  Bytes file = {'B', 'M'};
  PutU32(file, 0);
  PutU32(file, 0);
  PutU32(file, 54);
  PutU32(file, 40);
  PutU32(file, 1);
  PutU32(file, 2);
  PutU16(file, 1);
  PutU16(file, 24);
  // Thirty bytes are written so far; the rest of the 54-byte header, compression included, is
  // zero.
  file.resize(54, 0);
  // BMP lines are padded to a multiple of four bytes, hence the 0 after each three-byte pixel.
  file.insert(file.end(), {11, 12, 13, 0, 1, 2, 3, 0});
  return file;
}

Bytes DisFile() {  // 6 x 1
  Bytes file = {6, 0, 1, 0, 0, 0};
  file.resize(file.size() + 18, 7);
  return file;
}

// Width 0, the mark for no reader, ends in the TGA bytes. The stream then holds a valid picture,
// so a null reader must come from the name.
Bytes FileOfWidth(int width) {
  switch (width) {
    case 2: return TgaFile();
    case 3: return GifFile();
    case 4: return PcxFile();
    case 1: return BmpFile();
    case 6: return DisFile();
  }
  return TgaFile();
}

}  // namespace

// A dot counts only behind the last backslash, so DIR.X\NAME has no extension. Letter case is
// kept: pcx stays pcx.
TEST(FormatExtension, UpToThreeCharactersAfterTheLastDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PIC.TGA", "TGA"},     {"PIC.TGAX", "TGA"}, {"pic.pcx", "pcx"},       {"NAME", ""},
      {"DIR.X\\NAME", ""},    {"A.B.GIF", "GIF"},  {"C:\\DIR\\P.BM", "BM"}, {"PIC.", ""},
      {"DIR.X\\NAME.DIS", "DIS"},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(FormatExtension(name), extension) << name;
}

TEST(CreateReader, ChoosesTheReaderByTheUpperCasedExtension) {
  struct Case {
    std::string Name;
    int Width;  // of the reader's picture; 0: no reader
    // Expected from WantsBufferedInput, which sees the name alone. PCX and DIS decline buffering,
    // while a name without a known extension still asks for it.
    bool Buffered;
  };
  const std::vector<Case> cases = {
      {"PIC.TGA", 2, true},        {"pic.tga", 2, true},      {"PIC.TGAX", 2, true},
      {"DIR\\PIC.GIF", 3, true},   {"PIC.PCX", 4, false},     {"dir\\pic.pcx", 4, false},
      {"PIC.BMP", 1, true},        {"PIC.DIS", 6, false},     {"pic.dis", 6, false},
      {"PIC.XYZ", 0, true},        {"PIC.KVT", 0, true},      {"NAME", 0, true},
      {"DIR.X\\NAME", 0, true},    {"PCX.D\\PIC", 0, true},   {"PIC.", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WantsBufferedInput(c.Name), c.Buffered);
    auto reader = CreateReader(std::make_unique<MemoryStream>(FileOfWidth(c.Width)), c.Name, false);
    if (c.Width == 0) {
      EXPECT_EQ(reader, nullptr);
      continue;
    }
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Status, StatusOk);
    // MaxX is the last column's index, so a picture 4 wide reports 3.
    EXPECT_EQ(reader->MaxX + 1, c.Width);
  }
}

TEST(CreateReader, PngAndJpegHaveReadersOfTheirOwn) {
  // Bytes of neither format: the reader is made and refuses them.
  for (const char* name : {"PIC.PNG", "pic.png", "PIC.JPG", "PIC.JPEG", "PIC.JPE"}) {
    SCOPED_TRACE(name);
    auto reader = CreateReader(std::make_unique<MemoryStream>(FileOfWidth(2)), name, false);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Status, StatusBadFormat);
  }
}

TEST(CreateReader, TgaAndBmpTakeTheFlipOfTheCall) {
  struct Case {
    std::string Name;
    Bytes File;
    // Its size also serves as the line length for ReadLines: 6 bytes for the TGA, 3 for the BMP,
    // whose padding byte is not delivered.
    Bytes TopLine;
    Bytes BottomLine;
  };
  const std::vector<Case> cases = {
      {"P.TGA", TgaFile(), {1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16}},
      {"P.BMP", BmpFile(), {1, 2, 3}, {11, 12, 13}},
  };
  for (const auto& c : cases) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(c.Name + (flip ? " flipped" : ""));
      auto reader = CreateReader(std::make_unique<MemoryStream>(c.File), c.Name, flip);
      ASSERT_NE(reader, nullptr);
      // Without flip the picture comes top line first, with flip in file order.
      auto lines = testing_support::ReadLines(*reader, static_cast<uint32_t>(c.TopLine.size()), 2);
      EXPECT_EQ(lines[0], flip ? c.BottomLine : c.TopLine);
      EXPECT_EQ(lines[1], flip ? c.TopLine : c.BottomLine);
    }
  }
}

// Without any colour table the indices are grey levels: still a GIF reader.
TEST(CreateReader, AGifWithoutAnyColourTableFindsTheGifReader) {
  Bytes file = GifFile();
  // The flag and the table must go together: with the flag cleared, the image descriptor has to
  // follow directly after the 13-byte header.
  file[10] = 0;
  file.erase(file.begin() + 13, file.begin() + 19);
  auto reader = CreateReader(std::make_unique<MemoryStream>(file), "P.GIF", false);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->MaxX, 2);
}

// A palette wins even when the grey flag is set, and grey wins over the bit count, so grey at 16
// bits is KindGrey. Eight bits with neither flag is KindOther, not Kind8.
TEST(OutputKindOf, PalettedBeforeGreyBeforeBits) {
  struct Case {
    bool Paletted;
    bool Grey;
    uint8_t Bits;
    OutputKind Kind;
  };
  const std::vector<Case> cases = {
      {true, false, 24, Kind8},      {true, true, 24, Kind8},      {false, true, 16, KindGrey},
      {false, false, 16, Kind16},    {false, false, 24, Kind24},   {false, false, 32, Kind32},
      {false, true, 8, KindGrey},    {false, false, 8, KindOther},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutputKindOf(c.Paletted, c.Grey, c.Bits), c.Kind) << c.Paletted << c.Grey << int{c.Bits};
}

TEST(OutputTakesKind, EachFormatRefusesWhatItCannotHold) {
  // Kinds in the order 8, g, 16, 24, 32, other. An extension no format writes
  // passes: it is refused later, when no writer can be made.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TGA", "yyyyyy"}, {"PCX", "yyyyyy"}, {"GIF", "ynnnnn"}, {"DIS", "nnnynn"},
      {"BMP", "yyyyyy"}, {"", "yyyyyy"},    {"XYZ", "yyyyyy"}, {"gif", "yyyyyy"},
      {"PNG", "yyyyyy"}, {"JPG", "yyyyyy"},
  };
  for (const auto& [extension, takes] : cases) {
    // Collects one letter per kind, so a mismatch shows the whole row at once. DIS gives nnnynn
    // because it takes only Kind24. Lower-case gif passes everything, as the extension is compared
    // as written.
    std::string got;
    for (OutputKind kind : {Kind8, KindGrey, Kind16, Kind24, Kind32, KindOther})
      got += OutputTakesKind(extension, kind) ? 'y' : 'n';
    EXPECT_EQ(got, takes) << extension;
  }
}

TEST(OutputPalettedByDefault, GifPcxAndPng) {
  for (const char* extension : {"GIF", "PCX", "PNG"}) EXPECT_TRUE(OutputPalettedByDefault(extension)) << extension;
  for (const char* extension : {"TGA", "DIS", "BMP", "JPG", "", "gif", "XYZ"})
    EXPECT_FALSE(OutputPalettedByDefault(extension)) << extension;
}

TEST(PictureFormats, EachExtensionIsOneRowThatReadsOrWrites) {
  std::set<std::string_view> seen;
  for (const PictureFormat& format : PictureFormats()) {
    EXPECT_TRUE(seen.insert(format.Extension).second) << format.Extension;
    // One of the two is enough: BMP has a reader, but CreateWriter answers NoWriter for it.
    EXPECT_TRUE(format.OpenReader || format.MakeWriter) << format.Extension;
    // FormatExtension returns at most three characters, so a longer entry could never match one of
    // its results.
    EXPECT_EQ(format.Extension.size(), 3u);
  }
}

TEST(CreateWriter, ChoosesByExtensionAsWritten) {
  struct Case {
    std::string Name;
    uint8_t Kind;
    WriterResult Result;
    Bytes Start;  // of the file the writer makes
  };
  const std::vector<Case> cases = {
      {"OUT.TGA", 24, WriterResult::Made, {0, 0, 2}},
      {"DIR\\OUT.TGAX", 24, WriterResult::Made, {0, 0, 2}},
      {"OUT.GIF", 8, WriterResult::Made, {'G', 'I', 'F', '8', '7', 'a'}},
      {"OUT.PCX", 8, WriterResult::Made, {0x0A, 5, 1, 8}},
      {"OUT.DIS", 24, WriterResult::Made, {4, 0, 2, 0}},
      {"OUT.BMP", 24, WriterResult::NoWriter, {}},
      {"OUT.XYZ", 24, WriterResult::NoWriter, {}},
      {"OUT", 24, WriterResult::NoWriter, {}},
      {"OUT.TGA\\X", 24, WriterResult::NoWriter, {}},
      {"out.tga", 24, WriterResult::NoWriter, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Names the callback was asked to create. It must stay empty when no writer fits, so that an
    // unknown extension leaves no file behind.
    std::vector<std::string> created;
    Bytes file;
    {
      auto result = CreateWriter(c.Name, 4, 2, c.Kind, false, [&](const std::string& name) {
        created.push_back(name);
        return std::make_unique<CapturedStream>(&file);
      });
      EXPECT_EQ(result.Result, c.Result);
      EXPECT_EQ(result.Writer != nullptr, c.Result == WriterResult::Made);
    }
    bool made = c.Result == WriterResult::Made;
    EXPECT_EQ(created, made ? std::vector<std::string>{c.Name} : std::vector<std::string>{});
    // Guards the iterator range below, which would run past the end of a shorter file.
    ASSERT_GE(file.size(), c.Start.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(c.Start.size())), c.Start);
  }
}

// A null stream and a stream already in error must both give CantCreate. DIS is asked for 8 bits
// here, which OutputTakesKind refuses, yet the stream failure is what gets reported.
TEST(CreateWriter, StreamThatCannotBeCreated) {
  for (const std::string name : {"OUT.TGA", "OUT.PCX", "OUT.DIS", "OUT.GIF"}) {
    SCOPED_TRACE(name);
    auto missing = CreateWriter(name, 4, 2, 8, false, [](const std::string&) { return nullptr; });
    EXPECT_EQ(missing.Result, WriterResult::CantCreate);
    EXPECT_EQ(missing.Writer, nullptr);
    auto failed = CreateWriter(name, 4, 2, 8, false, [](const std::string&) {
      auto stream = std::make_unique<MemoryStream>();
      stream->Status = StreamError;
      return stream;
    });
    EXPECT_EQ(failed.Result, WriterResult::CantCreate);
  }
}

TEST(CreateWriter, PassesSizeKindAndGreyToTheWriter) {
  Bytes file;
  {
    // Width 0x0102 and height 0x0304 have four different bytes, so swapped dimensions or a wrong
    // byte order would show.
    auto result = CreateWriter("G.TGA", 0x0102, 0x0304, 8, true,
                               [&](const std::string&) { return std::make_unique<CapturedStream>(&file); });
    ASSERT_EQ(result.Result, WriterResult::Made);
  }
  // No line was written, so this is the bare 18-byte header: type 3 for grey, the sizes low byte
  // first, 8 bits, and 0x20 for top line first.
  EXPECT_EQ(file, (Bytes{0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0x04, 0x03, 8, 0x20}));
  {
    auto result = CreateWriter("P.DIS", 0x0102, 0x0304, 24, false,
                               [&](const std::string&) { return std::make_unique<CapturedStream>(&file); });
    ASSERT_EQ(result.Result, WriterResult::Made);
  }
  // The four bytes replace the TGA header captured before in the same vector; they are not
  // appended to it.
  EXPECT_EQ(file, (Bytes{0x02, 0x01, 0x04, 0x03}));
  // A grey PCX carries a grey ramp as its palette.
  {
    auto result = CreateWriter("G.PCX", 1, 1, 8, true,
                               [&](const std::string&) { return std::make_unique<CapturedStream>(&file); });
    ASSERT_EQ(result.Result, WriterResult::Made);
    uint8_t pixel[2] = {0, 0};
    result.Writer->WriteLine(pixel);
  }
  Bytes ramp = {0x0C};
  // Levels lose their two low bits, as after a trip through six-bit palette values: 255 becomes 63
  // and comes back as 252.
  for (int level = 0; level < 256; ++level) ramp.insert(ramp.end(), 3, static_cast<uint8_t>(level & 0xFC));
  // A 128-byte header, two bytes for the single line, then the 0x0C marker and 768 palette bytes,
  // 899 in all. The marker therefore sits at offset 130.
  ASSERT_EQ(file.size(), 128u + 2 + ramp.size());
  EXPECT_EQ(Bytes(file.begin() + 130, file.end()), ramp);
}
