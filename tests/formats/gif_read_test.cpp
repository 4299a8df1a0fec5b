#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/test_support.h"
#include "gif_pictures.h"
#include "formats/picture.h"

using testing_support::Mismatch;
using testing_support::ReadFileBytes;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

using namespace gif_pictures;

namespace {

Palette SomePalette() {
  Palette palette{};
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>((i * 7 + 3) & 63);
  return palette;
}

std::vector<uint8_t> WriteGifFile(const Picture& picture, const Palette& palette) {
  return gif_pictures::WriteGifFile(picture, &palette);
}

std::unique_ptr<PictureReader> OpenGif(const std::vector<uint8_t>& file) {
  return MakeGifReader(std::make_unique<MemoryStream>(file));
}

// Reads total bytes in requests of the given sizes, cycled.
std::vector<uint8_t> ReadInPieces(PictureReader& reader, size_t total, const std::vector<size_t>& pieces) {
  std::vector<uint8_t> pixels(total, 0xEE);
  size_t done = 0;
  for (size_t i = 0; done < total; ++i) {
    size_t count = std::min(pieces[i % pieces.size()], total - done);
    reader.ReadData(pixels.data() + done, static_cast<uint32_t>(count));
    done += count;
  }
  return pixels;
}

// Hand-made code streams: codes with their widths, least significant bit first.
std::vector<uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codes) {
  std::vector<uint8_t> bytes;
  size_t bit = 0;
  for (auto [code, width] : codes)
    for (int b = 0; b < width; ++b, ++bit) {
      if (bit / 8 >= bytes.size()) bytes.push_back(0);
      bytes[bit / 8] |= static_cast<uint8_t>(((code >> b) & 1) << (bit % 8));
    }
  return bytes;
}

struct GifFixture {
  uint16_t Width = 4;
  uint16_t Height = 1;
  int TableBits = 8;  // 0: no global table
  std::vector<uint8_t> BeforeImage;
  uint8_t ImageFlags = 0;
  std::vector<uint8_t> LocalTable;
  int MinCodeSize = 8;
  std::vector<uint8_t> Data;
  size_t BlockSize = 255;
  bool Terminated = true;
};

std::vector<uint8_t> BuildGif(const GifFixture& f) {
  std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a'};
  testing_support::PutU16(bytes, 999);  // the screen size is not the picture's
  testing_support::PutU16(bytes, 888);
  bytes.push_back(f.TableBits ? static_cast<uint8_t>(0x80 | 0x70 | (f.TableBits - 1)) : 0x70);
  bytes.push_back(0);
  bytes.push_back(0);
  if (f.TableBits)
    for (int i = 0; i < 3 << f.TableBits; ++i) bytes.push_back(static_cast<uint8_t>(255 - i));
  bytes.insert(bytes.end(), f.BeforeImage.begin(), f.BeforeImage.end());
  bytes.push_back(',');
  for (int i = 0; i < 4; ++i) bytes.push_back(0);
  testing_support::PutU16(bytes, f.Width);
  testing_support::PutU16(bytes, f.Height);
  bytes.push_back(f.ImageFlags);
  bytes.insert(bytes.end(), f.LocalTable.begin(), f.LocalTable.end());
  bytes.push_back(static_cast<uint8_t>(f.MinCodeSize));
  for (size_t pos = 0; pos < f.Data.size(); pos += f.BlockSize) {
    size_t length = std::min(f.BlockSize, f.Data.size() - pos);
    bytes.push_back(static_cast<uint8_t>(length));
    bytes.insert(bytes.end(), f.Data.begin() + pos, f.Data.begin() + pos + length);
  }
  if (f.Terminated) {
    bytes.push_back(0);
    bytes.push_back(';');
  }
  return bytes;
}

// Interlaced rows come every 8th from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1.
std::vector<uint8_t> StoredOrder(const std::vector<uint8_t>& display, int width, int height) {
  std::vector<uint8_t> stored;
  const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = starts[pass]; y < height; y += steps[pass])
      stored.insert(stored.end(), display.begin() + y * width, display.begin() + (y + 1) * width);
  return stored;
}

}  // namespace

TEST(GifReader, ReportsTheImageSizeAndLayout) {
  auto reader = OpenGif(WriteGifFile(Noise(37, 11, 1), SomePalette()));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Status, StatusOk);
  EXPECT_EQ(reader->MaxX, 36);
  EXPECT_EQ(reader->MaxY, 10);
  EXPECT_EQ(reader->LineBytes, 37);
  EXPECT_EQ(reader->PlaneBytes, 37);
  EXPECT_EQ(reader->BitsPerPixel, 8);
  EXPECT_EQ(reader->Planes, 1);
  EXPECT_EQ(reader->Flags, SplitReads);
  EXPECT_FALSE(reader->Grey);
  EXPECT_EQ(reader->TopMargin, 0);
  EXPECT_EQ(reader->PalettePosition(), 13);
  Palette palette{};
  reader->ReadPalette(palette);
  EXPECT_EQ(palette, SomePalette());
  EXPECT_EQ(reader->Status, StatusOk);
}

// The image descriptor's size counts, not the screen's.
TEST(GifReader, SizeComesFromTheImageDescriptor) {
  GifFixture f;
  f.Width = 300;
  f.Height = 2;
  auto reader = OpenGif(BuildGif(f));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->MaxX, 299);
  EXPECT_EQ(reader->MaxY, 1);
}

// An image's own table is enough; a file too short for its header holds no
// picture.
TEST(GifReader, LocalTableWithoutAGlobalOne) {
  GifFixture f;
  f.TableBits = 0;
  f.ImageFlags = 0x81;
  f.LocalTable = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  f.MinCodeSize = 2;
  f.Data = PackCodes({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {5, 4}});
  auto local = OpenGif(BuildGif(f));
  ASSERT_NE(local, nullptr);
  Palette palette;
  palette.fill(0x77);
  local->ReadPalette(palette);
  EXPECT_EQ(local->Status, StatusOk);
  EXPECT_EQ(local->PalettePosition(), 13 + 10);
  for (int i = 0; i < 768; ++i) EXPECT_EQ(palette[i], i < 12 ? f.LocalTable[i] >> 2 : 0) << i;
  EXPECT_EQ(ReadInPieces(*local, 4, {4}), (std::vector<uint8_t>{1, 2, 3, 0}));
  for (const std::vector<uint8_t>& cut : {std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 0}, std::vector<uint8_t>{}}) {
    auto reader = OpenGif(cut);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Status, StatusBadFormat);
  }
  auto missing = MakeGifReader(nullptr);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Status, StatusCantOpen);
}

// Requests of any size, across table resets, give the written pixels back.
TEST(GifReader, ReadsWhatTheWriterWroteForAnySplitOfRequests) {
  struct Case {
    const char* Name;
    Picture Pixels;
  };
  const Case pictures[] = {
      {"noise with a reset", Noise(1000, 5, 2)},
      {"few values", Noise(123, 45, 3, 5)},
      {"one value, code limit reset", OneValue(1000, 400, 7)},
      {"runs, store limit reset", RandomThenRuns()},
      {"one pixel", OneValue(1, 1, 42)},
  };
  for (const auto& c : pictures) {
    const auto file = WriteGifFile(c.Pixels, SomePalette());
    const size_t total = c.Pixels.Pixels.size();
    const std::vector<std::vector<size_t>> splits = {
        {1}, {c.Pixels.Width}, {total}, {7, 1, 300, 2, 97, 96, 98}, {c.Pixels.Width + 1u}, {4095, 4096, 4097}};
    for (const auto& split : splits) {
      SCOPED_TRACE(std::string(c.Name) + ", first request " + std::to_string(split[0]));
      auto reader = OpenGif(file);
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(Mismatch(ReadInPieces(*reader, total, split), c.Pixels.Pixels), "");
    }
  }
}

TEST(GifReader, RestartDeliversTheSamePixelsAgain) {
  const Picture picture = Noise(1000, 9, 4);
  auto reader = OpenGif(WriteGifFile(picture, SomePalette()));
  ASSERT_NE(reader, nullptr);
  Palette palette{};
  reader->ReadPalette(palette);
  const size_t total = picture.Pixels.size();
  EXPECT_EQ(Mismatch(ReadInPieces(*reader, total, {1000}), picture.Pixels), "");
  reader->Restart();
  EXPECT_EQ(Mismatch(ReadInPieces(*reader, total, {1000}), picture.Pixels), "");
  // Also after a pass that stopped halfway, inside a string.
  reader->Restart();
  ReadInPieces(*reader, 4321, {13});
  reader->Restart();
  EXPECT_EQ(Mismatch(ReadInPieces(*reader, total, {333}), picture.Pixels), "");
}

// Code streams worked out by hand, minimum code size 2: clear 4, end 5,
// first free code 6, three-bit codes until code 7 is defined.
TEST(GifReader, HandMadeCodeStreams) {
  struct Case {
    const char* Name;
    std::vector<std::pair<int, int>> Codes;
    uint16_t Width;
    std::vector<uint8_t> Pixels;  // 0xEE: left as it was
  };
  const Case cases[] = {
      {"plain", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, 5, {1, 2, 1, 2, 0xEE}},
      // After a clear code its first pixel comes before the next code's.
      {"clear inside", {{4, 3}, {1, 3}, {2, 3}, {4, 3}, {3, 3}, {0, 3}, {5, 3}}, 4, {1, 2, 3, 0}},
      {"clear codes in a row", {{4, 3}, {4, 3}, {4, 3}, {2, 3}, {5, 3}}, 1, {2}},
      // KwKwK: code 6 arrives while it is being defined: 1 then 1 1.
      {"code being defined", {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, 3, {1, 1, 1}},
      // Beyond the next code: read as the entry being defined, and later
      // codes see it as that entry (7 = 6 + its first character).
      {"beyond the table", {{4, 3}, {1, 3}, {7, 3}, {7, 3}, {5, 4}}, 6, {1, 1, 1, 1, 1, 1}},
      // A code beyond the table right after a clear reads as 0.
      {"beyond after clear", {{4, 3}, {7, 3}, {2, 3}, {5, 3}}, 2, {0, 2}},
      // The widths grow when the next code reaches 8: 6 and 7 defined by the
      // second and third codes, the fourth is read with 4 bits.
      {"widening", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {8, 4}, {5, 4}}, 6, {1, 2, 3, 3, 3, 0xEE}},
      // The end code right after a clear ends the picture.
      {"end after clear", {{4, 3}, {1, 3}, {4, 3}, {5, 3}}, 3, {1, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    GifFixture f;
    f.Width = c.Width;
    f.MinCodeSize = 2;
    f.Data = PackCodes(c.Codes);
    const auto file = BuildGif(f);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{c.Width}}) {
      SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
      auto reader = OpenGif(file);
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(ReadInPieces(*reader, c.Width, {piece}), c.Pixels);
    }
  }
}

// After the end code nothing more is decoded: requests leave the buffer alone.
TEST(GifReader, NothingAfterTheEndCode) {
  GifFixture f;
  f.MinCodeSize = 2;
  f.Data = PackCodes({{4, 3}, {1, 3}, {5, 3}, {0, 3}, {0, 3}, {0, 3}});
  auto reader = OpenGif(BuildGif(f));
  ASSERT_NE(reader, nullptr);
  std::vector<uint8_t> first(2, 0xEE), second(3, 0xEE);
  reader->ReadData(first.data(), 2);
  reader->ReadData(second.data(), 3);
  EXPECT_EQ(first, (std::vector<uint8_t>{1, 0xEE}));
  EXPECT_EQ(second, std::vector<uint8_t>(3, 0xEE));
  uint8_t untouched = 0xEE;
  reader->ReadData(&untouched, 0);
  EXPECT_EQ(untouched, 0xEE);
}

// When the data stops before the end code, whatever is missing reads as zeros.
TEST(GifReader, DataEndingEarlyReadsAsZeros) {
  const Picture picture = Noise(700, 3, 5);
  const auto full = WriteGifFile(picture, SomePalette());
  struct Case {
    const char* Name;
    size_t Keep;  // bytes of the file kept
    bool Terminate;
  };
  const size_t firstBlockEnd = 792 + 1 + full[792];
  const Case cases[] = {
      {"zero-length sub-block after the first", firstBlockEnd, true},
      {"end of file after the first sub-block", firstBlockEnd, false},
      {"end of file inside a sub-block", firstBlockEnd + 100, false},
      {"no data at all", 792, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> file(full.begin(), full.begin() + c.Keep);
    if (c.Terminate) file.push_back(0);
    auto reader = OpenGif(file);
    ASSERT_NE(reader, nullptr);
    for (size_t piece : {size_t{1}, size_t{700}, picture.Pixels.size()}) {
      reader->Restart();
      auto pixels = ReadInPieces(*reader, picture.Pixels.size(), {piece});
      size_t good = 0;
      while (good < pixels.size() && pixels[good] == picture.Pixels[good]) ++good;
      EXPECT_LT(good, pixels.size());
      if (c.Keep > 792) {
        EXPECT_GT(good, 200u);
      }
      EXPECT_EQ(Mismatch(std::vector<uint8_t>(pixels.begin() + good, pixels.end()),
                         std::vector<uint8_t>(pixels.size() - good, 0)),
                "");
    }
  }
}

// Extensions before the image, sorted and small global tables, local tables
// that win over the global one, an interlace flag on a one-line picture.
TEST(GifReader, HandMadeLayouts) {
  const auto codes = PackCodes({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {5, 4}});
  const std::vector<uint8_t> pixels = {1, 2, 3, 0};
  const std::vector<uint8_t> comment = {'!', 0xFE, 5, 'h', 'e', 'l', 'l', 'o', 3, 'a', 'b', 'c', 0};
  const std::vector<uint8_t> control = {'!', 0xF9, 4, 0x01, 10, 0, 3, 0};
  const std::vector<uint8_t> junk = {0x00, 0x17};
  struct Case {
    const char* Name;
    int TableBits;
    std::vector<uint8_t> BeforeImage;
    uint8_t ImageFlags;
    size_t LocalEntries;
  };
  const Case cases[] = {
      {"two-entry global table", 1, {}, 0, 0},
      {"sixteen-entry global table", 4, {}, 0, 0},
      {"comment and graphic control", 8, comment, 0, 0},
      {"stray bytes before the image", 2, junk, 0, 0},
      {"four-entry local table", 2, control, 0x81, 4},
      {"256-entry local table", 8, {}, 0x87, 256},
      {"interlace flag", 2, {}, 0x40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    GifFixture f;
    f.TableBits = c.TableBits;
    f.BeforeImage = c.BeforeImage;
    f.ImageFlags = c.ImageFlags;
    f.LocalTable.assign(3 * c.LocalEntries, 0x2C);  // image separators, to trip a wrong skip
    f.MinCodeSize = 2;
    f.Data = codes;
    auto reader = OpenGif(BuildGif(f));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->BitsPerPixel, 8);
    EXPECT_EQ(reader->Planes, 1);
    Palette palette{};
    palette.fill(0x99);
    reader->ReadPalette(palette);
    EXPECT_EQ(reader->Status, StatusOk);
    const int entries = 1 << c.TableBits;
    if (c.LocalEntries) {
      for (size_t i = 0; i < 768; ++i) EXPECT_EQ(palette[i], i < 3 * c.LocalEntries ? 0x2C >> 2 : 0) << "byte " << i;
    } else {
      for (int i = 0; i < 768; ++i) EXPECT_EQ(palette[i], i < 3 * entries ? ((255 - i) & 255) >> 2 : 0) << "byte " << i;
    }
    EXPECT_EQ(ReadInPieces(*reader, 4, {1}), pixels);
  }
}

// No image to decode is refused: no image descriptor, a file cut off before
// the code size, or a code size outside 2..11.
TEST(GifReader, NoUsableImageIsBadFormat) {
  struct Case {
    const char* Name;
    int MinCodeSize;
    size_t Keep;  // bytes of the file kept, 0 all
    bool Trailer;
  };
  const Case cases[] = {
      {"code size 0", 0, 0, true},    {"code size 1", 1, 0, true},
      {"code size 12", 12, 0, true},  {"code size 255", 255, 0, true},
      {"no image descriptor", 8, 781, false}, {"no image descriptor, trailer", 8, 781, true},
      {"cut inside the descriptor", 8, 786, false}, {"cut before the code size", 8, 791, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    GifFixture f;
    f.MinCodeSize = c.MinCodeSize;
    f.Data = std::vector<uint8_t>(40, 0x55);
    std::vector<uint8_t> file = BuildGif(f);
    if (c.Keep) file.resize(c.Keep);
    if (c.Keep && c.Trailer) file.push_back(';');
    for (int tableBits : {8, 0}) {
      if (!tableBits) {  // the same without a global table
        file[10] = 0x70;
        file.erase(file.begin() + 13, file.begin() + 13 + 768);
      }
      auto reader = OpenGif(file);
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(reader->Status, StatusBadFormat);
      // Read anyway, it stays inside the buffer.
      std::vector<uint8_t> buffer(12, 0xEE);
      reader->ReadData(buffer.data() + 1, 10);
      EXPECT_EQ(buffer[0], 0xEE);
      EXPECT_EQ(buffer[11], 0xEE);
    }
  }
}

// Codes for an index picture, as an encoder that sends a root code for each
// pixel, except that a pixel repeated twice after a root is sent as the code
// being defined (KwKwK); the widths grow as a decoder's do, and a clear code
// follows a full table.
std::vector<std::pair<int, int>> RootCodes(const std::vector<uint16_t>& pixels, int minCodeSize) {
  const int clear = 1 << minCodeSize;
  int width = minCodeSize + 1, next = clear + 2;
  bool first = true, afterRoot = false;
  std::vector<std::pair<int, int>> codes = {{clear, width}};
  for (size_t i = 0; i < pixels.size();) {
    if (afterRoot && i + 1 < pixels.size() && pixels[i] == pixels[i - 1] && pixels[i + 1] == pixels[i]) {
      codes.push_back({next, width});
      i += 2;
      afterRoot = false;
    } else {
      codes.push_back({pixels[i], width});
      ++i;
      afterRoot = true;
    }
    if (!first) ++next;
    first = false;
    if (next == 1 << width && width < 12) ++width;
    if (next == 4096) {
      codes.push_back({clear, width});
      width = minCodeSize + 1, next = clear + 2;
      first = true, afterRoot = false;
    }
  }
  codes.push_back({clear + 1, width});
  return codes;
}

// Index pictures at every code size from 2 to 11, with and without a global
// table (then the indices are grey levels spread over 0..255 by the values
// the code size allows). Pillow decodes the same indices (their low byte
// above 8 bits). Its grey reading of a file without a table is the index
// itself, which is the spread at code size 8.
TEST(GifReader, EveryCodeSizeFromTwoToEleven) {
  REQUIRE_TOOLS("pillow");
  TempDir dir;
  struct Case {
    int MinCodeSize;
    bool Table;
  };
  std::vector<Case> cases;
  for (int size = 2; size <= 11; ++size) cases.push_back({size, true});
  for (int size : {2, 3, 4, 8, 9, 11}) cases.push_back({size, false});
  const uint16_t width = 61, height = 97;  // enough codes to fill the table at every size
  std::mt19937 random(11);
  std::vector<std::vector<uint8_t>> files;
  std::string command = "/usr/bin/python3 " + (dir / "decode.py").string() + " " + std::to_string(width) + " " +
                        std::to_string(height);
  for (const Case& c : cases) {
    std::vector<uint16_t> pixels(size_t{width} * height);
    // Random values, a quarter of them repeating the one before.
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<uint16_t>(i > 0 && random() % 4 == 0 ? pixels[i - 1] : random() % (1u << c.MinCodeSize));
    GifFixture f;
    f.Width = width;
    f.Height = height;
    f.TableBits = c.Table ? 8 : 0;
    f.MinCodeSize = c.MinCodeSize;
    f.Data = PackCodes(RootCodes(pixels, c.MinCodeSize));
    files.push_back(BuildGif(f));
    const auto path = dir / (std::to_string(files.size()) + ".gif");
    WriteFileBytes(path, files.back());
    command += " " + path.string();
  }
  const std::string decode =
      "import sys\n"
      "from PIL import Image\n"
      "w, h = int(sys.argv[1]), int(sys.argv[2])\n"
      "for name in sys.argv[3:]:\n"
      "    im = Image.open(name); im.load()\n"
      "    open(name + '.px', 'wb').write(im.crop((0, 0, w, h)).tobytes())  # the image, not the screen\n"
      "    print(im.mode)\n";
  WriteFileBytes(dir / "decode.py", std::vector<uint8_t>(decode.begin(), decode.end()));
  auto result = RunCommand(command);
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  std::istringstream modes(result.Out);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("code size " + std::to_string(c.MinCodeSize) + (c.Table ? "" : ", no table"));
    std::string mode;
    modes >> mode;
    EXPECT_EQ(mode, c.Table ? "P" : "L");
    const auto expected = ReadFileBytes(dir / (std::to_string(n + 1) + ".gif.px"));
    ASSERT_EQ(expected.size(), size_t{width} * height);
    auto reader = OpenGif(files[n]);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->Status, StatusOk);
    Palette palette;
    palette.fill(0x77);
    reader->ReadPalette(palette);
    ASSERT_EQ(reader->Status, StatusOk);
    const uint32_t top = (1u << c.MinCodeSize) - 1;
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t level = c.Table ? static_cast<uint8_t>(255 - 3 * i) >> 2 : i <= top ? static_cast<uint8_t>(i * 255 / top >> 2) : 0;
      ASSERT_EQ(palette[3 * i], level) << i;
      if (!c.Table && c.MinCodeSize == 8) {
        ASSERT_EQ(palette[3 * i], i >> 2);
      }
    }
    for (size_t piece : {size_t{1}, size_t{width}, expected.size()}) {
      reader->Restart();
      EXPECT_EQ(Mismatch(ReadInPieces(*reader, expected.size(), {piece}), expected), "");
    }
  }
}

// Files made by other programs.
TEST(GifReader, FilesFromOtherTools) {
  REQUIRE_TOOLS("pillow", "gifsicle", "convert", "gifbuild");
  TempDir dir;
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "out = sys.argv[1]\n"
      "w, h = 37, 21\n"
      "def make(colors):\n"
      "    im = Image.frombytes('P', (w, h), bytes(((x * 7 + y * 13) ^ (x * y)) % colors for y in range(h) for x in range(w)))\n"
      "    im.putpalette([(i * 37 + c * 91) % 256 for i in range(colors) for c in range(3)])\n"
      "    return im\n"
      "make(256).save(out + '/plain.gif', optimize=False, interlace=False)\n"
      "make(256).save(out + '/interlaced.gif', optimize=False, interlace=True)\n"
      "make(16).save(out + '/sixteen.gif', optimize=False, interlace=False, comment=b'made for a test', transparency=3)\n"
      "make(2).save(out + '/two.gif', optimize=False, interlace=False)\n"
      "for h in (1, 2, 3, 5):\n"
      "    im = Image.frombytes('P', (7, h), bytes((x * 5 + y * 3) % 11 for y in range(h) for x in range(7)))\n"
      "    im.putpalette([(i * 23 + c * 50) % 256 for i in range(16) for c in range(3)])\n"
      "    im.save(out + '/small%d.gif' % h, optimize=False)\n"
      "a = make(256); b = make(8)\n"
      "a.save(out + '/frames.gif', save_all=True, append_images=[b], optimize=False, interlace=False)\n"
      // giflib's gifbuild: a four-entry global table and an eight-entry local one.
      "rows = ['012345', '670123', '776655']\n"
      "text = 'screen width 6\\nscreen height 3\\nscreen colors 4\\nscreen background 0\\npixel aspect byte 0\\n'\n"
      "text += 'screen map\\n' + ''.join('rgb %03d %03d %03d is %d\\n' % (i * 60, 255 - i, i, i) for i in range(4)) + 'end\\n'\n"
      "text += 'image # 1\\nimage left 0\\nimage top 0\\nimage map\\n'\n"
      "text += ''.join('rgb %03d %03d %03d is %d\\n' % (i, i, i, i) for i in range(8)) + 'end\\n'\n"
      "text += 'image bits 6 by 3\\n' + '\\n'.join(rows) + '\\n'\n"
      "open(out + '/local.txt', 'w').write(text)\n";
  WriteFileBytes(dir / "make.py", std::vector<uint8_t>(script.begin(), script.end()));
  auto made = RunCommand("/usr/bin/python3 " + (dir / "make.py").string() + " " + dir.Path().string());
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const std::string d = dir.Path().string() + "/";
  const char* commands[] = {
      "gifsicle --comment 'from gifsicle' -i plain.gif -o gifsicle_interlaced.gif",
      "for h in 1 2 3 5; do gifsicle -i small$h.gif -o interlaced_height$h.gif || exit 1; done",
      "gifsicle --comment 'from gifsicle' --no-interlace sixteen.gif -o gifsicle_sixteen.gif",
      "convert plain.gif -set comment 'from ImageMagick' magick.gif",
      "convert plain.gif -interlace GIF magick_interlaced.gif",
      "gifbuild local.txt > local.gif",
  };
  for (const char* command : commands) {
    auto result = RunCommand("cd " + d + " && " + command);
    ASSERT_EQ(result.ExitCode, 0) << command << ": " << result.Err;
  }

  // What Pillow decodes is the reference: index bytes in display order, the
  // image's own table or else the global one, and whether it was interlaced.
  const std::string decode =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]); im.load()\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "bits = (data[10] & 7) + 1\n"
      "open(sys.argv[2], 'wb').write(im.tobytes())\n"
      "open(sys.argv[3], 'wb').write(data[13:13 + 3 * 2 ** bits])\n"
      "pos = 13 + (3 * 2 ** bits if data[10] & 0x80 else 0)\n"
      "while data[pos] != 0x2C:\n"
      "    if data[pos] == 0x21:\n"
      "        pos += 2\n"
      "        while data[pos]: pos += data[pos] + 1\n"
      "    pos += 1\n"
      "flags = data[pos + 9]\n"
      "if flags & 0x80: open(sys.argv[3], 'wb').write(data[pos + 10:pos + 10 + 3 * 2 ** ((flags & 7) + 1)])\n"
      "print(im.size[0], im.size[1], (flags >> 6) & 1)\n";
  WriteFileBytes(dir / "decode.py", std::vector<uint8_t>(decode.begin(), decode.end()));

  for (const char* name : {"plain.gif", "interlaced.gif", "sixteen.gif", "two.gif", "frames.gif",
                           "gifsicle_interlaced.gif", "gifsicle_sixteen.gif", "magick.gif", "magick_interlaced.gif",
                           "local.gif", "interlaced_height1.gif", "interlaced_height2.gif", "interlaced_height3.gif",
                           "interlaced_height5.gif"}) {
    SCOPED_TRACE(name);
    auto result = RunCommand("/usr/bin/python3 " + d + "decode.py " + d + name + " " + d + "px " + d + "pal");
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    int width = 0, height = 0, interlaced = 0;
    ASSERT_EQ(std::sscanf(result.Out.c_str(), "%d %d %d", &width, &height, &interlaced), 3);
    std::vector<uint8_t> expected = ReadFileBytes(dir / "px");
    ASSERT_EQ(expected.size(), size_t(width) * height);
    EXPECT_EQ(interlaced == 1, std::string(name).find("interlaced") != std::string::npos);
    const std::vector<uint8_t> table = ReadFileBytes(dir / "pal");
    if (std::string(name) == "local.gif") {
      EXPECT_EQ(expected, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 7, 7, 6, 6, 5, 5}));
      EXPECT_EQ(table.size(), 24u);  // the image's eight entries, not the screen's four
    }

    auto reader = OpenGif(ReadFileBytes(dir / name));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->MaxX + 1, width);
    EXPECT_EQ(reader->MaxY + 1, height);
    Palette palette{};
    reader->ReadPalette(palette);
    for (size_t i = 0; i < 768; ++i) EXPECT_EQ(palette[i], i < table.size() ? table[i] >> 2 : 0) << "byte " << i;
    EXPECT_EQ(Mismatch(ReadInPieces(*reader, expected.size(), {size_t(width)}), expected), "");
    reader->Restart();
    EXPECT_EQ(Mismatch(ReadInPieces(*reader, expected.size(), {1}), expected), "");
  }
}

// Interlaced images come top line first whatever their height (short ones
// leave passes empty) and however the lines are asked for.
TEST(GifReader, InterlacedImagesInDisplayOrder) {
  for (uint16_t height : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 100})
    for (uint16_t width : {1, 3, 7, 300}) {
      const Picture picture = Noise(width, height, width * 1000u + height, 200);
      Picture stored{width, height, StoredOrder(picture.Pixels, width, height)};
      std::vector<uint8_t> file = WriteGifFile(stored, SomePalette());
      ASSERT_EQ(file[781], ',');
      file[790] |= 0x40;
      const size_t total = picture.Pixels.size();
      for (const std::vector<size_t>& split : std::vector<std::vector<size_t>>{{1}, {width}, {total}, {7, 1, 2}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", first request " +
                     std::to_string(split[0]));
        auto reader = OpenGif(file);
        ASSERT_NE(reader, nullptr);
        for (int pass = 0; pass < 2; ++pass) {
          reader->Restart();
          EXPECT_EQ(Mismatch(ReadInPieces(*reader, total, split), picture.Pixels), "");
        }
      }
    }
}

// An interlaced image whose data stops early: the lines it never reached
// are zeros in their display places.
TEST(GifReader, InterlacedImageCutShort) {
  const Picture picture = Noise(500, 16, 77);
  std::vector<uint8_t> file = WriteGifFile(Picture{500, 16, StoredOrder(picture.Pixels, 500, 16)}, SomePalette());
  file[790] |= 0x40;
  file.resize(792 + 1 + file[792]);  // the first sub-block only
  auto reader = OpenGif(file);
  ASSERT_NE(reader, nullptr);
  const auto pixels = ReadInPieces(*reader, picture.Pixels.size(), {500});
  // Line 0 comes first in the stream, line 1 last.
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 100),
            std::vector<uint8_t>(picture.Pixels.begin(), picture.Pixels.begin() + 100));
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + 500, pixels.begin() + 1000), std::vector<uint8_t>(500, 0));
}

// Damaged and made-up files: whatever they hold, the reader stays inside the
// caller's buffer (guard bytes on both sides) and its own tables; the
// sanitizer build checks the rest.
TEST(GifReader, HostileFilesNeverOverrun) {
  const auto valid = WriteGifFile(Noise(300, 4, 6), SomePalette());
  std::vector<std::vector<uint8_t>> files;
  for (size_t keep = 0; keep < valid.size(); keep += keep < 800 ? 1 : 37)
    files.emplace_back(valid.begin(), valid.begin() + keep);
  // Sub-block lengths that lie.
  for (size_t pos : {size_t{792}, size_t{792} + 1 + valid[792]}) {
    for (uint8_t length : {uint8_t{1}, uint8_t{255}, uint8_t{0}}) {
      auto file = valid;
      file[pos] = length;
      files.push_back(file);
    }
  }
  // Random code streams at every code size, in large and tiny sub-blocks.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    GifFixture f;
    f.Width = static_cast<uint16_t>(1 + random() % 2000);
    f.Height = static_cast<uint16_t>(random() % 3 == 0 ? 0 : 1 + random() % 5);
    f.MinCodeSize = static_cast<int>(random() % 13);
    f.BlockSize = 1 + random() % 255;
    f.Data.resize(random() % 3000);
    for (auto& b : f.Data) b = static_cast<uint8_t>(random());
    // Now and then clear codes, so that tables fill and start again.
    if (round % 2)
      for (size_t i = 0; i + 2 < f.Data.size(); i += 1 + random() % 400) f.Data[i] = f.Data[i + 1] = 0xFF;
    f.Terminated = random() % 2;
    // Interlaced images, and local tables of every size, with or without a global one.
    if (round % 3 == 0) f.ImageFlags |= 0x40;
    if (round % 5 == 0) {
      f.ImageFlags |= static_cast<uint8_t>(0x80 | random() % 8);
      f.LocalTable.assign(3u << ((f.ImageFlags & 7) + 1), 0x11);
      if (round % 2) f.TableBits = 0;
      // Now and then a table that the file is too short to hold.
      if (round % 4 == 0) f.LocalTable.resize(f.LocalTable.size() / 3);
    }
    files.push_back(BuildGif(f));
  }
  for (size_t n = 0; n < files.size(); ++n) {
    auto reader = OpenGif(files[n]);
    if (!reader) continue;
    Palette palette{};
    reader->ReadPalette(palette);
    for (size_t piece : {size_t{1}, size_t{511}, size_t{5000}}) {
      reader->Restart();
      std::vector<uint8_t> buffer(16 + piece + 16, 0xA5);
      for (int call = 0; call < 6; ++call) {
        reader->ReadData(buffer.data() + 16, static_cast<uint32_t>(piece));
        for (size_t i = 0; i < 16; ++i) {
          ASSERT_EQ(buffer[i], 0xA5) << "file " << n;
          ASSERT_EQ(buffer[16 + piece + i], 0xA5) << "file " << n;
        }
      }
    }
  }
}

// LZW codes at most 4096 pixels in 12 bits; a file with under 1/64 of that
// smallest encoding of its image is refused, one cut short by less reads as
// zeros.
TEST(GifReader, RefusesFilesFarTooShortForTheirImage) {
  // Two-colour global table, an image of width x height, code size 2, then
  // dataBytes of codes in sub-blocks (zeros: every code a single pixel).
  auto file = [](uint16_t width, uint16_t height, size_t dataBytes) {
    std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a'};
    testing_support::PutU16(bytes, width);
    testing_support::PutU16(bytes, height);
    bytes.insert(bytes.end(), {0x80, 0, 0, 0, 0, 0, 63, 63, 63, ','});
    testing_support::PutU16(bytes, 0);
    testing_support::PutU16(bytes, 0);
    testing_support::PutU16(bytes, width);
    testing_support::PutU16(bytes, height);
    bytes.insert(bytes.end(), {0, 2});
    for (size_t left = dataBytes; left > 0;) {
      size_t block = std::min<size_t>(left, 255);
      bytes.push_back(static_cast<uint8_t>(block));
      bytes.resize(bytes.size() + block, 0);
      left -= block;
    }
    return bytes;
  };
  // A code stands for at most one pixel more than the one before it, and
  // for 4096 in 12 bits once the table is full: 13489 bytes of codes may
  // stand for 29829135 pixels, a ninth of 65535 x 4096, 13488 for fewer.
  // Bytes beyond the sub-blocks do not count.
  struct Case {
    uint16_t Width, Height;
    size_t DataBytes;
    uint8_t Status;
    size_t Trailing = 0;
  } cases[] = {
      {65535, 4096, 13489, StatusOk},
      {65535, 4096, 13488, StatusBadFormat},
      {65535, 4096, 13488, StatusBadFormat, 100000},
      {65535, 65535, 4, StatusBadFormat},
      {65535, 65535, 177323, StatusOk},
      {65535, 65535, 177322, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + ", " + std::to_string(c.DataBytes));
    auto bytes = file(c.Width, c.Height, c.DataBytes);
    bytes.resize(bytes.size() + 1 + c.Trailing, 0);  // the terminator, and more
    EXPECT_EQ(OpenGif(bytes)->Status, c.Status);
  }
  // Enough data for its pixels, but an interlaced image of 4 GB is more than
  // one picture may hold.
  auto interlaced = file(65535, 65535, 177323);
  interlaced[28] = 0x40;  // the image descriptor's flags
  auto big = OpenGif(interlaced);
  ASSERT_EQ(big->Status, StatusOk);
  std::vector<uint8_t> line(65535);
  EXPECT_THROW(big->ReadData(line.data(), 65535), std::bad_alloc);
  // Three lines whose codes are cut after the first: the rest reads as zeros.
  auto bytes = file(20, 3, 0);
  bytes.insert(bytes.end(), {2, 0x8C, 0x8C});  // clear, then 1s: 1 1 ... (a few pixels)
  auto reader = OpenGif(bytes);
  ASSERT_EQ(reader->Status, StatusOk);
  reader->Restart();
  std::vector<uint8_t> lines(60, 0xEE);
  reader->ReadData(lines.data(), 60);
  EXPECT_EQ(std::vector<uint8_t>(lines.begin() + 40, lines.end()), std::vector<uint8_t>(20, 0));
}
