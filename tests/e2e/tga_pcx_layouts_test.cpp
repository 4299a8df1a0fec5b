// TGA and PCX layouts other programs write, converted as a user converts
// them: the result holds the pixels an independent decoder sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/test_support.h"

using namespace testing_support;
using Bytes = std::vector<uint8_t>;

namespace {

// ImageMagick's pixels of a file, as red, green, blue, turned upright and
// left to right as the file's orientation says.
Bytes MagickRgb(const std::filesystem::path& path) {
  ProcessResult result = RunCommand("/usr/bin/convert '" + path.string() + "' -auto-orient -depth 8 rgb:-");
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  return Bytes(result.Out.begin(), result.Out.end());
}

Bytes Masked(Bytes rgb, uint8_t mask) {
  for (auto& c : rgb) c &= mask;
  return rgb;
}

}  // namespace

// GIMP writes the height as the Y origin of every top-first TGA; such a file
// converts whole, not as lines of black.
TEST(TgaPcxLayouts, TopFirstTgaWithTheHeightAsYOriginConvertsWhole) {
  REQUIRE_TOOLS("pillow", "convert");
  TempDir dir;
  ProcessResult made = RunCommand(
      "cd " + dir.Path().string() +
      " && /usr/bin/python3 -c \"from PIL import Image\n"
      "im = Image.new('RGB', (7, 5))\n"
      "im.putdata([(x * 36, y * 60, (x * y * 17) % 256) for y in range(5) for x in range(7)])\n"
      "im.save('top.tga', orientation=1)\"");
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  Bytes file = ReadFileBytes(dir / "top.tga");
  ASSERT_EQ(file[17] & 0x20, 0x20);
  file[10] = 5;  // the Y origin as GIMP writes it
  WriteFileBytes(dir / "gimp.tga", file);
  ProcessResult result = RunHuevat({"-igimp.tga", "-oout.tga"}, dir.Path());
  ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  EXPECT_NE(result.Out.find("...\n   5 Lines\n"), std::string::npos) << result.Out;
  const Bytes expected = MagickRgb(dir / "gimp.tga");
  ASSERT_EQ(expected.size(), 7u * 5 * 3);
  EXPECT_EQ(MagickRgb(dir / "out.tga"), expected);
}

// A TGA stored right to left and top first is the bottom-first picture
// turned by 180 degrees; mirror and flip on top of that turn it back.
TEST(TgaPcxLayouts, RightToLeftTgaAndMirrorAndFlip) {
  REQUIRE_TOOLS("convert");
  TempDir dir;
  Bytes plain = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0x00};
  for (int i = 0; i < 4 * 3 * 3; ++i) plain.push_back(static_cast<uint8_t>(7 * i + 1));
  Bytes turned = plain;
  turned[17] = 0x30;
  WriteFileBytes(dir / "plain.tga", plain);
  WriteFileBytes(dir / "turned.tga", turned);
  ASSERT_EQ(RunHuevat({"-iplain.tga", "-oplain_out.tga", "-q"}, dir.Path()).ExitCode, 0);
  ASSERT_EQ(RunHuevat({"-iturned.tga", "-oturned_out.tga", "-q"}, dir.Path()).ExitCode, 0);
  ASSERT_EQ(RunHuevat({"-iturned.tga", "-oback.tga", "+m", "+f", "-q"}, dir.Path()).ExitCode, 0);
  EXPECT_EQ(MagickRgb(dir / "turned_out.tga"), MagickRgb(dir / "turned.tga"));
  EXPECT_NE(MagickRgb(dir / "turned_out.tga"), MagickRgb(dir / "plain_out.tga"));
  EXPECT_EQ(ReadFileBytes(dir / "back.tga"), ReadFileBytes(dir / "plain_out.tga"));
}

// EGA and CGA pictures (16 colours in four planes, 4 colours packed in 2
// bits) convert to the colours netpbm decodes, through the 6-bit palette.
TEST(TgaPcxLayouts, FewColourPcxConvertsToWhatNetpbmDecodes) {
  REQUIRE_TOOLS("pillow", "convert", "ppmtopcx", "pcxtoppm");
  TempDir dir;
  ProcessResult made = RunCommand(
      "cd " + dir.Path().string() +
      " && /usr/bin/python3 -c \"from PIL import Image\n"
      "for n in (4, 16):\n"
      "    im = Image.new('RGB', (9, 4))\n"
      "    im.putdata([((i * 50) % 256, (i * 90) % 256, (i * 130) % 256) for i in [(x + 3 * y) % n for y in range(4) "
      "for x in range(9)]])\n"
      "    im.save('c%d.ppm' % n)\" && ppmtopcx c16.ppm > ega.pcx 2>/dev/null && ppmtopcx -packed c4.ppm > cga.pcx "
      "2>/dev/null && pcxtoppm ega.pcx > ega.ppm && pcxtoppm cga.pcx > cga.ppm");
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  for (std::string name : {"ega", "cga"}) {
    SCOPED_TRACE(name);
    ProcessResult result = RunHuevat({"-i" + name + ".pcx", "-o" + name + ".tga", "-q"}, dir.Path());
    ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    // The reference picture: a binary PPM of 9 x 4 with maximum 255.
    Bytes ppm = ReadFileBytes(dir / (name + ".ppm"));
    ASSERT_GE(ppm.size(), 9u * 4 * 3);
    const Bytes reference(ppm.end() - 9 * 4 * 3, ppm.end());
    EXPECT_EQ(MagickRgb(dir / (name + ".tga")), Masked(reference, 0xFC));
  }
}
