// PNG and JPEG through the whole program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Palette (8-bit entries as stored) and index stream of an indexed file, by Pillow.
struct Indexed {
  Bytes Palette;
  Bytes Indexes;
};

// The script writes one stream, a two-byte big-endian palette length, then the palette, then one
// index byte per pixel, so that a single command returns both parts. Its assert makes a file that
// is not indexed end with a non-zero exit code, which is recorded here as a failure.
Indexed PillowIndexed(const fs::path& path) {
  auto result = RunCommand(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "assert im.mode == 'P'; p = bytes(im.getpalette()); "
      "sys.stdout.buffer.write(len(p).to_bytes(2, 'big') + p + im.tobytes())\" " +
      path.string());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  Bytes all(result.Out.begin(), result.Out.end());
  // A failed script leaves no usable output. The empty result then fails the caller's size checks
  // instead of being read out of bounds.
  if (all.size() < 2) return {};
  // The shift binds tighter than the or: a full palette arrives as 3, 0 and gives 3 << 8 | 0 =
  // 768.
  size_t n = size_t{all[0]} << 8 | all[1];
  return {Bytes(all.begin() + 2, all.begin() + 2 + static_cast<long>(n)), Bytes(all.begin() + 2 + static_cast<long>(n), all.end())};
}

// Decodes through ImageMagick or Pillow, as `magick` chooses. Both give four bytes per pixel with
// no header, so the results of two independent decoders can be compared byte for byte.
Bytes Rgba(const fs::path& path, bool magick) {
  auto result = RunCommand(magick ? "convert " + path.string() + " -depth 8 RGBA:-"
                                  : "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                    "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                        path.string());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  return Bytes(result.Out.begin(), result.Out.end());
}

class PngJpegEndToEnd : public ::testing::Test {
 protected:
  // The `!` in the resize forces exactly 80x50 whatever the sample's proportions are. The sizes
  // the tests expect, 80 * 50 pixels, rest on it.
  void SetUp() override {
    REQUIRE_TOOLS("convert");
    std::string sample = SourceDir() + "/samples/astronaut.tga";
    auto made = RunCommand("convert " + sample + " -resize 80x50! " + (Dir / "rgb.png").string() + " && convert " +
                           sample + " -resize 80x50! -quality 90 " + (Dir / "photo.jpg").string());
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
  }
  TempDir Dir;
};

TEST_F(PngJpegEndToEnd, PngInputsToGifKeepAnIndexedPngsPaletteInOnePass) {
  REQUIRE_TOOLS("pillow");
  // The indexed file is written beside rgb.png, so the wildcard run below meets one true-colour
  // and one indexed PNG, hence "2 files processed".
  ASSERT_EQ(RunInProcess({"-q", "-d", "-i" + Arg(Dir / "rgb.png"), "-o" + Arg(Dir / "indexed.png")}).ExitCode, 0);
  Indexed png = PillowIndexed(Dir / "indexed.png");
  ASSERT_EQ(png.Indexes.size(), 80u * 50);

  auto result = RunInProcess({"-d", "-i" + Arg(Dir / "*.png"), "-o" + Arg(Dir / "*.gif")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_NE(result.Out.find("2 files processed"), std::string::npos) << result.Out;
  Indexed gif = PillowIndexed(Dir / "indexed.gif");
  // Equal indexes show more than equal looks: a palette built anew could give the same picture
  // with its entries in another order.
  EXPECT_EQ(gif.Indexes, png.Indexes);
  ASSERT_EQ(gif.Palette.size(), 768u);
  // The GIF table has 256 * 3 = 768 bytes, while the PNG may store fewer entries, so only the part
  // that the PNG has is compared.
  EXPECT_EQ(Bytes(gif.Palette.begin(), gif.Palette.begin() + static_cast<long>(png.Palette.size())), png.Palette);
  EXPECT_EQ(PillowIndexed(Dir / "rgb.gif").Indexes.size(), 80u * 50);
}

TEST_F(PngJpegEndToEnd, JpegToPngIsIndexedValidAndLikeTheGif) {
  REQUIRE_TOOLS("pngcheck", "pillow", "convert");
  auto result = RunInProcess({"-q", "-d", "-i" + Arg(Dir / "photo.jpg"), "-o" + Arg(Dir / "photo.png")});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  ASSERT_EQ(RunInProcess({"-q", "-d", "-i" + Arg(Dir / "photo.jpg"), "-o" + Arg(Dir / "photo.gif")}).ExitCode, 0);
  auto check = RunCommand("pngcheck " + (Dir / "photo.png").string());
  EXPECT_EQ(check.ExitCode, 0) << check.Out;
  Bytes png = ReadFileBytes(Dir / "photo.png");
  // Bytes 24 and 25 are read next. They follow 8 bytes of signature, 8 of chunk length and type,
  // and 4 each of width and height: 8 + 8 + 8 = 24.
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 8);  // 8-bit
  EXPECT_EQ(png[25], 3);  // indexed: (8) is the default for .png
  Bytes pixels = Rgba(Dir / "photo.png", false);
  EXPECT_EQ(pixels.size(), 4u * 80 * 50);
  // `Mismatch` gives an empty string for equal data. Two decoders agreeing on the PNG guards
  // against a file that only one of them accepts.
  EXPECT_EQ(Mismatch(Rgba(Dir / "photo.png", true), pixels), "");
  EXPECT_EQ(Mismatch(Rgba(Dir / "photo.gif", false), pixels), "");
  // Only the entries in use are stored.
  Indexed indexed = PillowIndexed(Dir / "photo.png");
  int highest = *std::max_element(indexed.Indexes.begin(), indexed.Indexes.end());
  // Indexes start at 0, so a highest index of 99 needs 100 entries, or 300 bytes.
  EXPECT_EQ(indexed.Palette.size(), 3u * (highest + 1));
}

TEST_F(PngJpegEndToEnd, SeriesPaletteOverPngInputs) {
  REQUIRE_TOOLS("convert", "pillow");
  // The second picture needs other colours as well as another layout; otherwise both files could
  // get the same palette without sharing a histogram.
  auto second = RunCommand("convert " + (Dir / "rgb.png").string() + " -rotate 180 -modulate 80,140 " +
                           (Dir / "turned.png").string());
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  // The results go to their own directory because they keep the names of the inputs.
  fs::create_directory(Dir / "out");
  // This run has no output option: it only counts both pictures into series.kvt, which the next
  // run reads to build one palette.
  auto counted = RunInProcess({"-q", "-d", "-i" + Arg(Dir / "*.png"), "-hn" + Arg(Dir / "series")});
  ASSERT_EQ(counted.ExitCode, 0) << counted.Err;
  ASSERT_TRUE(fs::exists(Dir / "series.kvt"));
  auto written = RunInProcess({"-q", "-d", "-i" + Arg(Dir / "*.png"), "-o" + Arg(Dir / "out") + "/*.png",
                               "-hr" + Arg(Dir / "series")});
  ASSERT_EQ(written.ExitCode, 0) << written.Err;
  Indexed a = PillowIndexed(Dir / "out" / "rgb.png");
  Indexed b = PillowIndexed(Dir / "out" / "turned.png");
  EXPECT_EQ(a.Palette, b.Palette);
  // More than 16 entries rules out two palettes that are equal only because they are empty or
  // tiny.
  EXPECT_GT(a.Palette.size(), 3u * 16);
  EXPECT_EQ(a.Indexes.size(), 80u * 50);
  EXPECT_NE(a.Indexes, b.Indexes);
}

TEST_F(PngJpegEndToEnd, FlipTurnsPngAndJpegInputUpsideDown) {
  for (const char* name : {"rgb.png", "photo.jpg"}) {
    SCOPED_TRACE(name);
    // The 24-bit output keeps palette choice out of the comparison. The second round writes to the
    // names the first one left, hence `+o`.
    ASSERT_EQ(RunInProcess({"-q", "-d", "-i" + Arg(Dir / name), "-o(24)" + Arg(Dir / "up.tga"), "+o"}).ExitCode, 0);
    ASSERT_EQ(RunInProcess({"-q", "-d", "+f", "-i" + Arg(Dir / name), "-o(24)" + Arg(Dir / "down.tga"), "+o"}).ExitCode,
              0);
    Bytes up = ReadFileBytes(Dir / "up.tga");
    Bytes down = ReadFileBytes(Dir / "down.tga");
    // An 18-byte header and 80 * 50 * 3 = 12000 bytes of pixels make 12018, so nothing may follow
    // the pixels.
    ASSERT_EQ(up.size(), 18u + 80 * 50 * 3);
    ASSERT_EQ(down.size(), up.size());
    const size_t line = 80 * 3;
    for (size_t y = 0; y < 50; ++y)
      ASSERT_TRUE(std::equal(up.begin() + static_cast<long>(18 + y * line), up.begin() + static_cast<long>(18 + (y + 1) * line),
                             down.begin() + static_cast<long>(18 + (49 - y) * line)))
          << "line " << y;
  }
}

TEST_F(PngJpegEndToEnd, DamagedFilesEndAsDesigned) {
  REQUIRE_TOOLS("pillow", "convert");
  Bytes png = ReadFileBytes(Dir / "rgb.png");
  Bytes jpeg = ReadFileBytes(Dir / "photo.jpg");
  Bytes flippedPng = png;
  // One bit changes and the length stays the same, unlike in the cut files.
  flippedPng[png.size() / 2] ^= 0x20;
  WriteFileBytes(Dir / "cut.png", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2)));
  WriteFileBytes(Dir / "flip.png", flippedPng);
  WriteFileBytes(Dir / "cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)));
  // 20 bytes end right after the width field (8 + 8 + 4), so the height is already gone.
  WriteFileBytes(Dir / "head.png", Bytes(png.begin(), png.begin() + 20));
  WriteFileBytes(Dir / "head.jpg", Bytes(jpeg.begin(), jpeg.begin() + 40));
  // A whole file whose header states a width beyond 16 bits.
  auto wide = RunCommand(
      "/usr/bin/python3 -c \"import sys, struct, zlib\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 70000, 2, 8, 0, 0, 0, 0))"
      " + chunk(b'IDAT', zlib.compress(bytes(2 * 70001))) + chunk(b'IEND', b''))\" " +
      (Dir / "wide.png").string());
  // Each row is a filter byte and 70000 grey pixels, so two rows take 2 * 70001 bytes. Data and
  // checksums are correct, which leaves the width, above 65535, as the only reason to refuse the
  // file.
  ASSERT_EQ(wide.ExitCode, 0) << wide.Err;
  ASSERT_EQ(RunCommand("convert " + (Dir / "photo.jpg").string() + " -colorspace CMYK " + (Dir / "cmyk.jpg").string()).ExitCode,
            0);
  struct Case {
    const char* Name;
    int ExitCode;
    // An empty text means the conversion succeeds, a leading colon means the message names the
    // input file first, and other text is the whole message.
    std::string Error;
  } cases[] = {
      {"cut.png", 0, ""},
      {"flip.png", 0, ""},
      {"cut.jpg", 0, ""},
      {"head.png", 4, ": Bad format"},
      {"head.jpg", 4, ": Bad format"},
      {"cmyk.jpg", 4, ": Bad format"},
      {"wide.png", 4, "Picture too large!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto result = RunInProcess({"-d", "-i" + Arg(Dir / c.Name), "-o" + Arg(Dir / "out.gif"), "+o"});
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    if (c.Error.empty()) {
      EXPECT_EQ(result.Err, "");
      // Even from half a file the output must have its full 80x50 size.
      EXPECT_EQ(Rgba(Dir / "out.gif", false).size(), 4u * 80 * 50);
    } else if (c.Error[0] == ':') {
      EXPECT_EQ(result.Err, "Error: " + Shown(Dir / c.Name) + c.Error + "\n");
    } else {
      EXPECT_EQ(result.Err, "Error: " + c.Error + "\n");
    }
  }
}

TEST_F(PngJpegEndToEnd, JpegIsNotWritten) {
  auto result = RunInProcess({"-d", "-i" + Arg(Dir / "rgb.png"), "-o" + Arg(Dir / "out.jpg")});
  // An output format that can't be written ends with 2, unlike the 4 for bad input, and must leave
  // no file behind.
  EXPECT_EQ(result.ExitCode, 2);
  EXPECT_EQ(result.Err, "Error: File format not supported: " + Shown(Dir / "out.jpg") + "\n");
  EXPECT_FALSE(fs::exists(Dir / "out.jpg"));
}

// PNG has no picture without rows: a height of 0 is the input's fault, and
// no file is begun for it.
TEST(PngOutput, APictureOfHeightZeroIsABadInput) {
  TempDir dir;
  // The arguments give a width of 4 and a height of 0, so the empty pixel list matches the header
  // and the file is not cut short.
  WriteFileBytes(dir / "flat.tga", MakeTga(2, 4, 0, 24, 0x20, {}));
  for (const char* kind : {"", "(8)", "(g)", "(16)", "(24)", "(32)"}) {
    SCOPED_TRACE(kind);
    auto result = RunInProcess({"-d", "-i" + Arg(dir / "flat.tga"), std::string("-o") + kind + Arg(dir / "flat.png")});
    EXPECT_EQ(result.ExitCode, 4);
    EXPECT_EQ(result.Err, "Error: " + Shown(dir / "flat.tga") + ": Bad format\n");
    // Listing the directory also catches leftovers under other names, which a check for flat.png
    // alone would miss.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.Path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"flat.tga"});
  }
}

}  // namespace
