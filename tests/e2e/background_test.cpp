// --background puts pixels with alpha over a colour before anything else;
// the result is compared with ImageMagick's -flatten over the same colour.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The red, green, blue bytes ImageMagick decodes from a picture file.
std::vector<uint8_t> Rgb(const std::string& command) {
  ProcessResult run = RunCommand(command + " rgb:-");
  EXPECT_EQ(run.ExitCode, 0) << command << run.Err;
  return std::vector<uint8_t>(run.Out.begin(), run.Out.end());
}

// Pictures with alpha of every kind the readers know, made with Pillow:
// random colours, alpha all over 0..255 with full and zero alpha included.
void MakePictures(const fs::path& dir) {
  const std::string script = R"(
import random, struct, sys
from PIL import Image
random.seed(7)
d = sys.argv[1]
w, h = 37, 23
alphas = [0, 255] + [random.randrange(256) for _ in range(w * h - 2)]
rgba = [(random.randrange(256), random.randrange(256), random.randrange(256), a) for a in alphas]
im = Image.new('RGBA', (w, h)); im.putdata(rgba); im.save(d + '/rgba.png')
la = Image.new('LA', (w, h)); la.putdata([(r, a) for r, g, b, a in rgba]); la.save(d + '/grey-alpha.png')
# ImageMagick flattens grey as linear light; the same pixels in RGBA are
# what the grey files mean.
la.convert('RGBA').save(d + '/grey-alpha-rgba.png')
rgb = Image.new('RGB', (w, h)); rgb.putdata([(r & 0xF0, 0x40, b & 0xC0) for r, g, b, a in rgba])
rgb.save(d + '/rgb-key.png', transparency=(0x80, 0x40, 0x40))
grey = Image.new('L', (w, h)); grey.putdata([r & 0xE0 for r, g, b, a in rgba])
grey.save(d + '/grey-key.png', transparency=0x60)
Image.open(d + '/grey-key.png').convert('RGBA').save(d + '/grey-key-rgba.png')
pal = Image.new('P', (w, h)); pal.putpalette([random.randrange(256) for _ in range(48)])
pal.putdata([(r * 16) // 256 for r, g, b, a in rgba])
pal.save(d + '/palette-alpha.png', transparency=bytes([0, 90, 180, 255, 30] + [255] * 11))
pal.save(d + '/transparent.gif', transparency=3)
# 32-bit TGA, top line first, 8 alpha bits: blue, green, red, alpha.
tga = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, w, h, 32, 0x28)
tga += bytes(v for r, g, b, a in rgba for v in (b, g, r, a))
open(d + '/alpha.tga', 'wb').write(tga)
)";
  WriteFileBytes(dir / "make.py", std::vector<uint8_t>(script.begin(), script.end()));
  ProcessResult made = RunCommand("/usr/bin/python3 " + Quoted(dir / "make.py") + " " + Quoted(dir));
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  // A 32-bit BMP with an alpha mask, as ImageMagick writes one.
  made = RunCommand("convert " + Quoted(dir / "rgba.png") + " " + Quoted(dir / "alpha.bmp"));
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
}

}  // namespace

TEST(Background, PixelsWithAlphaGoOverTheColourAsFlattenPutsThem) {
  REQUIRE_TOOLS("convert", "pillow");
  TempDir dir;
  MakePictures(dir.Path());
  struct Case {
    std::string Input;
    std::string Colour;
    std::string Reference;  // the file flattened for the expected pixels
    // A paletted input keeps 6 bits of each palette component, as designed.
    uint8_t Mask;
  } cases[] = {
      {"rgba.png", "#ffffff", "rgba.png", 0xFF},
      {"rgba.png", "#12c84d", "rgba.png", 0xFF},
      {"grey-alpha.png", "#ff0000", "grey-alpha-rgba.png", 0xFF},
      {"rgb-key.png", "#0000ff", "rgb-key.png", 0xFF},
      {"grey-key.png", "#00ff00", "grey-key-rgba.png", 0xFF},
      {"alpha.tga", "#336699", "alpha.tga", 0xFF},
      {"alpha.bmp", "#ffffff", "alpha.bmp", 0xFF},
      {"palette-alpha.png", "#ff8000", "palette-alpha.png", 0xFC},
      {"transparent.gif", "#ffffff", "transparent.gif", 0xFC},
  };
  for (const Case& c : cases) {
    std::string label = c.Input + " over " + c.Colour;
    ProcessResult run = RunHuevat({"-i" + c.Input, "-o(24)out.tga", "+o", "-d", "-q", "--background=" + c.Colour},
                                  dir.Path());
    ASSERT_EQ(run.ExitCode, 0) << label << run.Err;
    std::vector<uint8_t> got = Rgb("convert " + Quoted(dir / "out.tga"));
    std::vector<uint8_t> want = Rgb("convert " + Quoted(dir / c.Reference) + " -background '" + c.Colour + "' -flatten");
    ASSERT_EQ(got.size(), 37u * 23 * 3) << label;
    for (uint8_t& v : want) v &= c.Mask;
    EXPECT_EQ(Mismatch(got, want), "") << label;
  }
}

// The colour also reaches a 256-colour output, and without --background
// alpha is ignored as before: the colours stay what the file holds.
TEST(Background, OnlyAskedForAndBeforeTheReduction) {
  REQUIRE_TOOLS("convert", "pillow");
  TempDir dir;
  MakePictures(dir.Path());
  ProcessResult run = RunHuevat({"-irgba.png", "-o(24)plain.tga", "-d", "-q"}, dir.Path());
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(Mismatch(Rgb("convert " + Quoted(dir / "plain.tga")),
                     Rgb("convert " + Quoted(dir / "rgba.png") + " -alpha off")),
            "");
  // Over white, then reduced, equals reducing the flattened picture (its
  // exact bytes in a TGA: ImageMagick's own PNG writer rounds some down).
  std::vector<uint8_t> flat = Rgb("convert " + Quoted(dir / "rgba.png") + " -background white -flatten");
  ASSERT_EQ(flat.size(), 37u * 23 * 3);
  for (size_t i = 0; i < flat.size(); i += 3) std::swap(flat[i], flat[i + 2]);
  WriteFileBytes(dir / "flat.tga", MakeTga(2, 37, 23, 24, 0x20, flat));
  ASSERT_EQ(RunHuevat({"-irgba.png", "-oover.gif", "-d", "-q", "--background", "#FFFFFF", "-c32"}, dir.Path()).ExitCode,
            0);
  ASSERT_EQ(RunHuevat({"-iflat.tga", "-oflat.gif", "-d", "-q", "-c32"}, dir.Path()).ExitCode, 0);
  EXPECT_EQ(Mismatch(ReadFileBytes(dir / "over.gif"), ReadFileBytes(dir / "flat.gif")), "");
}
