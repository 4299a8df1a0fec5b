#include "formats/jpeg.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "formats/picture.h"
#include "../support/test_support.h"

using testing_support::Mismatch;
using testing_support::ReadFileBytes;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

namespace {

// Baseline and progressive, grey and colour, every common subsampling, and
// sizes that end inside a block; one CMYK file.
const char* const MakeScript = R"(
import random, subprocess, sys
from PIL import Image, ImageFilter
out = sys.argv[1] + '/'
random.seed(5)
def picture(w, h):
    im = Image.frombytes('RGB', (w, h), bytes(random.randrange(256) for _ in range(w * h * 3)))
    return im.filter(ImageFilter.GaussianBlur(2))
a = picture(45, 29)
a.save(out + 'c420.jpg', quality=85, subsampling=2)
a.save(out + 'c422.jpg', quality=85, subsampling=1)
a.save(out + 'c444.jpg', quality=95, subsampling=0)
a.save(out + 'prog.jpg', quality=80, progressive=True)
a.convert('L').save(out + 'grey.jpg', quality=90)
a.convert('L').save(out + 'greyprog.jpg', quality=90, progressive=True)
a.save(out + 'src.png')
subprocess.run(['convert', out + 'src.png', '-quality', '75', '-sampling-factor', '2x2', out + 'magick.jpg'], check=True)
subprocess.run(['convert', out + 'src.png', '-interlace', 'JPEG', out + 'magickprog.jpg'], check=True)
subprocess.run(['convert', out + 'src.png', '-colorspace', 'CMYK', out + 'cmyk.jpg'], check=True)
picture(333, 250).save(out + 'large.jpg', quality=90)
)";

class JpegFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TempDir;
    // Without the tools each test reports what is missing, rather than the
    // whole suite failing here.
    if (!testing_support::MissingTools({"pillow", "convert"}).empty()) return;
    WriteFileBytes(*Dir / "make.py", Bytes(MakeScript, MakeScript + std::char_traits<char>::length(MakeScript)));
    auto made = RunCommand("/usr/bin/python3 " + (*Dir / "make.py").string() + " " + Dir->Path().string());
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  static Bytes File(const std::string& name) { return ReadFileBytes(*Dir / name); }
  static TempDir* Dir;
};
TempDir* JpegFiles::Dir = nullptr;

// djpeg's own decoding of the file, as the reader must deliver it: grey
// levels, or blue, green, red.
struct Djpeg {
  int Width = 0, Height = 0;
  bool Grey = false;
  Bytes Pixels;
};

Djpeg DecodeWithDjpeg(const std::string& path) {
  auto result = RunCommand("djpeg -pnm " + path);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  Djpeg d;
  char kind[3] = {};
  int maxValue = 0, used = 0;
  EXPECT_EQ(std::sscanf(result.Out.c_str(), "%2s %d %d %d%n", kind, &d.Width, &d.Height, &maxValue, &used), 4);
  d.Grey = std::string(kind) == "P5";
  Bytes raw(result.Out.begin() + used + 1, result.Out.end());
  if (d.Grey) {
    d.Pixels = raw;
  } else {
    for (size_t i = 0; i + 2 < raw.size(); i += 3) d.Pixels.insert(d.Pixels.end(), {raw[i + 2], raw[i + 1], raw[i]});
  }
  return d;
}

std::unique_ptr<PictureReader> OpenJpeg(const Bytes& file, bool flip = false) {
  return MakeJpegReader(std::make_unique<MemoryStream>(file), flip);
}

Bytes ReadAll(PictureReader& reader, size_t size, size_t piece) {
  Bytes out(size, 0xEE);
  for (size_t pos = 0; pos < size; pos += piece)
    reader.ReadData(out.data() + pos, static_cast<uint32_t>(std::min(piece, size - pos)));
  return out;
}

TEST_F(JpegFiles, EveryKindDeliversExactlyWhatDjpegDecodes) {
  REQUIRE_TOOLS("pillow", "convert", "djpeg");
  for (const char* name : {"c420.jpg", "c422.jpg", "c444.jpg", "prog.jpg", "grey.jpg", "greyprog.jpg", "magick.jpg",
                           "magickprog.jpg", "large.jpg"}) {
    SCOPED_TRACE(name);
    Djpeg want = DecodeWithDjpeg((*Dir / name).string());
    auto reader = OpenJpeg(File(name));
    ASSERT_EQ(reader->Status, StatusOk);
    EXPECT_EQ(reader->MaxX + 1, want.Width);
    EXPECT_EQ(reader->MaxY + 1, want.Height);
    EXPECT_EQ(reader->Grey, want.Grey);
    EXPECT_EQ(reader->BitsPerPixel, want.Grey ? 8 : 24);
    const size_t line = reader->PlaneBytes;
    ASSERT_EQ(line * want.Height, want.Pixels.size());
    reader->Restart();
    EXPECT_EQ(Mismatch(ReadAll(*reader, want.Pixels.size(), line), want.Pixels), "");
    reader->Restart();
    EXPECT_EQ(Mismatch(ReadAll(*reader, want.Pixels.size(), 7), want.Pixels), "") << "in pieces, after Restart";

    auto flipped = OpenJpeg(File(name), true);
    flipped->Restart();
    Bytes got = ReadAll(*flipped, want.Pixels.size(), line);
    for (int y = 0; y < want.Height; ++y)
      ASSERT_EQ(Bytes(got.begin() + static_cast<long>(y * line), got.begin() + static_cast<long>((y + 1) * line)),
                Bytes(want.Pixels.begin() + static_cast<long>((want.Height - 1 - y) * line),
                      want.Pixels.begin() + static_cast<long>((want.Height - y) * line)))
          << "flipped line " << y;
  }
}

TEST_F(JpegFiles, CmykAndDamagedHeadersAreBadFormat) {
  REQUIRE_TOOLS("pillow", "convert");
  Bytes file = File("c420.jpg");
  Bytes noStart = file;
  noStart[1] = 0x00;  // no start of image marker
  for (const Bytes& bad : {File("cmyk.jpg"), Bytes(file.begin(), file.begin() + 100), noStart, Bytes{}})
    EXPECT_EQ(OpenJpeg(bad)->Status, StatusBadFormat);
}

// Data that ends early: the lines libjpeg made before the end stay as djpeg
// makes them, the rest reads as zeros.
TEST_F(JpegFiles, TruncatedDataReadsAsZerosAfterTheEnd) {
  REQUIRE_TOOLS("pillow", "convert", "djpeg");
  Bytes file = File("large.jpg");
  Djpeg whole = DecodeWithDjpeg((*Dir / "large.jpg").string());
  const size_t line = 3 * whole.Width;
  Bytes half(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
  auto reader = OpenJpeg(half);
  ASSERT_EQ(reader->Status, StatusOk);
  reader->Restart();
  Bytes got = ReadAll(*reader, whole.Pixels.size(), line);
  size_t sameLines = 0;
  while (sameLines < size_t(whole.Height) &&
         std::equal(got.begin() + static_cast<long>(sameLines * line), got.begin() + static_cast<long>((sameLines + 1) * line),
                    whole.Pixels.begin() + static_cast<long>(sameLines * line)))
    ++sameLines;
  EXPECT_GT(sameLines, size_t(whole.Height) / 4);
  EXPECT_LT(sameLines, size_t(whole.Height));
  size_t firstZero = (sameLines / 16 + 2) * 16;  // past the image row the end was met in
  EXPECT_EQ(Bytes(got.begin() + static_cast<long>(firstZero * line), got.end()),
            Bytes(got.size() - firstZero * line, 0));

  // Only the end of image marker missing: everything is there.
  auto complete = OpenJpeg(Bytes(file.begin(), file.end() - 2));
  complete->Restart();
  EXPECT_EQ(Mismatch(ReadAll(*complete, whole.Pixels.size(), line), whole.Pixels), "");
}

TEST_F(JpegFiles, EveryCutAndFlippedByteIsSurvived) {
  REQUIRE_TOOLS("pillow", "convert");
  for (const char* name : {"grey.jpg", "prog.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes file = File(name);
    std::vector<Bytes> damaged;
    for (size_t cut = 0; cut < file.size(); cut += 3) damaged.emplace_back(file.begin(), file.begin() + static_cast<long>(cut));
    for (size_t pos = 0; pos < file.size(); pos += 2) {
      damaged.push_back(file);
      damaged.back()[pos] ^= static_cast<uint8_t>(0x80u >> (pos % 8));
    }
    for (const Bytes& bytes : damaged) {
      auto reader = OpenJpeg(bytes, bytes.size() % 2 == 0);
      ASSERT_TRUE(reader->Status == StatusOk || reader->Status == StatusBadFormat);
      if (reader->Status != StatusOk) continue;
      size_t size = size_t{reader->PlaneBytes} * (reader->MaxY + 1u);
      for (int pass = 0; pass < 2; ++pass) {
        reader->Restart();
        ReadAll(*reader, size, reader->PlaneBytes);
      }
    }
  }
}

}  // namespace

// A block takes at least one bit; a file with under 1/64 of that smallest
// encoding of its stated blocks is refused, one cut short by less reads.
TEST_F(JpegFiles, RefusesFilesFarTooShortForTheirBlocks) {
  REQUIRE_TOOLS("pillow", "convert");
  // The frame header of a file restated, and the file padded (after its end
  // marker) or cut to a size.
  auto restated = [](Bytes file, uint16_t width, uint16_t height, size_t size) {
    for (size_t i = 0; i + 8 < file.size(); ++i) {
      if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
        file[i + 5] = static_cast<uint8_t>(height >> 8);
        file[i + 6] = static_cast<uint8_t>(height);
        file[i + 7] = static_cast<uint8_t>(width >> 8);
        file[i + 8] = static_cast<uint8_t>(width);
        break;
      }
    }
    file.resize(size, 0);
    return file;
  };
  // (The library takes at most 65500 pixels a side.) A block takes at least
  // a bit, and a picture may miss 8 times what its data could give. Grey
  // 65496 x 8192: 8187 x 1024 blocks of 64 pixels; 116438 bytes may give
  // 59616256 pixels, 1/9 of them and more, 116437 bytes fewer.
  struct Case {
    const char* Name;
    uint16_t Width, Height;
    size_t Size;
    uint8_t Status;
  } cases[] = {
      {"grey.jpg", 65496, 8192, 116438, StatusOk},
      {"grey.jpg", 65496, 8192, 116437, StatusBadFormat},
      {"greyprog.jpg", 65496, 8192, 116438, StatusOk},
      {"greyprog.jpg", 65496, 8192, 116437, StatusBadFormat},
      // Three components at 4:2:0: 8187^2 + 2 x 4094^2 = 100548641 blocks.
      {"c420.jpg", 65496, 65496, 1396509, StatusOk},
      {"c420.jpg", 65496, 65496, 1396508, StatusBadFormat},
      {"prog.jpg", 65496, 65496, 20000, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(c.Size) + " bytes");
    auto reader = OpenJpeg(restated(File(c.Name), c.Width, c.Height, c.Size));
    EXPECT_EQ(reader->Status, c.Status);
  }
  // Enough data for its blocks, but a progressive file holds the
  // coefficients of the whole picture: 16.8 M blocks of 128 bytes are more
  // than one picture may hold.
  auto big = OpenJpeg(restated(File("greyprog.jpg"), 65496, 16384, 240000));
  ASSERT_EQ(big->Status, StatusOk);
  big->Restart();
  Bytes line(65496);
  EXPECT_THROW(big->ReadData(line.data(), 65496), std::bad_alloc);
  // A file cut short by less (before its end marker) still reads: its
  // first lines, then zeros.
  auto reader = OpenJpeg(restated(File("grey.jpg"), 45, 290, File("grey.jpg").size() - 2));
  ASSERT_EQ(reader->Status, StatusOk);
  reader->Restart();
  Bytes picture = ReadAll(*reader, 45 * 290, 45);
  EXPECT_EQ(Bytes(picture.end() - 45, picture.end()), Bytes(45, 0));
}

namespace {

// Counts what the decoder asks of the file.
class CountingStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  int Calls = 0;

 protected:
  bool DoRead(void* buffer, uint32_t count) override {
    ++Calls;
    return MemoryStream::DoRead(buffer, count);
  }
  int64_t DoGetSize() override {
    ++Calls;
    return MemoryStream::DoGetSize();
  }
};

// A segment whose length points 58 KB past the end of a 26-byte file is
// passed over at once: once the data has ended, the made-up end marker is
// not handed out again for every two bytes of the length.
TEST(JpegSegments, ALengthPastTheEndIsNotWalkedTwoBytesAtATime) {
  Bytes file = {0xFF, 0xD8, 0xFF, 0xE0, 0xE5, 0xE5};
  file.resize(26, 0x85);
  auto stream = std::make_unique<CountingStream>(file);
  CountingStream& counted = *stream;
  auto reader = MakeJpegReader(std::move(stream), false);
  EXPECT_EQ(reader->Status, StatusBadFormat);
  EXPECT_LT(counted.Calls, 20);
}

}  // namespace
