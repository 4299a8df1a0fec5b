// A header may not claim more pixels than its data can give: every reader
// refuses a few kilobytes that state a huge picture, reading no more than
// the file, while a small picture coded as tightly as its format allows
// reads whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "formats/format_table.h"
#include "formats/picture.h"
#include "formats/png.h"
#include "gif_pictures.h"

using testing_support::PutU16;
using testing_support::PutU32;
using testing_support::ReadFileBytes;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using Data = std::vector<uint8_t>;

namespace {

// Counts the bytes the reader takes from the file.
class CountingStream : public MemoryStream {
 public:
  // The count is borrowed, not owned: what it points to must outlive the stream, which the reader
  // holds until it is destroyed.
  CountingStream(Data bytes, uint64_t* count) : MemoryStream(std::move(bytes)), Count(count) {}

 protected:
  // Adds the size asked for before the read runs, so a request that fails or runs past the end
  // counts in full, and bytes read twice count twice.
  bool DoRead(void* buffer, uint32_t count) override {
    *Count += count;
    return MemoryStream::DoRead(buffer, count);
  }

 private:
  uint64_t* Count;
};

// The same seed gives the same bytes on each run, so a failing case can be repeated. The mask
// clears bits: 0x7F keeps each byte below 0x80.
Data Noise(size_t n, uint32_t seed, uint8_t mask = 0xFF) {
  std::mt19937 random(seed);
  Data bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random()) & mask;
  return bytes;
}

// Overwrites four bytes in place, highest first, as PNG stores its numbers; at + 4 must not pass
// the end of the vector.
void PutBigU32(Data& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The CRC that PNG chunks carry, worked bit by bit with the reflected polynomial: start from all
// ones, invert at the end.
uint32_t Crc32(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Only ever shortens: without the min, resize would pad a smaller file with zeros.
Data Cut(Data bytes, size_t size) {
  bytes.resize(std::min(bytes.size(), size));
  return bytes;
}

// The 18 bytes of a TGA header with no identifier and no colour map. The last byte, 0x20, puts the
// origin at the top left, so lines are stored top first.
Data TgaHeader(uint8_t type, uint16_t width, uint16_t height, uint8_t depth) {
  Data bytes = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU16(bytes, width);
  PutU16(bytes, height);
  bytes.push_back(depth);
  bytes.push_back(0x20);
  return bytes;
}

// The data is 4096 bytes whatever size is stated, enough for 1365 pixels of three bytes; 20000 x
// 20000 would need 1.2 billion bytes.
Data TgaRaw(uint16_t width, uint16_t height) {
  Data file = TgaHeader(2, width, height, 24);
  Data data = Noise(4096, 1);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Raw packets of 128 pixels: the data of 1280 pixels.
Data TgaRle(uint16_t width, uint16_t height) {
  Data file = TgaHeader(10, width, height, 24);
  for (int packet = 0; packet < 10; ++packet) {
    // A clear top bit marks a raw packet and the low seven bits hold the count less one, so 0x7F
    // announces 128 pixels, 384 bytes. Ten packets and the header make 3868 bytes.
    file.push_back(0x7F);
    Data pixels = Noise(128 * 3, packet);
    file.insert(file.end(), pixels.begin(), pixels.end());
  }
  return file;
}

// Flat grey: one run packet per 128 pixels.
Data TgaRleFlat(uint16_t width, uint16_t height) {
  Data file = TgaHeader(10, width, height, 24);
  // Packets run on across line ends, which keeps the coding as tight as it can be. 1000 x 1000
  // takes 7812 full packets and one of 64 pixels (0x80 | 63 = 0xBF), 31270 bytes in all.
  for (uint64_t left = uint64_t{width} * height; left > 0;) {
    uint64_t n = std::min<uint64_t>(left, 128);
    file.insert(file.end(), {static_cast<uint8_t>(0x80 | (n - 1)), 90, 90, 90});
    left -= n;
  }
  return file;
}

// PCX states the last column and line rather than the size, hence the - 1: a width of 1000 is
// stored as 999. Neither side may be 0, which would wrap to 65535.
Data PcxHeader(uint16_t width, uint16_t height) {
  Data header(128, 0);
  header[0] = 0x0A;
  header[1] = 5;
  header[2] = 1;
  header[3] = 8;
  header[8] = static_cast<uint8_t>(width - 1);
  header[9] = static_cast<uint8_t>((width - 1) >> 8);
  header[10] = static_cast<uint8_t>(height - 1);
  header[11] = static_cast<uint8_t>((height - 1) >> 8);
  header[65] = 1;
  // Lines are stored with an even number of bytes, so a width of 999 gives 1000.
  const uint16_t lineBytes = static_cast<uint16_t>((width + 1) & ~1);
  header[66] = static_cast<uint8_t>(lineBytes);
  header[67] = static_cast<uint8_t>(lineBytes >> 8);
  return header;
}

// Literal bytes only (below 0xC0).
Data Pcx(uint16_t width, uint16_t height) {
  Data file = PcxHeader(width, height);
  Data data = Noise(4096, 2, 0x7F);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Index 7 throughout, in runs of 63, with the palette trailer.
Data PcxFlat(uint16_t width, uint16_t height) {
  Data file = PcxHeader(width, height);
  const uint32_t lineBytes = (width + 1u) & ~1u;
  // Runs start afresh on each line. A line of 1000 is fifteen runs of 63 and one of 55, or 32
  // bytes.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t left = lineBytes; left > 0;) {
      // The top two bits mark a run, which leaves six for its length: 63 is the longest, written
      // as 0xFF.
      uint32_t n = std::min<uint32_t>(left, 63);
      file.insert(file.end(), {static_cast<uint8_t>(0xC0 | n), 7});
      left -= n;
    }
  // This marker must stand exactly 769 bytes before the end of the file, where readers look for
  // the 256-colour palette, so nothing may be appended after the palette.
  file.push_back(0x0C);
  Data palette(768, 0);
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i / 3);
  file.insert(file.end(), palette.begin(), palette.end());
  return file;
}

// 54 bytes: a 14-byte file header and the 40-byte information header. The height is positive, so
// lines are stored bottom first. Compression 0 is none and 1 is RLE8. Among the closing zeros is
// the number of colours used, where 0 means the full palette for the depth.
Data BmpHeader(uint16_t width, uint16_t height, uint16_t bits, uint32_t compression, uint32_t dataOffset) {
  Data bytes = {'B', 'M'};
  PutU32(bytes, 0);
  PutU32(bytes, 0);
  PutU32(bytes, dataOffset);
  PutU32(bytes, 40);
  PutU32(bytes, width);
  PutU32(bytes, height);
  PutU16(bytes, 1);
  PutU16(bytes, bits);
  PutU32(bytes, compression);
  for (int i = 0; i < 5; ++i) PutU32(bytes, 0);
  return bytes;
}

Data BmpRaw(uint16_t width, uint16_t height) {
  Data file = BmpHeader(width, height, 24, 0, 54);
  Data data = Noise(4096, 3);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The palette takes 256 x 4 = 1024 bytes, so the codes start at 1078, the offset given in the
// header. The callback must only append, or that offset no longer holds.
Data BmpRle8(uint16_t width, uint16_t height, const std::function<void(Data&)>& codes) {
  Data file = BmpHeader(width, height, 8, 1, 54 + 1024);
  for (int i = 0; i < 256; ++i) file.insert(file.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
  codes(file);
  return file;
}

// Absolute runs of 254 stated indexes.
Data BmpRle8Absolute(uint16_t width, uint16_t height) {
  return BmpRle8(width, height, [](Data& file) {
    // A zero followed by a count of 3 or more introduces stated indexes. Such runs are padded to
    // an even length; 254 is even and needs no padding byte. The file comes to 1078 + 15 x 256 =
    // 4918 bytes.
    for (int run = 0; run < 15; ++run) {
      Data pixels = Noise(254, run);
      file.insert(file.end(), {0, 254});
      file.insert(file.end(), pixels.begin(), pixels.end());
    }
  });
}

// Nothing but the end of the bitmap: every pixel skipped.
Data BmpRle8Empty(uint16_t width, uint16_t height) {
  return BmpRle8(width, height, [](Data& file) { file.insert(file.end(), {0, 1}); });
}

// Index 9 throughout, in runs of 255, a line end after each line.
Data BmpRle8Flat(uint16_t width, uint16_t height) {
  return BmpRle8(width, height, [&](Data& file) {
    for (uint32_t y = 0; y < height; ++y) {
      // A line of 1000 is three runs of 255 and one of 235, so with its line end it takes 10
      // bytes.
      for (uint32_t left = width; left > 0;) {
        uint32_t n = std::min<uint32_t>(left, 255);
        file.insert(file.end(), {static_cast<uint8_t>(n), 9});
        left -= n;
      }
      file.insert(file.end(), {0, 0});
    }
    file.insert(file.end(), {0, 1});
  });
}

// The header is just the two sizes, four bytes, with the pixel data straight after it.
Data Dis(uint16_t width, uint16_t height) {
  Data file;
  PutU16(file, width);
  PutU16(file, height);
  Data data = Noise(4096, 4);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The program's own writer, then the stated size changed.
Data Gif(const gif_pictures::Picture& picture, uint16_t width, uint16_t height) {
  Palette palette{};
  // The modulus keeps each value within the 6 bits that a palette level has.
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i % 64);
  Data file = gif_pictures::WriteGifFile(picture, &palette);
  // The image descriptor follows the 13 bytes of signature and screen descriptor and, if bit 7 of
  // the flags is set, the global palette. Size bits of 7 mean 3 << 8 = 768 bytes, so the
  // descriptor is at 781. The check for the comma catches a writer that puts another block first.
  size_t descriptor = 13 + ((file[10] & 0x80) ? 3u << ((file[10] & 7) + 1) : 0);
  EXPECT_EQ(file[descriptor], ',');
  // The size is stated twice, for the screen and for the image, and both must agree; each is two
  // little-endian words, width first.
  for (size_t at : {size_t{6}, descriptor + 5}) {
    file[at] = static_cast<uint8_t>(width);
    file[at + 1] = static_cast<uint8_t>(width >> 8);
    file[at + 2] = static_cast<uint8_t>(height);
    file[at + 3] = static_cast<uint8_t>(height >> 8);
  }
  return file;
}

// Codes a real 256 x 256 picture and keeps its first 4096 bytes, so the stream is valid up to
// where it breaks off and only the stated size is false.
Data GifNoise(uint16_t width, uint16_t height) {
  return Cut(Gif(gif_pictures::Noise(256, 256, 5), width, height), 4096);
}

Data GifFlat(uint16_t width, uint16_t height) { return Gif(gif_pictures::OneValue(width, height, 3), width, height); }

Data Png(uint16_t width, uint16_t height, const Data& bgrPixels, uint16_t statedWidth, uint16_t statedHeight) {
  Data file;
  {
    // The inner scope destroys the writer, and the stream it owns, before the finished bytes are
    // patched below.
    auto writer = MakePngWriter(std::make_unique<testing_support::CapturedStream>(&file), width, height, 24, false);
    for (uint32_t y = 0; y < height; ++y) writer->WriteLine(bgrPixels.data() + size_t{y} * width * 3);
  }
  PutBigU32(file, 16, statedWidth);
  PutBigU32(file, 20, statedHeight);
  // Must come after both sizes are patched. The checksum covers the chunk's type and its 13 data
  // bytes, 17 from offset 12; left stale, it could get the file refused for damage instead of for
  // its size.
  PutBigU32(file, 29, Crc32(file.data() + 12, 17));
  return file;
}

Data PngNoise(uint16_t width, uint16_t height) { return Cut(Png(256, 256, Noise(256 * 256 * 3, 6), width, height), 4096); }

Data PngFlat(uint16_t width, uint16_t height) {
  return Png(width, height, Data(size_t{width} * height * 3, 120), width, height);
}

// cjpeg's coding of a PPM, with the stated size changed.
Data Jpeg(const std::string& options, uint16_t width, uint16_t height, const Data& rgb, uint16_t statedWidth,
           uint16_t statedHeight) {
  TempDir dir;
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Data ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  WriteFileBytes(dir / "in.ppm", ppm);
  auto made = RunCommand("cjpeg " + options + " -outfile " + (dir / "out.jpg").string() + " " + (dir / "in.ppm").string());
  EXPECT_EQ(made.ExitCode, 0) << made.Err;
  Data file = ReadFileBytes(dir / "out.jpg");
  // Looks for the first frame header: baseline, progressive, or either of these with arithmetic
  // coding. After the two marker bytes come two of length and one of precision, so the height is
  // at 5 and the width at 7, both high byte first.
  for (size_t i = 2; i + 9 < file.size(); ++i)
    if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2 || file[i + 1] == 0xC9 || file[i + 1] == 0xCA)) {
      file[i + 5] = static_cast<uint8_t>(statedHeight >> 8);
      file[i + 6] = static_cast<uint8_t>(statedHeight);
      file[i + 7] = static_cast<uint8_t>(statedWidth >> 8);
      file[i + 8] = static_cast<uint8_t>(statedWidth);
      break;
    }
  return file;
}

std::function<Data(uint16_t, uint16_t)> JpegNoise(const std::string& options) {
  // The options are captured by value because the returned function outlives the argument.
  return [options](uint16_t width, uint16_t height) {
    return Cut(Jpeg(options, 256, 256, Noise(256 * 256 * 3, 7), width, height), 4096);
  };
}

std::function<Data(uint16_t, uint16_t)> JpegFlat(const std::string& options) {
  return [options](uint16_t width, uint16_t height) {
    return Jpeg(options, width, height, Data(size_t{width} * height * 3, 200), width, height);
  };
}

struct Opened {
  ReaderStatus Status = StatusOk;
  uint64_t BytesRead = 0;
  Data Pixels;  // the lines read, when the picture was read whole
};

// Opens the file and reads its lines until the reader refuses it, or up to
// 64 MB of lines (far more than any of the refused files may give).
Opened ReadPicture(const Data& file, const std::string& name, bool keep) {
  Opened result;
  // The stream writes through the pointer into result, so result has to be declared before the
  // reader and outlive it.
  auto reader = CreateReader(std::make_unique<CountingStream>(file, &result.BytesRead), name, false);
  if (!reader) {
    ADD_FAILURE() << name << " found no reader";
    return result;
  }
  // Worked in 64 bits, as is the product with y below, so that the stated sizes cannot wrap the
  // limit.
  const uint64_t lineSize = uint64_t{reader->Planes} * reader->PlaneBytes;
  const uint64_t lines = reader->MaxY + 1u;
  Data line(lineSize);
  // The status is tested before each line, so a reader that refuses at the header is asked for no
  // lines. With lines of 196605 bytes the limit stops the loop after 342 of them; a whole 1000 x
  // 1000 picture, 3 MB at most, stays well below it.
  for (uint64_t y = 0; reader->Status == StatusOk && y < lines && y * lineSize < (uint64_t{64} << 20); ++y) {
    reader->ReadData(line.data(), static_cast<uint32_t>(lineSize));
    if (keep) result.Pixels.insert(result.Pixels.end(), line.begin(), line.end());
  }
  // Taken after the loop, so a refusal during the last line counts too.
  result.Status = reader->Status;
  return result;
}

struct ReaderCase {
  const char* Name;  // its extension chooses the reader
  // Takes the size to state; the data behind it stays a few kilobytes.
  std::function<Data(uint16_t, uint16_t)> Truncated;
  // Null where the case has no such picture; the second test then skips it and WholeSize goes
  // unused.
  std::function<Data(uint16_t, uint16_t)> Whole;  // a tightly coded picture
  uint16_t WholeSize;                               // width and height of it
};

std::vector<ReaderCase> Cases() {
  return {
      {"RAW.TGA", TgaRaw, nullptr, 0},
      {"RLE.TGA", TgaRle, TgaRleFlat, 1000},
      {"RUNS.PCX", Pcx, PcxFlat, 1000},
      {"RAW.BMP", BmpRaw, nullptr, 0},
      {"ABSOLUTE.BMP", BmpRle8Absolute, BmpRle8Flat, 1000},
      {"EMPTY.BMP", BmpRle8Empty, nullptr, 0},
      {"RAW.DIS", Dis, nullptr, 0},
      {"LZW.GIF", GifNoise, GifFlat, 1000},
      {"DEFLATE.PNG", PngNoise, PngFlat, 1000},
      {"BASELINE.JPG", JpegNoise(""), JpegFlat(""), 1000},
      {"PROGRESSIVE.JPG", JpegNoise("-progressive"), JpegFlat("-progressive"), 1000},
      {"ARITHMETIC.JPG", JpegNoise("-arithmetic"), JpegFlat("-arithmetic"), 1000},
  };
}

TEST(StatedSize, AFewKilobytesStatingAHugePictureAreRefused) {
  REQUIRE_TOOLS("cjpeg");
  for (const ReaderCase& c : Cases()) {
    // 65535 is the most a 16-bit size can state. Its square just fits in 32 unsigned bits, but
    // three bytes a pixel do not, so this size also exercises the readers' arithmetic.
    for (auto [width, height] : {std::pair<uint16_t, uint16_t>{20000, 20000}, {65535, 65535}}) {
      SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(width) + " x " + std::to_string(height));
      Data file = c.Truncated(width, height);
      // Guards the test itself: a larger file might really hold enough data to weaken the claim.
      ASSERT_LE(file.size(), 6000u);
      Opened opened = ReadPicture(file, c.Name, false);
      EXPECT_EQ(opened.Status, StatusBadFormat);
      // What the reader takes stays within a few passes over the file.
      EXPECT_LE(opened.BytesRead, 4 * file.size() + 65536);
    }
  }
}

TEST(StatedSize, APictureCodedAsTightlyAsItsFormatAllowsReadsWhole) {
  REQUIRE_TOOLS("cjpeg", "djpeg");
  for (const ReaderCase& c : Cases()) {
    if (!c.Whole) continue;
    SCOPED_TRACE(c.Name);
    const uint16_t size = c.WholeSize;
    Data file = c.Whole(size, size);
    // Far smaller than the picture: the rules must not take it for a bomb.
    EXPECT_LT(file.size() * 25, uint64_t{size} * size);
    Opened opened = ReadPicture(file, c.Name, true);
    ASSERT_EQ(opened.Status, StatusOk);
    Data expected;
    std::string name = c.Name;
    if (name.ends_with(".JPG")) {
      // The decoding of libjpeg's own tool, red-green-blue turned around.
      TempDir dir;
      WriteFileBytes(dir / "flat.jpg", file);
      // JPEG is lossy, so the expected values come from a decoder and not from the constant 200.
      // Taking the last 3000000 bytes drops the PNM header, whatever its length.
      auto decoded = RunCommand("djpeg -dct int -pnm " + (dir / "flat.jpg").string() + " | tail -c " +
                                std::to_string(size_t{size} * size * 3));
      expected.assign(decoded.Out.begin(), decoded.Out.end());
      for (size_t i = 0; i + 2 < expected.size(); i += 3) std::swap(expected[i], expected[i + 2]);
    } else if (name.ends_with(".TGA")) {
      expected.assign(size_t{size} * size * 3, 90);
    } else if (name.ends_with(".PNG")) {
      expected.assign(size_t{size} * size * 3, 120);
    } else {
      // These must match the indexes the flat builders use: 7 in PcxFlat, 9 in BmpRle8Flat, 3 in
      // GifFlat. The size of 1000 is a multiple of four, so lines need no padding that would upset
      // the comparison.
      const uint8_t index = name.ends_with(".PCX") ? 7 : name.ends_with(".BMP") ? 9 : 3;
      expected.assign(size_t{size} * size, index);
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not millions of
    // values.
    EXPECT_TRUE(opened.Pixels == expected) << opened.Pixels.size() << " bytes read";
  }
}

// Past what the header may claim, the data rule: a stream that ends with
// more than eight times what it decoded still missing (and more than 65536
// pixels) is refused when it ends; one a little short reads as zeros.
TEST(StatedSize, AStreamEndingFarShortIsRefusedAndALittleShortReadsAsZeros) {
  // 360000 pixels, well above the 65536 allowance, so the share kept decides. Noise codes at a
  // nearly even rate: 5% yields about 18000 pixels with 342000 missing, far over 8 x 18000, while
  // 90% leaves about 36000 missing, under the allowance.
  const gif_pictures::Picture picture = gif_pictures::Noise(600, 600, 8);
  const Data gif = Gif(picture, 600, 600);
  const Data png = Png(600, 600, Noise(600 * 600 * 3, 9), 600, 600);
  struct Case {
    const char* Name;
    const Data* File;
    double Kept;  // of the file
    ReaderStatus Status;
  } cases[] = {
      {"A.GIF", &gif, 0.05, StatusBadFormat}, {"A.GIF", &gif, 0.9, StatusOk},
      {"A.PNG", &png, 0.05, StatusBadFormat}, {"A.PNG", &png, 0.9, StatusOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Kept));
    Data file = Cut(*c.File, static_cast<size_t>(c.File->size() * c.Kept));
    Opened opened = ReadPicture(file, c.Name, true);
    EXPECT_EQ(opened.Status, c.Status);
    if (c.Status != StatusOk) continue;
    // The lines the data reaches are the picture's; the rest are zeros.
    const size_t lineSize = std::string(c.Name).ends_with(".GIF") ? 600 : 1800;
    // Counts lines from the top until the first that is all zeros.
    size_t reached = 0;
    while (reached < 600 && std::any_of(opened.Pixels.begin() + reached * lineSize,
                                        opened.Pixels.begin() + (reached + 1) * lineSize, [](uint8_t b) { return b; }))
      ++reached;
    EXPECT_GT(reached, 400u);
    EXPECT_TRUE(std::all_of(opened.Pixels.begin() + (reached + 1) * lineSize, opened.Pixels.end(),
                            [](uint8_t b) { return b == 0; }));
    // The last line reached may be only partly decoded, so the comparison with the source stops
    // one line before it.
    if (std::string(c.Name).ends_with(".GIF")) {
      EXPECT_TRUE(std::equal(opened.Pixels.begin(), opened.Pixels.begin() + (reached - 1) * lineSize,
                             picture.Pixels.begin()));
    }
  }
}

TEST(StatedSize, TheAllowanceIsEightTimesWhatWasDecodedAndAtLeast65536Pixels) {
  // Missing is stated less decoded, and the limits themselves are allowed. 90000 - 10000 = 80000
  // is exactly 8 x 10000 and passes; one more pixel is refused. 1000000 - 111111 = 888889 exceeds
  // 888888, while one more decoded pixel gives 888888 against 888896. The pair 5 and 9 checks that
  // decoding more than stated does not wrap to a huge unsigned difference.
  struct Case {
    uint64_t Stated, Decoded;
    bool Refused;
  } cases[] = {
      {65536, 0, false},       {65537, 0, true},        {90000, 10000, false},  {90001, 10000, true},
      {1000000, 111111, true}, {1000000, 111112, false}, {5, 9, false},          {uint64_t{65535} * 65535, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TooMuchMissing(c.Stated, c.Decoded), c.Refused) << c.Stated << " " << c.Decoded;
}

}  // namespace
