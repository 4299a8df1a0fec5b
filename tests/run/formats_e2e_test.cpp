// Every input and output format through the whole program.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Index stream and palette of a paletted file as Pillow decodes it.
struct Decoded {
  // 256 entries of red, green and blue, 768 bytes in all.
  Bytes Palette;
  // One byte per pixel, row by row from the top.
  Bytes Indexes;
};

// The script writes the palette and then the pixels to standard output as raw bytes, and the
// captured text is cut at byte 768.
Decoded DecodeWithPillow(const fs::path& path) {
  auto result = RunCommand(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "sys.stdout.buffer.write(bytes(im.getpalette()[:768]) + bytes(im.getdata()))\" " +
      path.string());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  Bytes all(result.Out.begin(), result.Out.end());
  // The check above does not end the function, so a failed command gets here with too little
  // output. Without this return the iterators below would run past the end.
  if (all.size() < 768) return {};
  return {Bytes(all.begin(), all.begin() + 768), Bytes(all.begin() + 768, all.end())};
}

class FormatsEndToEnd : public ::testing::Test {
 protected:
  // Gives each test a true-colour TGA and a paletted GIF made from it. The sample is 320 x 200, so
  // -s4 makes the GIF 80 x 50. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    fs::copy_file(SourceDir() + "/samples/astronaut.tga", Dir / "photo.tga");
    auto made = RunInProcess({"-q", "-i" + Arg(Dir / "photo.tga"), "-o" + Arg(Dir / "photo.gif"), "-d", "-s4"});
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
  }
  TempDir Dir;
};

TEST_F(FormatsEndToEnd, PalettedGifToPcxKeepsPaletteAndIndexesInOnePass) {
  REQUIRE_TOOLS("pillow");
  auto result = RunInProcess({"-i" + Arg(Dir / "photo.gif"), "-o" + Arg(Dir / "photo.pcx"), "-d"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // One line that names both reading and writing shows that a single pass was made. After the
  // first count of 5 the counts rise by 8 up to 45, and the last is the height, 50.
  EXPECT_EQ(AfterBanner(result.Out), "Reading " + Shown(Dir / "photo.gif") + " and writing " +
                                         Shown(Dir / "photo.pcx") + "...\n   0 Lines\r   5 Lines\r  13 Lines\r  21 Lines\r" +
                                         "  29 Lines\r  37 Lines\r  45 Lines\r  50 Lines\r\nElapsed time: 0.000 s\n\n");
  Decoded gif = DecodeWithPillow(Dir / "photo.gif");
  Decoded pcx = DecodeWithPillow(Dir / "photo.pcx");
  EXPECT_EQ(pcx.Palette, gif.Palette);
  EXPECT_EQ(pcx.Indexes, gif.Indexes);
  // Also guards the comparisons above: two failed decodes would both be empty and therefore equal.
  EXPECT_EQ(gif.Indexes.size(), 80u * 50);
}

TEST_F(FormatsEndToEnd, PalettedGifPromotedToTrueColourShowsItsPaletteColours) {
  REQUIRE_TOOLS("pillow");
  auto result = RunInProcess({"-q", "-i" + Arg(Dir / "photo.gif"), "-o" + Arg(Dir / "photo24.tga")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  Decoded gif = DecodeWithPillow(Dir / "photo.gif");
  Bytes tga = ReadFileBytes(Dir / "photo24.tga");
  // An 18-byte header and three bytes for each of the 4000 pixels, 12018 in all, with no palette
  // and nothing after the pixels.
  ASSERT_EQ(tga.size(), 18u + 80 * 50 * 3);
  // TGA stores blue, green, red and Pillow's palette red, green, blue, hence 2 - c: the blue byte
  // at c = 0 is compared with palette byte 2 of the entry.
  for (size_t i = 0; i < gif.Indexes.size(); ++i)
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(tga[18 + 3 * i + c], gif.Palette[3 * gif.Indexes[i] + (2 - c)]) << "pixel " << i;
}

TEST_F(FormatsEndToEnd, TrueColourRoundTripsThroughDisAndPcxInputs) {
  REQUIRE_TOOLS("convert");
  // TGA -> DIS -> TGA keeps every byte; the three-plane PCX reader too.
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "photo.tga"), "-o" + Arg(Dir / "photo.dis")}).ExitCode, 0);
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "photo.dis"), "-o" + Arg(Dir / "back.tga")}).ExitCode, 0);
  // Compares the whole files, so the header has to come back the same too.
  EXPECT_EQ(ReadFileBytes(Dir / "back.tga"), ReadFileBytes(Dir / "photo.tga"));

  // TrueColor keeps ImageMagick from writing a paletted PCX, which would take another way through
  // the reader.
  auto magick = RunCommand("convert " + Arg(Dir / "photo.tga") + " -type TrueColor " + Arg(Dir / "planes.pcx"));
  ASSERT_EQ(magick.ExitCode, 0) << magick.Err;
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "planes.pcx"), "-o" + Arg(Dir / "fromplanes.tga")}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Dir / "fromplanes.tga"), ReadFileBytes(Dir / "photo.tga"));
}

TEST_F(FormatsEndToEnd, BmpInputComesOutUpright) {
  REQUIRE_TOOLS("convert");
  auto magick = RunCommand("convert " + Arg(Dir / "photo.tga") + " -type TrueColor BMP3:" + Arg(Dir / "photo.bmp"));
  ASSERT_EQ(magick.ExitCode, 0) << magick.Err;
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "photo.bmp"), "-o" + Arg(Dir / "frombmp.tga")}).ExitCode, 0);
  // A BMP normally stores its bottom row first, so equal files mean that the rows were put back in
  // order.
  EXPECT_EQ(ReadFileBytes(Dir / "frombmp.tga"), ReadFileBytes(Dir / "photo.tga"));
  // A run-length bitmap of the GIF's pixels gives the GIF's colours.
  auto compressed = RunCommand("convert " + Arg(Dir / "photo.gif") + " -compress RLE BMP3:" + Arg(Dir / "rle.bmp"));
  ASSERT_EQ(compressed.ExitCode, 0) << compressed.Err;
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "rle.bmp"), "-o" + Arg(Dir / "rle.tga")}).ExitCode, 0);
  ASSERT_EQ(RunInProcess({"-q", "-i" + Arg(Dir / "photo.gif"), "-o" + Arg(Dir / "gif.tga")}).ExitCode, 0);
  // Both sides are promoted to true colour by the program, so the palettes may be ordered
  // differently as long as each pixel has the same colour.
  EXPECT_EQ(ReadFileBytes(Dir / "rle.tga"), ReadFileBytes(Dir / "gif.tga"));
  // A JPEG inside a bitmap is still refused.
  Bytes jpeg = ReadFileBytes(Dir / "rle.bmp");
  // Byte 30 starts the compression field: 14 bytes of file header and 16 into the info header. The
  // rest of the file stays a valid run-length bitmap.
  jpeg[30] = 4;
  WriteFileBytes(Dir / "jpeg.bmp", jpeg);
  auto refused = RunInProcess({"-i" + Arg(Dir / "jpeg.bmp"), "-o" + Arg(Dir / "jpeg.tga")});
  EXPECT_EQ(refused.ExitCode, 4);
  EXPECT_EQ(refused.Err, "Error: " + Shown(Dir / "jpeg.bmp") + ": Bad format\n");
}

// A GIF without any colour table reads its indices as grey levels spread
// over 0..255 by the code size (3 bits: level i is i * 255 / 7), kept as
// they are in a paletted output. One without a usable image is an input
// fault.
TEST_F(FormatsEndToEnd, GifWithoutAnyColourTable) {
  REQUIRE_TOOLS("pillow");
  // 8 x 1, code size 3: clear (8) and the roots 0..6 in four-bit codes; the
  // root 6 defines entry 15, so 7 and the end code (9) take five bits.
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 1, 0, 0x00, 0, 0, ',', 0, 0, 0, 0, 8, 0, 1, 0, 0x00, 3};
  Bytes codes;
  uint32_t bits = 0, used = 0;
  const std::pair<uint32_t, uint32_t> sequence[] = {{8, 4}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4},
                                                    {6, 4}, {7, 5}, {9, 5}};
  // GIF packs codes from the lowest bit up. Codes 8 and 0 fill the first byte as 0x08, 1 and 2 the
  // next as 0x21. At the end 7 and 9 in five bits each give 7 + 9 * 32 = 0x127: 0x27 goes out and
  // two bits remain.
  for (auto [code, width] : sequence) {
    bits |= code << used;
    for (used += width; used >= 8; used -= 8, bits >>= 8) codes.push_back(static_cast<uint8_t>(bits));
  }
  // The ten codes take 42 bits, so two bits are left for a sixth byte, 0x01.
  if (used) codes.push_back(static_cast<uint8_t>(bits));
  // The length byte of the data block, 6 here. A single block can hold at most 255 bytes.
  gif.push_back(static_cast<uint8_t>(codes.size()));
  gif.insert(gif.end(), codes.begin(), codes.end());
  // The empty block ends the image data, and ';' ends the file.
  gif.insert(gif.end(), {0, ';'});
  WriteFileBytes(Dir / "grey.gif", gif);
  auto result = RunInProcess({"-q", "-i" + Arg(Dir / "grey.gif"), "-o" + Arg(Dir / "grey.pcx"), "-d"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  Decoded pcx = DecodeWithPillow(Dir / "grey.pcx");
  EXPECT_EQ(pcx.Indexes, (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(pcx.Palette.size(), 768u);
  // The output palette keeps six bits per channel: level 3 is 3 * 255 / 7 = 109, which the mask
  // turns into 108.
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pcx.Palette[3 * i + c], (i * 255 / 7) & 0xFC) << i;

  struct Refused {
    const char* Name;
    Bytes File;
  };
  Bytes wideCodes = gif;
  // 13 bytes of header and screen descriptor and 10 of image descriptor come first. LZW codes in a
  // GIF are at most 12 bits wide, and a code size of 12 would start at 13.
  wideCodes[23] = 12;  // code size
  const Refused refused[] = {
      {"header.gif", Bytes(gif.begin(), gif.begin() + 13)},
      {"noimage.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x00, 0, 0, ';'}},
      {"wide.gif", wideCodes},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.Name);
    WriteFileBytes(Dir / r.Name, r.File);
    auto run = RunInProcess({"-i" + Arg(Dir / r.Name), "-o" + Arg(Dir / "refused.tga")});
    EXPECT_EQ(run.ExitCode, 4);
    EXPECT_EQ(run.Err, "Error: " + Shown(Dir / r.Name) + ": Bad format\n");
    // All the cases share this output name, so a file left by one of them would show up here.
    EXPECT_FALSE(fs::exists(Dir / "refused.tga"));
  }
}

}  // namespace
