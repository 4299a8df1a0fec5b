#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "formats/gif_coder.h"
#include "formats/picture.h"
#include "../support/test_support.h"
#include "gif_pictures.h"

using testing_support::Mismatch;
using testing_support::ReadFileBytes;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

using namespace gif_pictures;

namespace {

constexpr size_t DataStart = 792;  // header, colour table, descriptor, code size byte

Palette DistinctPalette() {
  Palette palette{};
  for (int i = 0; i < 256; ++i) {
    palette[3 * i] = static_cast<uint8_t>(i & 63);
    palette[3 * i + 1] = static_cast<uint8_t>((i >> 6) * 16 + 5);
    palette[3 * i + 2] = static_cast<uint8_t>(63 - (i & 63));
  }
  return palette;
}

struct SubBlocks {
  std::vector<uint8_t> Data;
  std::vector<size_t> Lengths;
  bool WellFormed = false;  // terminator, then the trailer as the last byte
};

SubBlocks SplitSubBlocks(const std::vector<uint8_t>& file, size_t dataStart = DataStart) {
  SubBlocks blocks;
  size_t pos = dataStart;
  while (pos < file.size() && file[pos] != 0) {
    size_t length = file[pos];
    if (pos + 1 + length > file.size()) return blocks;
    blocks.Lengths.push_back(length);
    blocks.Data.insert(blocks.Data.end(), file.begin() + pos + 1, file.begin() + pos + 1 + length);
    pos += 1 + length;
  }
  blocks.WellFormed = pos + 2 == file.size() && file[pos] == 0 && file[pos + 1] == ';';
  return blocks;
}

// A plain GIF decoder of our own for the code stream, which also keeps the
// encoder's counters as a model: every entry it defines is a string the
// encoder assigned, stored unless it was already in the table.
struct ClearEvent {
  size_t PixelsBefore = 0;
  int LastEntry = 0;  // last code defined before the clear
  int Width = 0;      // bits the clear code was read with
  size_t Distinct = 0;
  size_t StoreUsed = 0;
  bool LimitReached = false;     // the fill limits as of the last entry
  bool LimitOneEarlier = false;  // ... and as of the entry before it
  bool CodeLimit = false, StringLimit = false, StoreLimit = false;
};

struct Trace {
  bool Valid = true;
  bool EndSeen = false;
  std::vector<uint8_t> Pixels;
  std::vector<int> Widths;        // of every code read, clear and end codes included
  std::vector<int> NextSlots;     // decoder's next free code when that code was read
  std::vector<size_t> StringLengths;  // of every data code
  std::vector<ClearEvent> Clears;
  size_t BitsUsed = 0;
  size_t MaxEntryLength = 0;
};

Trace DecodeCodes(const std::vector<uint8_t>& data, int minCodeSize) {
  Trace trace;
  const int clear = 1 << minCodeSize, end = clear + 1;
  int bits = minCodeSize + 1, next = end + 1, prev = -1;
  std::vector<std::string> table(4096);
  for (int i = 0; i < clear; ++i) table[i] = std::string(1, static_cast<char>(i));
  std::set<std::string> stored;
  size_t storeUsed = 1;
  bool limitNow = false, limitBefore = false, codeLim = false, stringLim = false, storeLim = false;
  size_t bitPos = 0;
  for (;;) {
    if (bitPos + bits > data.size() * 8) {
      trace.Valid = false;
      break;
    }
    int code = 0;
    for (int b = 0; b < bits; ++b, ++bitPos) code |= ((data[bitPos / 8] >> (bitPos % 8)) & 1) << b;
    trace.Widths.push_back(bits);
    trace.NextSlots.push_back(next);
    if (code == clear) {
      trace.Clears.push_back({trace.Pixels.size(), next - 1, bits, stored.size(), storeUsed, limitNow, limitBefore,
                              codeLim, stringLim, storeLim});
      bits = minCodeSize + 1;
      next = end + 1;
      prev = -1;
      stored.clear();
      storeUsed = 1;
      limitNow = limitBefore = codeLim = stringLim = storeLim = false;
      continue;
    }
    if (code == end) {
      trace.EndSeen = true;
      break;
    }
    std::string current;
    if (prev < 0) {
      if (code >= clear) {
        trace.Valid = false;
        break;
      }
      current = table[code];
    } else if (code < next) {
      current = table[code];
    } else if (code == next) {
      current = table[prev] + table[prev][0];
    } else {
      trace.Valid = false;
      break;
    }
    trace.Pixels.insert(trace.Pixels.end(), current.begin(), current.end());
    trace.StringLengths.push_back(current.size());
    if (prev >= 0 && next < 4096) {
      table[next] = table[prev] + current[0];
      trace.MaxEntryLength = std::max(trace.MaxEntryLength, table[next].size());
      if (stored.insert(table[next]).second) storeUsed += table[next].size() + 3;
      limitBefore = limitNow;
      codeLim = next > 4093;
      stringLim = stored.size() > 3335;
      storeLim = storeUsed > 63895;
      limitNow = codeLim || stringLim || storeLim;
      ++next;
      if (next == (1 << bits) && bits < 12) ++bits;
    }
    prev = code;
  }
  trace.BitsUsed = bitPos;
  return trace;
}

struct Decoded {
  bool Ok = false;
  std::string Mode;
  int Width = 0, Height = 0;
  std::vector<uint8_t> Indices;
  std::vector<uint8_t> Palette;
};

// Pillow, an independent decoder; the system interpreter has it installed.
Decoded DecodeWithPillow(const std::vector<uint8_t>& file) {
  TempDir dir;
  WriteFileBytes(dir / "in.gif", file);
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]); im.load()\n"
      "open(sys.argv[2], 'wb').write(im.tobytes())\n"
      "open(sys.argv[3], 'wb').write(bytes(im.getpalette() or []))\n"
      "print(im.mode, im.size[0], im.size[1])\n";
  WriteFileBytes(dir / "decode.py", std::vector<uint8_t>(script.begin(), script.end()));
  auto result = RunCommand("/usr/bin/python3 " + (dir / "decode.py").string() + " " + (dir / "in.gif").string() + " " +
                           (dir / "out.idx").string() + " " + (dir / "out.pal").string());
  Decoded decoded;
  if (result.ExitCode != 0) {
    ADD_FAILURE() << "Pillow: " << result.Err;
    return decoded;
  }
  char mode[8] = {};
  if (std::sscanf(result.Out.c_str(), "%7s %d %d", mode, &decoded.Width, &decoded.Height) != 3) return decoded;
  decoded.Mode = mode;
  decoded.Indices = ReadFileBytes(dir / "out.idx");
  decoded.Palette = ReadFileBytes(dir / "out.pal");
  decoded.Ok = true;
  return decoded;
}

// giflib's gif2rgb, a second independent decoder; colours map back to indices.
std::vector<uint8_t> DecodeWithGiflib(const std::vector<uint8_t>& file, const Palette& palette) {
  TempDir dir;
  WriteFileBytes(dir / "in.gif", file);
  auto result = RunCommand("gif2rgb -1 -o " + (dir / "out.rgb").string() + " " + (dir / "in.gif").string());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  std::vector<uint8_t> rgb = ReadFileBytes(dir / "out.rgb");
  std::map<uint32_t, uint8_t> indexOf;
  for (int i = 0; i < 256; ++i)
    indexOf[(palette[3 * i] << 18) | (palette[3 * i + 1] << 10) | (palette[3 * i + 2] << 2)] = static_cast<uint8_t>(i);
  std::vector<uint8_t> indices;
  for (size_t p = 0; p + 2 < rgb.size(); p += 3) {
    auto found = indexOf.find((rgb[p] << 16) | (rgb[p + 1] << 8) | rgb[p + 2]);
    EXPECT_NE(found, indexOf.end());
    indices.push_back(found == indexOf.end() ? 0 : found->second);
  }
  return indices;
}

std::vector<uint8_t> ReadBackWithGifReader(const std::vector<uint8_t>& file, size_t count) {
  auto reader = MakeGifReader(std::make_unique<MemoryStream>(file));
  std::vector<uint8_t> pixels(count, 0xEE);
  EXPECT_NE(reader, nullptr);
  if (!reader) return pixels;
  EXPECT_EQ(reader->Status, StatusOk);
  reader->ReadData(pixels.data(), static_cast<uint32_t>(count));
  return pixels;
}

// A gradient with a little noise on top, like a dithered photograph.
Picture NoiseAndGradient(uint16_t width, uint16_t height, uint32_t seed) {
  Picture picture{width, height, {}};
  std::mt19937 random(seed);
  picture.Pixels.resize(size_t{width} * height);
  for (uint16_t y = 0; y < height; ++y)
    for (uint16_t x = 0; x < width; ++x)
      picture.Pixels[size_t{y} * width + x] = static_cast<uint8_t>((x + y) * 256 / (width + height) + random() % 4);
  return picture;
}

}  // namespace

// Byte by byte: clear 256, 5, end 257, nine bits each, least significant bit first.
TEST(GifWriter, OneByOnePictureIsTheSmallestFile) {
  auto file = WriteGifFile(OneValue(1, 1, 5));
  ASSERT_EQ(file.size(), 799u);
  const std::vector<uint8_t> head = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0xD7, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 13), head);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 13, file.begin() + 781), std::vector<uint8_t>(768, 0));
  const std::vector<uint8_t> tail = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 8, 4, 0x00, 0x0B, 0x04, 0x04, 0x00, ';'};
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 781, file.end()), tail);
}

TEST(GifWriter, HeaderPaletteAndDescriptor) {
  const Palette palette = DistinctPalette();
  auto file = WriteGifFile(NoiseAndGradient(300, 2, 1), &palette);
  ASSERT_GT(file.size(), DataStart);
  struct Field {
    size_t Offset;
    std::vector<uint8_t> Bytes;
  };
  const Field fields[] = {
      {0, {'G', 'I', 'F', '8', '7', 'a'}},
      {6, {0x2C, 0x01}},  // screen width 300
      {8, {0x02, 0x00}},  // screen height 2
      {10, {0xD7, 0, 0}},
      {13, {0, 20, 252}},           // entry 0: (0, 5, 63) times 4
      {13 + 3 * 65, {4, 84, 248}},  // entry 65: (1, 21, 62) times 4
      {13 + 3 * 255, {252, 212, 0}},  // entry 255: (63, 53, 0) times 4
      {781, {0x2C, 0, 0, 0, 0, 0x2C, 0x01, 0x02, 0x00, 0x00, 0x08}},
  };
  for (const auto& field : fields)
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + field.Offset, file.begin() + field.Offset + field.Bytes.size()),
              field.Bytes)
        << "offset " << field.Offset;
}

TEST(GifWriter, PaletteMayComeBeforeBetweenOrAfterTheLines) {
  const Palette palette = DistinctPalette();
  const Picture picture = Noise(40, 3, 2);
  auto reference = WriteGifFile(picture, &palette);
  for (int when = 0; when <= picture.Height; ++when) {
    std::vector<uint8_t> bytes;
    auto writer = MakeGifWriter(std::make_unique<testing_support::CapturedStream>(&bytes), picture.Width,
                                picture.Height, 8);
    ASSERT_NE(writer, nullptr);
    for (int y = 0; y < picture.Height; ++y) {
      if (y == when) writer->WritePalette(palette);
      writer->WriteLine(picture.Pixels.data() + y * picture.Width);
    }
    if (when == picture.Height) writer->WritePalette(palette);
    writer.reset();
    EXPECT_EQ(bytes, reference) << "palette before line " << when;
  }
}

TEST(GifWriter, NoWriterOnAMissingOrFailedStream) {
  EXPECT_EQ(MakeGifWriter(nullptr, 10, 10, 8), nullptr);
  auto failed = std::make_unique<MemoryStream>();
  failed->Status = StreamError;
  EXPECT_EQ(MakeGifWriter(std::move(failed), 10, 10, 8), nullptr);
}

// Each picture goes through our own model decoder, Pillow and giflib, and
// must come back index for index with the palette unchanged.
TEST(GifWriter, IndependentDecodersGiveBackEveryPixelAndThePalette) {
  REQUIRE_TOOLS("pillow", "gif2rgb");
  struct Case {
    const char* Name;
    Picture Pixels;
  };
  const Case cases[] = {
      {"one pixel", OneValue(1, 1, 200)},
      {"one value", OneValue(333, 61, 9)},
      {"noise", Noise(517, 37, 3)},
      {"noise and gradient", NoiseAndGradient(640, 48, 4)},
      {"runs after noise", RandomThenRuns(10)},
      {"narrow and tall", Noise(1, 3000, 5)},
  };
  const Palette palette = DistinctPalette();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto file = WriteGifFile(c.Pixels, &palette);
    auto blocks = SplitSubBlocks(file);
    ASSERT_TRUE(blocks.WellFormed);
    auto trace = DecodeCodes(blocks.Data, 8);
    EXPECT_TRUE(trace.Valid);
    EXPECT_TRUE(trace.EndSeen);
    EXPECT_EQ(Mismatch(trace.Pixels, c.Pixels.Pixels), "");
    // Nothing but padding after the end code.
    EXPECT_EQ((trace.BitsUsed + 7) / 8, blocks.Data.size());

    auto pillow = DecodeWithPillow(file);
    ASSERT_TRUE(pillow.Ok);
    EXPECT_EQ(pillow.Mode, "P");
    EXPECT_EQ(pillow.Width, c.Pixels.Width);
    EXPECT_EQ(pillow.Height, c.Pixels.Height);
    EXPECT_EQ(Mismatch(pillow.Indices, c.Pixels.Pixels), "");
    std::vector<uint8_t> expected(768);
    for (int i = 0; i < 768; ++i) expected[i] = static_cast<uint8_t>(palette[i] << 2);
    EXPECT_EQ(pillow.Palette, expected);

    EXPECT_EQ(Mismatch(DecodeWithGiflib(file, palette), c.Pixels.Pixels), "");
  }
}

TEST(GifWriter, SubBlocksHold251Or252BytesExceptTheLast) {
  for (const auto& picture : {Noise(300, 20, 6), NoiseAndGradient(1280, 40, 7), OneValue(1000, 400, 1)}) {
    auto blocks = SplitSubBlocks(WriteGifFile(picture));
    ASSERT_TRUE(blocks.WellFormed);
    ASSERT_GT(blocks.Data.size(), 252u);
    for (size_t i = 0; i + 1 < blocks.Lengths.size(); ++i)
      EXPECT_TRUE(blocks.Lengths[i] == 251 || blocks.Lengths[i] == 252) << "block " << i << ": " << blocks.Lengths[i];
    EXPECT_GE(blocks.Lengths.back(), 1u);
    EXPECT_LE(blocks.Lengths.back(), 253u);
  }
}

// Strings of one value grow by one character per code until the stored
// strings reach 97 characters; from then on the same code repeats and
// nothing new is stored.
TEST(GifWriter, OneValuePictureReachesTheStringCap) {
  auto trace = DecodeCodes(SplitSubBlocks(WriteGifFile(OneValue(100, 100, 7))).Data, 8);
  ASSERT_TRUE(trace.Valid);
  ASSERT_GT(trace.StringLengths.size(), 100u);
  for (size_t i = 0; i < 96; ++i) EXPECT_EQ(trace.StringLengths[i], i + 1);
  for (size_t i = 96; i + 1 < trace.StringLengths.size(); ++i) EXPECT_EQ(trace.StringLengths[i], 96u);
  EXPECT_EQ(trace.MaxEntryLength, 97u);
  EXPECT_EQ(trace.Clears.size(), 1u);
}

// Each fill limit is reached by a picture made for it. The model decoder
// counts what the encoder would have: codes, distinct strings, store bytes.
TEST(GifWriter, EachFillLimitStartsANewTable) {
  struct Case {
    const char* Name;
    Picture Pixels;
    bool CodeLimit, StringLimit, StoreLimit;
    int LastEntry;
  };
  const Case cases[] = {
      {"codes above 4093: one value", OneValue(1000, 400, 3), true, false, false, 4094},
      {"more than 3335 strings: noise", Noise(1000, 5, 8), false, true, false, 257 + 3336},
      {"store beyond 63895 bytes: runs", RandomThenRuns(10), false, false, true, 2047},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto trace = DecodeCodes(SplitSubBlocks(WriteGifFile(c.Pixels)).Data, 8);
    ASSERT_TRUE(trace.Valid);
    EXPECT_EQ(Mismatch(trace.Pixels, c.Pixels.Pixels), "");
    ASSERT_GE(trace.Clears.size(), 2u);
    const ClearEvent& reset = trace.Clears[1];
    EXPECT_TRUE(reset.LimitReached);
    EXPECT_FALSE(reset.LimitOneEarlier);
    EXPECT_EQ(reset.CodeLimit, c.CodeLimit);
    EXPECT_EQ(reset.StringLimit, c.StringLimit);
    EXPECT_EQ(reset.StoreLimit, c.StoreLimit);
    EXPECT_EQ(reset.LastEntry, c.LastEntry);
    for (const auto& later : trace.Clears) EXPECT_FALSE(later.PixelsBefore > 0 && !later.LimitReached);
  }
}

// The last code before a reset is the new string's first character; when a
// decoder's next free code reaches 2048 with it, the clear code must be read
// with 12 bits, so the writer widens too. Three decoders give back every pixel.
TEST(GifWriter, ResetWhereTheDecoderWidensKeepsTheStreamInStep) {
  REQUIRE_TOOLS("pillow", "gif2rgb");
  const Picture picture = RandomThenRuns(10);
  const Palette palette = DistinctPalette();
  auto file = WriteGifFile(picture, &palette);
  auto trace = DecodeCodes(SplitSubBlocks(file).Data, 8);
  ASSERT_GE(trace.Clears.size(), 2u);
  EXPECT_EQ(trace.Clears[1].LastEntry, 2047);
  EXPECT_EQ(trace.Clears[1].Width, 12);
  EXPECT_TRUE(trace.Clears[1].StoreLimit);
  EXPECT_EQ(Mismatch(trace.Pixels, picture.Pixels), "");
  EXPECT_EQ(Mismatch(ReadBackWithGifReader(file, picture.Pixels.size()), picture.Pixels), "");
  auto pillow = DecodeWithPillow(file);
  ASSERT_TRUE(pillow.Ok);
  EXPECT_EQ(Mismatch(pillow.Indices, picture.Pixels), "");
  EXPECT_EQ(Mismatch(DecodeWithGiflib(file, palette), picture.Pixels), "");
}

// When the limit falls on the very last pixel, the clear code is followed by
// the end code alone.
TEST(GifWriter, ResetAtTheLastPixelAddsNoCode) {
  REQUIRE_TOOLS("pillow");
  const Picture longer = Noise(6000, 1, 9);
  auto first = DecodeCodes(SplitSubBlocks(WriteGifFile(longer)).Data, 8);
  ASSERT_GE(first.Clears.size(), 2u);
  const size_t resetAt = first.Clears[1].PixelsBefore;
  ASSERT_LT(resetAt, longer.Pixels.size());
  Picture picture{static_cast<uint16_t>(resetAt), 1,
                  std::vector<uint8_t>(longer.Pixels.begin(), longer.Pixels.begin() + resetAt)};
  auto file = WriteGifFile(picture);
  auto trace = DecodeCodes(SplitSubBlocks(file).Data, 8);
  ASSERT_TRUE(trace.EndSeen);
  ASSERT_EQ(trace.Clears.size(), 2u);
  EXPECT_EQ(trace.Pixels.size(), picture.Pixels.size());
  EXPECT_EQ(Mismatch(trace.Pixels, picture.Pixels), "");
  ASSERT_GE(trace.Widths.size(), 2u);
  EXPECT_EQ(trace.Widths.back(), 9);  // the end code, right after the clear code
  auto pillow = DecodeWithPillow(file);
  ASSERT_TRUE(pillow.Ok);
  EXPECT_EQ(Mismatch(pillow.Indices, picture.Pixels), "");
}

// The writer widens when it assigns 512, 1024 and 2048; a decoder that widens
// when its next free code reaches those values reads every code right.
TEST(GifWriter, CodeWidthsGrowInStepWithADecoder) {
  auto trace = DecodeCodes(SplitSubBlocks(WriteGifFile(Noise(1000, 3, 11))).Data, 8);
  ASSERT_TRUE(trace.Valid);
  ASSERT_TRUE(trace.EndSeen);
  int previousWidth = 9;
  std::vector<int> widenedAt;
  for (size_t i = 0; i < trace.Widths.size(); ++i) {
    if (trace.Widths[i] != previousWidth) {
      EXPECT_EQ(trace.Widths[i], previousWidth + 1);
      widenedAt.push_back(trace.NextSlots[i]);
      previousWidth = trace.Widths[i];
    }
    if (previousWidth == 12) break;
  }
  EXPECT_EQ(widenedAt, (std::vector<int>{512, 1024, 2048}));
}

// Every colour count from 2 to 256: noise over the kind's values, then runs
// long enough to reach the string cap, across lines. The model decoder and
// Pillow give back every index.
TEST(GifWriter, EveryKindDecodesBack) {
  REQUIRE_TOOLS("pillow");
  for (uint8_t kind = 1; kind <= 8; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    Picture picture = Noise(300, 60, kind, 1 << kind);
    const size_t half = picture.Pixels.size() / 2;
    for (size_t i = half; i < picture.Pixels.size(); ++i)
      picture.Pixels[i] = static_cast<uint8_t>((i - half) / 5000 % (1 << kind));
    const auto file = WriteGifFile(picture, nullptr, kind);
    const auto blocks = SplitSubBlocks(file, 13 + 3 * (size_t{1} << kind) + 11);
    ASSERT_TRUE(blocks.WellFormed);
    const auto trace = DecodeCodes(blocks.Data, kind == 1 ? 2 : kind);
    EXPECT_TRUE(trace.Valid);
    EXPECT_TRUE(trace.EndSeen);
    EXPECT_EQ(Mismatch(trace.Pixels, picture.Pixels), "");
    EXPECT_EQ(trace.MaxEntryLength, 97u);
    auto pillow = DecodeWithPillow(file);
    ASSERT_TRUE(pillow.Ok);
    EXPECT_EQ(Mismatch(pillow.Indices, picture.Pixels), "");
  }
}

// Lines fed a few at a time and coded by runs that stop anywhere (as a loop
// elsewhere steps them) give the bytes of one line at a time.
TEST(GifWriter, FedLinesCodedByRunsGiveTheBytesOfWriteLine) {
  std::vector<Picture> pictures = {Noise(517, 37, 3), NoiseAndGradient(640, 48, 4), RandomThenRuns(10),
                                   OneValue(1000, 40, 3), Noise(1, 300, 5), Noise(700, 30, 6, 4)};
  std::mt19937 random(12);
  for (size_t n = 0; n < pictures.size(); ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    const Picture& picture = pictures[n];
    const uint8_t kind = n == 5 ? 2 : 8;
    const auto expected = WriteGifFile(picture, nullptr, kind);
    std::vector<uint8_t> bytes;
    auto writer = MakeGifWriter(std::make_unique<testing_support::CapturedStream>(&bytes), picture.Width,
                                picture.Height, kind);
    ASSERT_NE(writer, nullptr);
    GifFeed* feed = writer->LineFeed();
    ASSERT_NE(feed, nullptr);
    for (int y = 0; y < picture.Height;) {
      const int count = std::min<int>(1 + random() % 4, picture.Height - y);
      const uint8_t* lines[4];
      for (int k = 0; k < count; ++k) lines[k] = picture.Pixels.data() + size_t{picture.Width} * (y + k);
      feed->Feed(lines, count);
      GifRun run = feed->Begin();
      // Some steps, as a loop beside would take them, then the rest at once.
      for (int steps = static_cast<int>(random() % (3 * picture.Width)); steps > 0 && run.Active; --steps)
        if (!GifStep(run)) run = feed->Resume(run);
      feed->Drain(run);
      y += count;
    }
    writer.reset();
    EXPECT_EQ(Mismatch(bytes, expected), "");
  }
}
