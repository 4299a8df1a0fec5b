// Pictures wider than the old 1280 pixels, as a user converts them, checked
// by ImageMagick and Pillow; and the sizes that are still refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Red grows from left to right, green from top to bottom, blue is 64.
uint8_t RedAt(uint32_t x, uint32_t width) { return static_cast<uint8_t>(x * 256 / width); }
uint8_t GreenAt(uint32_t y, uint32_t height) { return static_cast<uint8_t>(y * 256 / height); }

void WriteGradientTga(const fs::path& path, uint16_t width, uint16_t height) {
  std::vector<uint8_t> header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU16(header, width);
  PutU16(header, height);
  header.push_back(24);
  header.push_back(0x20);  // top line first
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<uint8_t> line(3u * width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      line[3 * x] = 64;
      line[3 * x + 1] = GreenAt(y, height);
      line[3 * x + 2] = RedAt(x, width);
    }
    file.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(line.size()));
  }
}

std::string Identify(const fs::path& path) {
  ProcessResult result = RunCommand("identify -format '%m %w %h' " + path.string());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  return result.Out;
}

// Mean red, green and blue of a 16 x 16 block at (x, y) of a picture, as
// Pillow decodes it: a dithered picture matches its source only on average.
std::vector<int> BlockMean(const fs::path& path, uint32_t x, uint32_t y) {
  std::ostringstream script;
  script << "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
         << "im = Image.open(sys.argv[1]).convert('RGB').crop((" << x << ", " << y << ", " << x + 16 << ", " << y + 16
         << "))\n"
         << "px = list(im.getdata())\n"
         << "print(*[round(sum(p[c] for p in px) / len(px)) for c in range(3)])\" " << path.string();
  ProcessResult result = RunCommand(script.str());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  std::istringstream in(result.Out);
  std::vector<int> mean(3, -1);
  in >> mean[0] >> mean[1] >> mean[2];
  return mean;
}

void ExpectNear(const std::vector<int>& got, const std::vector<int>& want, int tolerance) {
  ASSERT_EQ(got.size(), 3u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "component " << c;
}

TEST(WidePictures, FullHdConvertsToAPalettedGif) {
  REQUIRE_TOOLS("identify", "pillow");
  TempDir dir;
  WriteGradientTga(dir / "photo.tga", 1920, 1080);
  ProcessResult result = RunHuevat({"-iphoto.tga", "-ophoto.gif", "-d"}, dir.Path());
  ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  EXPECT_EQ(Identify(dir / "photo.gif"), "GIF 1920 1080");
  // The block mean lies within a palette step of the source's mean.
  for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {960, 540}, {1900, 1060}, {1400, 100}})
    ExpectNear(BlockMean(dir / "photo.gif", x, y),
               {(RedAt(x, 1920) + RedAt(x + 15, 1920)) / 2, (GreenAt(y, 1080) + GreenAt(y + 15, 1080)) / 2, 64}, 8);
}

TEST(WidePictures, EightThousandBySixThousandConverts) {
  REQUIRE_TOOLS("identify", "convert", "pillow");
  TempDir dir;
  WriteGradientTga(dir / "big.tga", 8000, 6000);
  // True colour in one pass: the output is the input.
  ProcessResult whole = RunHuevat({"-ibig.tga", "-oout.tga", "-d", "-q"}, dir.Path());
  ASSERT_EQ(whole.ExitCode, 0) << whole.Err;
  EXPECT_EQ(Identify(dir / "out.tga"), "TGA 8000 6000");
  EXPECT_EQ(RunCommand("convert " + (dir / "out.tga").string() + " -crop 1x1+7999+5999 -depth 8 txt:- | tail -1")
                .Out.find("(255,255,64)") != std::string::npos,
            true);
  // Shrunk by 4 to a paletted GIF: the block means follow the gradient.
  ProcessResult shrunk = RunHuevat({"-ibig.tga", "-osmall.gif", "-s4", "-d", "-q"}, dir.Path());
  ASSERT_EQ(shrunk.ExitCode, 0) << shrunk.Err;
  EXPECT_EQ(Identify(dir / "small.gif"), "GIF 2000 1500");
  for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {1000, 750}, {1980, 1480}})
    ExpectNear(BlockMean(dir / "small.gif", x, y),
               {(RedAt(4 * x, 8000) + RedAt(4 * x + 63, 8000)) / 2, (GreenAt(4 * y, 6000) + GreenAt(4 * y + 63, 6000)) / 2,
                64},
               8);
}

TEST(WidePictures, OneLineOf65535PixelsConverts) {
  REQUIRE_TOOLS("pillow");
  TempDir dir;
  WriteGradientTga(dir / "line.tga", 65535, 1);
  for (const char* output : {"out.gif", "out.tga"}) {
    SCOPED_TRACE(output);
    ProcessResult result = RunHuevat({"-iline.tga", std::string("-o") + output, "-d", "-q"}, dir.Path());
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
  }
  // ImageMagick's policy refuses widths like this one; Pillow decodes it.
  ProcessResult decoded = RunCommand(
      "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
      "im = Image.open(sys.argv[1]); print(im.format, *im.size, *im.convert('RGB').getpixel((65534, 0)))\" " +
      (dir / "out.gif").string());
  ASSERT_EQ(decoded.ExitCode, 0) << decoded.Err;
  EXPECT_EQ(decoded.Out.substr(0, 13), "GIF 65535 1 2");  // the last pixel is red
  // The true-colour copy keeps the last pixel.
  std::vector<uint8_t> out = ReadFileBytes(dir / "out.tga");
  ASSERT_EQ(out.size(), 18u + 3u * 65535);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 3, out.end()), (std::vector<uint8_t>{64, 0, 255}));
}

// A BMP header of the given width and height (24 bits, no pixel data).
std::vector<uint8_t> BmpHeader(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes = {'B', 'M'};
  PutU32(bytes, 54);
  PutU32(bytes, 0);
  PutU32(bytes, 54);
  PutU32(bytes, 40);
  PutU32(bytes, width);
  PutU32(bytes, height);
  PutU16(bytes, 1);
  PutU16(bytes, 24);
  for (int i = 0; i < 6; ++i) PutU32(bytes, 0);
  return bytes;
}

TEST(WidePictures, SizesBeyondTheLimitsAreTooLarge) {
  TempDir dir;
  WriteFileBytes(dir / "wide.bmp", BmpHeader(65536, 1));
  WriteFileBytes(dir / "tall.bmp", BmpHeader(1, 65536));
  WriteFileBytes(dir / "tallup.bmp", BmpHeader(1, static_cast<uint32_t>(-65536)));
  // 65535 x 32769 pixels to count: one more line than the histogram's total holds.
  WriteFileBytes(dir / "many.tga", MakeTga(2, 65535, 32769, 24, 0x20, {}));
  fs::resize_file(dir / "many.tga", 18 + 65535ull * 3 * 32769);
  struct Case {
    const char* Input;
    const char* Output;
    int ExitCode;
  } cases[] = {
      {"wide.bmp", "out.tga", 4},  {"tall.bmp", "out.tga", 4}, {"tallup.bmp", "out.tga", 4},
      {"many.tga", "out.gif", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input);
    ProcessResult result = RunHuevat({std::string("-i") + c.Input, std::string("-o") + c.Output, "-d"}, dir.Path());
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    EXPECT_EQ(result.Err, "Error: Picture too large!\n");
    EXPECT_FALSE(fs::exists(dir / c.Output));
  }
}

}  // namespace
