#pragma once
// Pictures written by other tools, and what those tools decode, set beside
// what our readers deliver taken through the program's own conversions.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "formats/picture.h"

namespace reference_decode {

using Bytes = std::vector<uint8_t>;

struct Decoded {
  int Width = 0;
  int Height = 0;
  bool Indexed = false;
  Bytes Pixels;   // indices, or red, green, blue; top line first
  Bytes Palette;  // 768 bytes of 8-bit red, green, blue for indexed pictures
};

// Runs a python3 script (Pillow is there) with the directory as argv[1].
inline void RunPython(const testing_support::TempDir& dir, const std::string& script) {
  testing_support::WriteFileBytes(dir / "script.py", Bytes(script.begin(), script.end()));
  auto result =
      testing_support::RunCommand("/usr/bin/python3 " + (dir / "script.py").string() + " " + dir.Path().string());
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
}

inline void RunShell(const testing_support::TempDir& dir, const std::string& command) {
  auto result = testing_support::RunCommand("cd " + dir.Path().string() + " && " + command);
  ASSERT_EQ(result.ExitCode, 0) << command << ": " << result.Err;
}

// Pillow's reading of each file: paletted pictures as indices and palette,
// all others as red, green, blue. Width 0 where Pillow cannot read it.
inline std::vector<Decoded> DecodeWithPillow(const std::vector<std::filesystem::path>& paths) {
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "for name in sys.argv[1:]:\n"
      "    try:\n"
      "        im = Image.open(name); im.load()\n"
      "    except Exception:\n"
      "        print(0, 0, 0); continue\n"
      "    if im.mode == 'P':\n"
      "        pal = bytes(im.getpalette()[:768]); pal += bytes(768 - len(pal))\n"
      "        data = im.tobytes()\n"
      "    else:\n"
      "        pal = b''\n"
      "        data = im.convert('RGB').tobytes()\n"
      "    open(name + '.px', 'wb').write(data)\n"
      "    open(name + '.pal', 'wb').write(pal)\n"
      "    print(im.size[0], im.size[1], int(im.mode == 'P'))\n";
  std::vector<Decoded> decoded(paths.size());
  if (paths.empty()) return decoded;
  auto scriptPath = paths[0].parent_path() / "pillow_decode.py";
  testing_support::WriteFileBytes(scriptPath, Bytes(script.begin(), script.end()));
  std::string command = "/usr/bin/python3 " + scriptPath.string();
  for (const auto& path : paths) command += " '" + path.string() + "'";
  auto result = testing_support::RunCommand(command);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  std::istringstream out(result.Out);
  for (size_t i = 0; i < paths.size(); ++i) {
    int indexed = 0;
    out >> decoded[i].Width >> decoded[i].Height >> indexed;
    if (decoded[i].Width == 0) continue;
    decoded[i].Indexed = indexed == 1;
    decoded[i].Pixels = testing_support::ReadFileBytes(paths[i].string() + ".px");
    decoded[i].Palette = testing_support::ReadFileBytes(paths[i].string() + ".pal");
  }
  return decoded;
}

// ImageMagick's reading of each file as red, green, blue, in one run (it
// is slow to start); frameBytes[i] is the size of file i's picture. It only
// notes a bottom-up file's orientation unless asked to apply it.
inline std::vector<Bytes> DecodeWithImageMagick(const std::vector<std::filesystem::path>& paths,
                                                const std::vector<size_t>& frameBytes) {
  std::string command = "/usr/bin/convert";
  for (const auto& path : paths) command += " '" + path.string() + "'";
  auto result = testing_support::RunCommand(command + " -auto-orient -depth 8 rgb:-");
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  std::vector<Bytes> frames;
  size_t at = 0;
  for (size_t bytes : frameBytes) {
    size_t end = std::min(result.Out.size(), at + bytes);
    frames.emplace_back(result.Out.begin() + static_cast<long>(at), result.Out.begin() + static_cast<long>(end));
    at = end;
  }
  EXPECT_EQ(at, result.Out.size());
  return frames;
}

// netpbm's reading (tgatoppm, bmptoppm) as red, green, blue; grey and
// black-and-white results are widened to colour.
inline Bytes DecodeWithNetpbm(const std::string& tool, const std::filesystem::path& path) {
  auto result = testing_support::RunCommand("/usr/bin/" + tool + " '" + path.string() + "' | /usr/bin/ppmtoppm | /usr/bin/pnmdepth 255");
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  // "P6", width and height, maximum value, each ended by one white-space byte.
  size_t at = 0;
  for (int field = 0; field < 4 && at != std::string::npos; ++field) {
    at = result.Out.find_first_not_of(" \n", at);
    at = result.Out.find_first_of(" \n", at);
  }
  if (at == std::string::npos) return {};
  return Bytes(result.Out.begin() + static_cast<long>(at) + 1, result.Out.end());
}

// What the reader delivers, as the line fetch takes it: indices for
// paletted input, otherwise red, green, blue with a 5-bit level v as 8v.
inline Bytes Deliver(PictureReader& reader, bool& indexed) {
  const uint32_t width = reader.MaxX + 1u;
  indexed = !reader.Grey && reader.BitsPerPixel == 8;
  Bytes out;
  Bytes line(reader.PlaneBytes * reader.Planes);
  for (uint32_t y = 0; y <= reader.MaxY; ++y) {
    reader.ReadData(line.data(), static_cast<uint32_t>(line.size()));
    for (uint32_t x = 0; x < width; ++x) {
      if (indexed) {
        out.push_back(line[x]);
      } else if (reader.Grey) {
        out.insert(out.end(), {line[x], line[x], line[x]});
      } else if (reader.BitsPerPixel == 16) {
        uint16_t word = static_cast<uint16_t>(line[2 * x] | line[2 * x + 1] << 8);
        out.insert(out.end(), {static_cast<uint8_t>(((word >> 10) & 31) << 3),
                               static_cast<uint8_t>(((word >> 5) & 31) << 3), static_cast<uint8_t>((word & 31) << 3)});
      } else {
        const uint32_t step = reader.BitsPerPixel / 8u;
        out.insert(out.end(), {line[step * x + 2], line[step * x + 1], line[step * x]});
      }
    }
  }
  return out;
}

// Indices through a 6-bit palette, as 8-bit red, green, blue (4 x level).
inline Bytes ThroughPalette(const Bytes& indices, const Palette& palette) {
  Bytes rgb;
  for (uint8_t index : indices)
    for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(palette[3 * index + c] << 2));
  return rgb;
}

// A paletted reference picture as red, green, blue.
inline Bytes ThroughPalette8(const Decoded& decoded) {
  Bytes rgb;
  for (uint8_t index : decoded.Pixels)
    rgb.insert(rgb.end(), decoded.Palette.begin() + 3 * index, decoded.Palette.begin() + 3 * index + 3);
  return rgb;
}

inline Bytes Masked(Bytes rgb, uint8_t mask) {
  for (auto& c : rgb) c &= mask;
  return rgb;
}

// The 8-bit reference palette as the 6-bit palette holds it.
inline Palette SixBit(const Bytes& palette) {
  Palette six{};
  for (size_t i = 0; i < six.size() && i < palette.size(); ++i) six[i] = palette[i] >> 2;
  return six;
}

// Tools widen 5-bit levels their own way; the program takes v as 8v.
inline Bytes FiveBit(Bytes rgb) {
  for (auto& c : rgb) c &= 0xF8;
  return rgb;
}

}  // namespace reference_decode
