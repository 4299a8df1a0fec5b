#include "formats/tga.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/test_support.h"

using Bytes = std::vector<uint8_t>;
using testing_support::Join;
using testing_support::PutU16;

using testing_support::CapturedStream;

using testing_support::ReadLines;

namespace {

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

std::unique_ptr<TgaReader> OpenTga(const Bytes& file, bool flip) {
  return std::make_unique<TgaReader>(std::make_unique<MemoryStream>(file), flip);
}



}  // namespace

// Two lines, A stored first in the file, B second.
struct OrderCase {
  uint8_t Type;
  uint8_t Depth;
  uint8_t Descriptor;
  bool Flip;
  Bytes LineA;
  Bytes LineB;
  bool FileOrder;  // A delivered first
  uint8_t BitsPerPixel;
  bool Grey;
};

TEST(TgaReader, DeliversLinesInTheOrderOfDescriptorAndFlip) {
  const Bytes rgbA = {1, 2, 3, 4, 5, 6}, rgbB = {7, 8, 9, 10, 11, 12};
  const Bytes hiA = {0x1F, 0x00, 0xE0, 0x03}, hiB = {0x00, 0x7C, 0xFF, 0xFF};
  const Bytes quadA = {1, 2, 3, 0xA1, 4, 5, 6, 0xA2}, quadB = {7, 8, 9, 0xB1, 10, 11, 12, 0xB2};
  const Bytes greyA = {10, 20}, greyB = {30, 40};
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
  auto reader = OpenTga(Join({TgaHeader(2, 3, 5, 24, 0x20, 7), Bytes(45, 0)}), false);
  EXPECT_EQ(reader->TopMargin, 7);
  EXPECT_EQ(reader->MaxX, 2);
  EXPECT_EQ(reader->MaxY, 4);
  EXPECT_EQ(reader->LineBytes, 9);
  EXPECT_EQ(reader->FileLineSize, 9);
  EXPECT_EQ(reader->DataStart, 18);
  EXPECT_FALSE(reader->Reverse);
  auto bottomUp = OpenTga(Join({TgaHeader(2, 3, 5, 24, 0x00), Bytes(45, 0)}), false);
  EXPECT_TRUE(bottomUp->Reverse);
  EXPECT_EQ(bottomUp->DataStart, 18 + 45);
}

TEST(TgaReader, WidthZeroTakesTheFallbackSizeThroughSetSize) {
  auto reader = OpenTga(Join({TgaHeader(2, 0, 0, 16, 0x20), Bytes(8, 0)}), false);
  ASSERT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->MaxX, 65535);
  reader->SetSize(319, 199);
  EXPECT_EQ(reader->LineBytes, 640);
  EXPECT_EQ(reader->LineSize, 640);
  EXPECT_EQ(reader->FileLineSize, 640);
}

TEST(TgaReader, HeaderCutShortReadsAsSizeLessTrueColour) {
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
    EXPECT_EQ(reader->ExtraBytesPerByte, 1);
    EXPECT_EQ(reader->LineSize, 2);
    EXPECT_EQ(reader->FileLineSize, 4);
    for (int pass = 0; pass < 2; ++pass) {
      reader->Restart();
      auto lines = ReadLines(*reader, 2, 2);
      EXPECT_EQ(lines[0], c.First);
      EXPECT_EQ(lines[1], c.Second);
    }
  }
}

TEST(TgaReader, ColourMappedPaletteAndPixelsAtFixedOffsets) {
  Bytes header = TgaHeader(1, 3, 2, 8, 0x00);
  header[1] = 1;
  header[5] = 16;  // map fields that disagree with the fixed layout are not looked at
  header[7] = 16;
  Bytes map(768, 0);
  map[0] = 40, map[1] = 80, map[2] = 200;         // entry 0: blue, green, red
  map[765] = 4, map[766] = 8, map[767] = 255;     // entry 255
  const Bytes bottom = {0, 1, 2}, top = {255, 254, 253};
  auto reader = OpenTga(Join({header, map, bottom, top}), false);
  ASSERT_EQ(reader->Status, StatusOk);
  EXPECT_FALSE(reader->Grey);
  EXPECT_EQ(reader->BitsPerPixel, 8);
  EXPECT_EQ(reader->PalettePosition(), 18);
  Palette palette{};
  reader->ReadPalette(palette);
  EXPECT_EQ(reader->Status, StatusOk);
  EXPECT_EQ((Bytes{palette[0], palette[1], palette[2]}), (Bytes{50, 20, 10}));
  EXPECT_EQ((Bytes{palette[765], palette[766], palette[767]}), (Bytes{63, 2, 1}));
  auto lines = ReadLines(*reader, 3, 2);
  EXPECT_EQ(lines[0], top);
  EXPECT_EQ(lines[1], bottom);

  auto forward = OpenTga(Join({header, map, bottom, top}), true);
  EXPECT_EQ(forward->DataStart, 786);
  EXPECT_EQ(ReadLines(*forward, 3, 1)[0], bottom);
}

struct RunCase {
  std::string Name;
  uint8_t Type;
  uint8_t Depth;
  uint16_t Width;
  Bytes Packets;
  std::vector<Bytes> Lines;
  uint8_t BitsPerPixel;
};

TEST(TgaReader, RunLengthPacketsCutAtTheLineEnd) {
  const std::vector<RunCase> cases = {
      // A run of 4 on a 3-pixel line loses its 4th pixel; the next line
      // starts on a packet header.
      {"24-bit", 10, 24, 3,
       {0x83, 1, 2, 3, 0x00, 4, 5, 6, 0x81, 7, 8, 9},
       {{1, 2, 3, 1, 2, 3, 1, 2, 3}, {4, 5, 6, 7, 8, 9, 7, 8, 9}},
       24},
      // A raw packet of 3 on a 2-pixel line: its third pixel is read and lost.
      {"24-bit raw", 10, 24, 2,
       {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x01, 10, 11, 12, 13, 14, 15},
       {{1, 2, 3, 4, 5, 6}, {10, 11, 12, 13, 14, 15}},
       24},
      {"32-bit drops alpha", 10, 32, 4,
       {0x81, 1, 2, 3, 0xAA, 0x01, 4, 5, 6, 0xBB, 7, 8, 9, 0xCC, 0x83, 10, 11, 12, 0xDD},
       {{1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 10, 11, 12, 10, 11, 12, 10, 11, 12}},
       24},
      {"16-bit", 10, 16, 3, {0x82, 0x34, 0x12, 0x80, 0xFF, 0x7F, 0x01, 1, 2, 3, 4},
       {{0x34, 0x12, 0x34, 0x12, 0x34, 0x12}, {0xFF, 0x7F, 1, 2, 3, 4}}, 16},
      {"colour-mapped", 9, 8, 3, {0x84, 7, 0x02, 1, 2, 3}, {{7, 7, 7}, {1, 2, 3}}, 8},
      {"grey", 11, 8, 3, {0x00, 5, 0x81, 6}, {{5, 6, 6}, {0, 0, 0}}, 8},
      {"grey with second byte", 11, 16, 3, {0x00, 5, 1, 0x81, 6, 2}, {{5, 6, 6}, {0, 0, 0}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file = TgaHeader(c.Type, c.Width, static_cast<uint16_t>(c.Lines.size()), c.Depth, 0x00);
    if (c.Type == 9) file.resize(786, 0);
    file.insert(file.end(), c.Packets.begin(), c.Packets.end());
    for (bool flip : {false, true}) {
      auto reader = OpenTga(file, flip);
      ASSERT_EQ(reader->Status, StatusOk);
      EXPECT_TRUE(reader->RunLength);
      EXPECT_FALSE(reader->Reverse);  // packets only run forwards
      EXPECT_EQ(reader->BitsPerPixel, c.BitsPerPixel);
      EXPECT_EQ(reader->DropAlpha, c.Depth == 32);
      EXPECT_EQ(ReadLines(*reader, reader->LineSize, static_cast<int>(c.Lines.size())), c.Lines);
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
    auto reader = OpenTga(Join({TgaHeader(c.Type, 2, 2, c.Depth, 0x20), Bytes(16, 0)}), false);
    EXPECT_EQ(reader->Status, c.Status);
    if (c.Status == StatusOk) {
      EXPECT_EQ(reader->BitsPerPixel, c.BitsPerPixel);
    }
  }
}

TEST(TgaReader, TruncatedDataReadsZerosWithoutOverrun) {
  struct Case {
    std::string Name;
    Bytes File;
  };
  const std::vector<Case> cases = {
      {"raw", Join({TgaHeader(2, 4, 3, 24, 0x20), Bytes{9, 9, 9, 9, 9}})},
      {"raw reversed", Join({TgaHeader(2, 4, 3, 24, 0x00), Bytes{9, 9, 9, 9, 9}})},
      {"run-length", Join({TgaHeader(10, 4, 3, 24, 0x20), Bytes{0xFF, 9, 9}})},
      {"run-length 32", Join({TgaHeader(10, 4, 3, 32, 0x20), Bytes{0x7F, 9, 9, 9, 9, 9}})},
      {"grey pairs", Join({TgaHeader(3, 4, 3, 16, 0x20), Bytes{9, 9, 9}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto reader = OpenTga(c.File, false);
    ASSERT_EQ(reader->Status, StatusOk);
    for (int line = 0; line < 3; ++line) {
      Bytes buffer(reader->LineSize + 16, 0xEE);
      reader->ReadData(buffer.data(), reader->LineSize);
      for (size_t i = reader->LineSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "line " << line;
    }
    // Forward reads run dry: the last line is all zeros.
    if (!reader->Reverse) {
      reader->Restart();
      auto lines = ReadLines(*reader, reader->LineSize, 3);
      EXPECT_EQ(lines[2], Bytes(reader->LineSize, 0));
    }
  }
}

TEST(TgaReader, LongPacketsNeverWritePastTheRequest) {
  // Runs of 128 pixels against requests of 1..5 bytes.
  Bytes file = TgaHeader(10, 1000, 1, 32, 0x20);
  for (int i = 0; i < 20; ++i) file.insert(file.end(), {0xFF, 1, 2, 3, 4, 0x7F});
  auto reader = OpenTga(file, false);
  for (uint32_t count = 1; count <= 5; ++count) {
    Bytes buffer(count + 8, 0xEE);
    reader->ReadData(buffer.data(), count);
    for (size_t i = count; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
  }
}

TEST(TgaReader, SplitReadsOfOneLine) {
  const Bytes top = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const Bytes bottom(20, 0x55);
  auto reader = OpenTga(Join({TgaHeader(2, 5, 2, 32, 0x00), bottom, top}), false);
  Bytes first(12), rest(8);
  reader->ReadData(first.data(), 12);
  reader->ReadData(rest.data(), 8);
  EXPECT_EQ(first, Bytes(top.begin(), top.begin() + 12));
  EXPECT_EQ(rest, Bytes(top.begin() + 12, top.end()));
  EXPECT_EQ(ReadLines(*reader, 20, 1)[0], bottom);
}

struct WriterCase {
  std::string Name;
  uint8_t Kind;
  bool Gray;
  Bytes Header;
  Bytes Line;  // one line of the kind for a 2-pixel picture
};

TEST(TgaWriter, HeadersAndLinesOfEachKind) {
  const std::vector<WriterCase> cases = {
      {"256 colours", 8, false, {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 2, 0, 3, 0, 8, 0x20}, {5, 6}},
      {"grey", 8, true, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 8, 0x20}, {100, 200}},
      {"16-bit", 16, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 16, 0x20}, {0x1F, 0x7C, 0xE0, 0x03}},
      {"24-bit", 24, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 24, 0x20}, {1, 2, 3, 4, 5, 6}},
      {"32-bit", 32, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 32, 0x20}, {1, 2, 3, 0, 4, 5, 6, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file;
    {
      auto writer = MakeTgaWriter(std::make_unique<CapturedStream>(&file), 2, 3, c.Kind, c.Gray);
      ASSERT_TRUE(writer);
      Bytes line = c.Line;
      line.resize(64, 0xEE);  // only the line length is taken
      for (int i = 0; i < 3; ++i) writer->WriteLine(line.data());
    }
    Bytes expected = c.Header;
    if (c.Kind == 8 && !c.Gray) expected.resize(786, 0);
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), c.Line.begin(), c.Line.end());
    EXPECT_EQ(file, expected);
  }
}

TEST(TgaWriter, PaletteGoesTo18AsBlueGreenRedTimesFour) {
  Palette palette{};
  for (int i = 0; i < 256; ++i) {
    palette[3 * i] = static_cast<uint8_t>(i % 64);             // red
    palette[3 * i + 1] = static_cast<uint8_t>((i / 4) % 64);   // green
    palette[3 * i + 2] = static_cast<uint8_t>(63 - i % 64);    // blue
  }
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
  ASSERT_EQ(file.size(), 788u);
  for (int i = 0; i < 256; ++i) {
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
  EXPECT_EQ(back, palette);
  EXPECT_EQ(ReadLines(*reader, 1, 2), (std::vector<Bytes>{{7}, {9}}));
}

TEST(TgaWriter, FailedStreamMakesNoWriter) {
  EXPECT_FALSE(MakeTgaWriter(nullptr, 2, 2, 24, false));
  auto failed = std::make_unique<MemoryStream>();
  failed->Status = StreamError;
  EXPECT_FALSE(MakeTgaWriter(std::move(failed), 2, 2, 24, false));
}

// ImageMagick decodes what the writer made, as red, green, blue bytes.
TEST(TgaWriter, ImageMagickReadsTheOutput) {
  testing_support::TempDir dir;
  struct Case {
    std::string Name;
    uint8_t Kind;
    bool Gray;
    Bytes Line0, Line1;
    Bytes Rgb;  // both lines, top first
  };
  const std::vector<Case> cases = {
      {"24-bit", 24, false, {10, 20, 30, 40, 50, 60}, {70, 80, 90, 1, 2, 3},
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 3, 2, 1}},
      {"32-bit", 32, false, {10, 20, 30, 255, 40, 50, 60, 255}, {70, 80, 90, 255, 1, 2, 3, 255},
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 3, 2, 1}},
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
    auto path = dir / ("out" + std::to_string(c.Kind) + (c.Gray ? "g" : "") + ".tga");
    testing_support::WriteFileBytes(path, file);
    auto result = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 rgb:-");
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(Bytes(result.Out.begin(), result.Out.end()), c.Rgb);
  }
}

TEST(TgaWriter, ImageMagickReadsTheColourMappedOutput) {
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
    writer->WritePalette(palette);
  }
  auto path = dir / "map.tga";
  testing_support::WriteFileBytes(path, file);
  auto result = testing_support::RunCommand("/usr/bin/convert '" + path.string() + "' -depth 8 rgb:-");
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(Bytes(result.Out.begin(), result.Out.end()), (Bytes{64, 128, 192, 252, 0, 0, 0, 0, 252}));
}
