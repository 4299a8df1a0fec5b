/*
 * Tests PNG decoding and encoding by comparing them with what Pillow and ImageMagick make of the
 * same files. For the fixture tests, a Python script fills one shared temporary directory with
 * pictures, a second script stores Pillow's decoding of a picture beside it, and the tests compare
 * that with the bytes the reader delivers. Other reader tests build small files in memory, chunk
 * by chunk, to state sizes and lengths that no ordinary tool would write. The writer tests go the
 * other way: they capture the encoded bytes and hand them to pngcheck and the outside decoders. A
 * read pass begins with Restart, then asks for the picture's bytes in order.
 */
#include "formats/png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/picture.h"
#include "../support/test_support.h"

using testing_support::CapturedStream;
using testing_support::Mismatch;
using testing_support::ReadFileBytes;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

namespace {

// Every colour type and bit depth, made by Pillow and ImageMagick; Adam7
// files only ImageMagick writes.
const char* const MakeScript = R"(
import random, subprocess, sys
from PIL import Image
out = sys.argv[1] + '/'
random.seed(7)
W, H = 19, 11  # odd sizes: part bytes at line ends, Adam7 passes of uneven sizes
def rnd(n): return bytes(random.randrange(256) for _ in range(n))
rgba = Image.frombytes('RGBA', (W, H), rnd(W * H * 4))
rgb = rgba.convert('RGB')
grey = rgb.convert('L')
def magick(name, source, *args):
    source.save(out + name + '.src.png')
    subprocess.run(['convert', out + name + '.src.png', *args, out + name + '.png'], check=True)
def depth(bits, colortype):
    return ['-define', 'png:bit-depth=%d' % bits, '-define', 'png:color-type=%d' % colortype]
adam7 = ['-interlace', 'PNG']
levels2 = grey.point(lambda v: v // 85 * 85)
levels4 = grey.point(lambda v: v // 17 * 17)
grey.convert('1').save(out + 'g1.png')
magick('g2', levels2, '-depth', '2'); magick('g4', levels4, '-depth', '4')
grey.save(out + 'g8.png')
Image.frombytes('I;16', (W, H), rnd(W * H * 2)).save(out + 'g16.png')
rgba.convert('LA').save(out + 'ga8.png')
magick('ga16', rgba.convert('LA'), *depth(16, 4))
rgb.save(out + 'rgb8.png'); magick('rgb16', rgb, *depth(16, 2))
rgba.save(out + 'rgba8.png'); magick('rgba16', rgba, *depth(16, 6))
for bits in (1, 2, 4, 8):
    p = Image.frombytes('P', (W, H), bytes(random.randrange(2 ** bits) for _ in range(W * H)))
    p.putpalette(rnd(3 * 2 ** bits))
    p.save(out + 'p%d.png' % bits, bits=bits, transparency=1)
magick('g1i', grey.convert('1'), *depth(1, 0), *adam7)
magick('g2i', levels2, '-depth', '2', *adam7)
magick('g4i', levels4, '-depth', '4', *adam7)
magick('g16i', grey, *depth(16, 0), *adam7)
magick('ga8i', rgba.convert('LA'), *depth(8, 4), *adam7)
magick('rgb8i', rgb, *depth(8, 2), *adam7)
magick('rgba16i', rgba, *depth(16, 6), *adam7)
subprocess.run(['convert', out + 'p2.png', *adam7, *depth(2, 3), out + 'p4i.png'], check=True, stderr=subprocess.DEVNULL)
subprocess.run(['convert', out + 'p8.png', *adam7, 'PNG8:' + out + 'p8i.png'], check=True)
# Large enough for Pillow to write several IDAT chunks.
Image.frombytes('RGB', (160, 160), rnd(160 * 160 * 3)).save(out + 'chunks.png')
)";

// What the reader must deliver, as Pillow decodes the file: palette indexes
// (and the palette), grey levels (16-bit ones by their high byte), or blue,
// green, red.
const char* const ExpectScript = R"(
import sys
from PIL import Image
folder = sys.argv[1] + '/'
for name in sys.argv[2:]:
    path = folder + name + '.png'
    im = Image.open(path); im.load()
    data = open(path, 'rb').read()
    colortype = data[25]
    if im.mode == 'P':
        out = im.tobytes()
        open(folder + name + '.pal', 'wb').write(bytes(im.getpalette()))
    elif colortype in (0, 4):
        band = im.getdata(0) if im.mode in ('LA', 'RGBA') else im.getdata()
        out = bytes((v >> 8) if im.mode.startswith('I') else v for v in band)
    else:
        out = bytes(c for p in im.convert('RGB').getdata() for c in (p[2], p[1], p[0]))
    open(folder + name + '.px', 'wb').write(out)
    open(folder + name + '.info', 'w').write('%d %d %d %d %d' % (im.size[0], im.size[1], data[24], colortype, data[28]))
)";

// One picture as Pillow sees it. The numbers default to 0, and Table stays empty unless the colour
// type is 3.
struct Expected {
  int Width = 0, Height = 0, Depth = 0, ColorType = 0, Interlace = 0;
  Bytes Pixels;
  Bytes Table;  // 8-bit PLTE entries, indexed files only
};

// Holds the generated pictures for the tests that need real files. The directory is shared by the
// whole suite, so a file that one test adds is visible to the tests after it.
class PngFiles : public ::testing::Test {
 protected:
  // googletest runs this once, before the first test of the suite. When a tool is missing, Dir
  // exists but stays empty, which is why each test calls REQUIRE_TOOLS before it touches a file.
  static void SetUpTestSuite() {
    Dir = new TempDir;
    // Without the tools each test reports what is missing, rather than the
    // whole suite failing here.
    if (!testing_support::MissingTools({"pillow", "convert"}).empty()) return;
    // The length stops at the terminating NUL, so the script file holds the text alone.
    WriteFileBytes(*Dir / "make.py", Bytes(MakeScript, MakeScript + std::char_traits<char>::length(MakeScript)));
    WriteFileBytes(*Dir / "expect.py",
                   Bytes(ExpectScript, ExpectScript + std::char_traits<char>::length(ExpectScript)));
    // The script seeds its random generator with a fixed number, so the source pixels are the same
    // on each run with the same Python.
    auto made = RunCommand("/usr/bin/python3 " + (*Dir / "make.py").string() + " " + Dir->Path().string());
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  // Pillow's decoding of the named files, all in one run.
  static void Decode(const std::vector<std::string>& names) {
    std::string command = "/usr/bin/python3 " + (*Dir / "expect.py").string() + " " + Dir->Path().string();
    for (const std::string& name : names) command += " " + name;
    auto result = RunCommand(command);
    // A fatal assertion may only stand in a function that returns void, so this check sits here
    // and Expect, which returns a value, uses EXPECT_EQ.
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
  }
  // Runs Pillow only if the picture has no .info file yet, so a picture decoded by an earlier test
  // or by a batch call of Decode is not decoded again. The script writes .info after .px and .pal,
  // so its presence means that the others are there too.
  static Expected Expect(const std::string& name) {
    if (!std::filesystem::exists(*Dir / (name + ".info"))) Decode({name});
    Expected e;
    Bytes info = ReadFileBytes(*Dir / (name + ".info"));
    // sscanf needs a terminated string, and the file's bytes have no NUL at the end.
    info.push_back(0);
    // The last three numbers come straight from the PNG header: bit depth, colour type and
    // interlace method are bytes 24, 25 and 28 of the file. They show what the tool really wrote,
    // whatever it was asked for.
    EXPECT_EQ(std::sscanf(reinterpret_cast<const char*>(info.data()), "%d %d %d %d %d", &e.Width, &e.Height, &e.Depth,
                          &e.ColorType, &e.Interlace),
              5);
    e.Pixels = ReadFileBytes(*Dir / (name + ".px"));
    if (e.ColorType == 3) e.Table = ReadFileBytes(*Dir / (name + ".pal"));
    return e;
  }
  static Bytes File(const std::string& name) { return ReadFileBytes(*Dir / (name + ".png")); }
  // Owned by the suite: set in SetUpTestSuite, deleted and set back to null in TearDownTestSuite.
  static TempDir* Dir;
};
TempDir* PngFiles::Dir = nullptr;

// Opens a PNG held in memory. With flip set, the reader delivers the bottom line first.
std::unique_ptr<PictureReader> OpenPng(const Bytes& file, bool flip = false) {
  return MakePngReader(std::make_unique<MemoryStream>(file), flip);
}

// The picture in requests of `piece` bytes (the last one shorter).
Bytes ReadAll(PictureReader& reader, size_t size, size_t piece) {
  // The filler makes bytes that the reader leaves untouched stand out, above all where a test
  // expects zeros. For a size of 10 and a piece of 4 the requests are 4, 4 and 2 bytes; piece must
  // not be 0, or the loop would not advance.
  Bytes out(size, 0xEE);
  for (size_t pos = 0; pos < size; pos += piece)
    reader.ReadData(out.data() + pos, static_cast<uint32_t>(std::min(piece, size - pos)));
  return out;
}

// Copies whole lines from the end of the picture to its start. With 6 bytes and a line size of 2
// it takes bytes 4-5, then 2-3, then 0-1. The picture must be a whole number of lines, and
// lineSize must not be 0, since the loop ends only when end falls below it.
Bytes LinesReversed(const Bytes& picture, size_t lineSize) {
  Bytes out;
  for (size_t end = picture.size(); end >= lineSize; end -= lineSize)
    out.insert(out.end(), picture.begin() + static_cast<long>(end - lineSize), picture.begin() + static_cast<long>(end));
  return out;
}

// The first fifteen cases are the combinations of colour type and bit depth that PNG allows, not
// interlaced; the other nine repeat a selection with Adam7. Each picture is read by lines, byte by
// byte, and flipped.
TEST_F(PngFiles, EveryLayoutDeliversWhatPillowDecodes) {
  REQUIRE_TOOLS("pillow", "convert");
  struct Case {
    const char* Name;
    int Depth, ColorType, Interlace;
  } cases[] = {
      {"g1", 1, 0, 0},    {"g2", 2, 0, 0},     {"g4", 4, 0, 0},   {"g8", 8, 0, 0},      {"g16", 16, 0, 0},
      {"ga8", 8, 4, 0},   {"ga16", 16, 4, 0},  {"rgb8", 8, 2, 0}, {"rgb16", 16, 2, 0},  {"rgba8", 8, 6, 0},
      {"rgba16", 16, 6, 0}, {"p1", 1, 3, 0},   {"p2", 2, 3, 0},   {"p4", 4, 3, 0},      {"p8", 8, 3, 0},
      {"g1i", 1, 0, 1},   {"g2i", 2, 0, 1},    {"g4i", 4, 0, 1},  {"g16i", 16, 0, 1},   {"ga8i", 8, 4, 1},
      {"rgb8i", 8, 2, 1}, {"rgba16i", 16, 6, 1}, {"p4i", 4, 3, 1}, {"p8i", 8, 3, 1},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.Name);
  // One Python process decodes the whole list here, so the Expect calls in the loop below find
  // their files ready.
  Decode(names);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Expected e = Expect(c.Name);
    // The tools wrote the layout the case is about.
    ASSERT_EQ(e.Depth, c.Depth);
    ASSERT_EQ(e.ColorType, c.ColorType);
    ASSERT_EQ(e.Interlace, c.Interlace);

    auto reader = OpenPng(File(c.Name));
    ASSERT_EQ(reader->Status, StatusOk);
    // MaxX and MaxY are the last valid coordinates, so a picture 19 pixels wide has a MaxX of 18.
    EXPECT_EQ(reader->MaxX + 1, e.Width);
    EXPECT_EQ(reader->MaxY + 1, e.Height);
    EXPECT_EQ(reader->Planes, 1);
    EXPECT_EQ(reader->Grey, c.ColorType == 0 || c.ColorType == 4);
    // The reader delivers only two layouts: one byte a pixel for grey and indexed pictures, three
    // for colour. Small depths are widened, 16-bit samples are cut to 8 bits and alpha is dropped,
    // so a line of rgba16 is 19 x 3 = 57 bytes.
    EXPECT_EQ(reader->BitsPerPixel, (c.ColorType == 2 || c.ColorType == 6) ? 24 : 8);
    const size_t lineSize = size_t{reader->PlaneBytes};
    ASSERT_EQ(lineSize * e.Height, e.Pixels.size());
    if (c.ColorType == 3) {
      Palette palette;
      // 0x77 is neither 0 nor within the 6-bit range of 0 to 63, so a palette byte that
      // ReadPalette does not set fails the check below.
      palette.fill(0x77);
      reader->ReadPalette(palette);
      // Palette components have 6 bits, so a PLTE byte of 255 must arrive as 63. Bytes past the
      // end of the file's table must be 0.
      for (size_t i = 0; i < 768; ++i)
        ASSERT_EQ(palette[i], i < e.Table.size() ? e.Table[i] >> 2 : 0) << "palette byte " << i;
    }
    reader->Restart();
    EXPECT_EQ(Mismatch(ReadAll(*reader, e.Pixels.size(), lineSize), e.Pixels), "");
    // Requests of one byte force the reader to keep its place inside a line from call to call.
    reader->Restart();
    EXPECT_EQ(Mismatch(ReadAll(*reader, e.Pixels.size(), 1), e.Pixels), "") << "byte by byte, after Restart";

    auto flipped = OpenPng(File(c.Name), true);
    flipped->Restart();
    EXPECT_EQ(Mismatch(ReadAll(*flipped, e.Pixels.size(), lineSize), LinesReversed(e.Pixels, lineSize)), "")
        << "flipped";
  }
}

// Counts what the reader takes from its file.
class CountingStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  // Counts requests, including those that fail.
  uint32_t Reads = 0;

 protected:
  bool DoRead(void* buffer, uint32_t count) override {
    ++Reads;
    return MemoryStream::DoRead(buffer, count);
  }
};

// Restart must only note that a new pass begins, with the decoding left to the next read. The
// Adam7 picture is tried too, because its lines are spread over several passes through the data.
TEST_F(PngFiles, RestartDecodesNothingAndTheFirstReadStartsOver) {
  REQUIRE_TOOLS("pillow", "convert");
  for (const char* name : {"rgb8", "rgb8i"}) {
    SCOPED_TRACE(name);
    Expected e = Expect(name);
    auto stream = std::make_unique<CountingStream>(File(name));
    // The reader takes over the stream, so the plain pointer is fetched before the move. It may be
    // used only while the reader lives.
    CountingStream* counter = stream.get();
    auto reader = MakePngReader(std::move(stream), false);
    ASSERT_EQ(reader->Status, StatusOk);
    const size_t line = reader->PlaneBytes;
    // This first Restart comes before the count is noted, so the comparison below measures a
    // repeated Restart and nothing left over from opening the file.
    reader->Restart();
    uint32_t before = counter->Reads;
    reader->Restart();
    EXPECT_EQ(counter->Reads, before);
    // Half a pass, then a new pass delivers the first line again.
    ReadAll(*reader, line * 5, line);
    // Five of the eleven lines have been read by now. The higher count shows that the reads did
    // the work Restart put off, and that the counter does see the reader's requests.
    EXPECT_GT(counter->Reads, before);
    reader->Restart();
    EXPECT_EQ(Mismatch(ReadAll(*reader, e.Pixels.size(), line), e.Pixels), "");
  }
}

// The CRC-32 that PNG uses, computed bit by bit without a table. The term 0u - (crc & 1) is a
// mask: all ones when the lowest bit is set, so the polynomial is applied, and 0 otherwise. Empty
// input gives 0.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Appends the highest byte first, as PNG stores its numbers: 65536 becomes 0, 1, 0, 0.
void PutBig32(Bytes& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Appends one complete chunk, 12 bytes longer than its data. The length field counts the data
// alone, while the CRC covers the type and the data but not the length. The type must have at
// least four characters, of which four are used.
void AddChunk(Bytes& file, const char* type, const Bytes& data) {
  PutBig32(file, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  file.insert(file.end(), typed.begin(), typed.end());
  PutBig32(file, Crc32(typed.data(), typed.size()));
}

// A header that states the size, then a stored zlib block of no data.
Bytes StatedSize(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colourType = 0) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  PutBig32(header, width);
  PutBig32(header, height);
  header.insert(header.end(), {depth, colourType, 0, 0, 0});  // not interlaced
  // AddChunk gives the header a correct CRC, so a refusal comes from the stated values and not
  // from damage.
  AddChunk(file, "IHDR", header);
  AddChunk(file, "IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01});
  AddChunk(file, "IEND", {});
  return file;
}

// The largest accepted side is 65535, whose MaxX of 65534 still fits 16 bits. A width of
// 0x7FFFFFFF is the most that PNG permits, so it counts as too large, whereas a width of 0 is not
// valid PNG at all.
TEST(PngReader, StatedSizesBeyondSixteenBitsAreTooLarge) {
  struct Case {
    uint32_t Width, Height;
    uint8_t Status;
  } cases[] = {
      {65535, 3, StatusOk}, {3, 65535, StatusOk}, {65536, 3, StatusTooLarge}, {3, 70000, StatusTooLarge},
      {0x7FFFFFFF, 1, StatusTooLarge}, {0, 3, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height));
    auto reader = OpenPng(StatedSize(c.Width, c.Height));
    ASSERT_EQ(reader->Status, c.Status);
    if (c.Status != StatusOk) continue;
    EXPECT_EQ(reader->MaxX, c.Width - 1);
    EXPECT_EQ(reader->MaxY, c.Height - 1);
    // The data holds nothing: the picture reads as zeros.
    reader->Restart();
    Bytes line(reader->PlaneBytes, 0xEE);
    reader->ReadData(line.data(), static_cast<uint32_t>(line.size()));
    EXPECT_EQ(line, Bytes(line.size(), 0));
  }
}

// Positions follow from Offset: the type is at +4, the data at +8, the CRC at +8 + Length and the
// next chunk at +12 + Length.
struct Chunk {
  size_t Offset;  // of its length field
  std::string Type;
  size_t Length;
};

// Walks the chunks from behind the 8-byte signature, without checking any CRC. An empty chunk such
// as IEND takes 12 bytes and is still listed. A length that runs past the end of the file is
// listed as stated and ends the walk.
std::vector<Chunk> ChunksOf(const Bytes& file) {
  std::vector<Chunk> chunks;
  for (size_t pos = 8; pos + 12 <= file.size();) {
    // Each of the three high bytes is widened before its shift, because a byte of 0x80 or more
    // shifted left by 24 would not fit an int.
    size_t length = size_t{file[pos]} << 24 | size_t{file[pos + 1]} << 16 | size_t{file[pos + 2]} << 8 | file[pos + 3];
    chunks.push_back({pos, std::string(file.begin() + static_cast<long>(pos + 4), file.begin() + static_cast<long>(pos + 8)), length});
    pos += 12 + length;
  }
  return chunks;
}

TEST_F(PngFiles, DamagedDataReadsAsZerosFromWhereItIsFound) {
  REQUIRE_TOOLS("pillow", "convert");
  Bytes file = File("chunks");
  Expected e = Expect("chunks");
  std::vector<Chunk> idat;
  for (const Chunk& c : ChunksOf(file))
    if (c.Type == "IDAT") idat.push_back(c);
  // With two data chunks, the second can be damaged while the first stays whole, which gives a
  // part that must be right and a part that must be lost.
  ASSERT_GE(idat.size(), 2u);
  const size_t line = 3 * 160;
  const size_t second = idat[1].Offset + 8;  // first data byte of the second IDAT
  // The cut leaves 100 data bytes of the second chunk, whose length field still states the full
  // size.
  Bytes truncated(file.begin(), file.begin() + static_cast<long>(second + 100));
  Bytes flipped = file;
  flipped[second + 100] ^= 0x10;  // the chunk's CRC no longer fits

  for (const Bytes* damaged : {&truncated, &flipped}) {
    auto reader = OpenPng(*damaged);
    // Damage in the picture data does not stop the file from opening; it shows only in the lines
    // read afterwards.
    ASSERT_EQ(reader->Status, StatusOk);
    reader->Restart();
    Bytes got = ReadAll(*reader, e.Pixels.size(), line);
    // The first chunk's lines are whole, the picture's last line is zeros.
    const size_t good = (idat[0].Length / (line + 1) - 1) * line;
    EXPECT_EQ(Mismatch(Bytes(got.begin(), got.begin() + static_cast<long>(good)),
                       Bytes(e.Pixels.begin(), e.Pixels.begin() + static_cast<long>(good))),
              "");
    EXPECT_EQ(Bytes(got.end() - static_cast<long>(line), got.end()), Bytes(line, 0));
  }
}

TEST_F(PngFiles, DamagedHeadersAreBadFormat) {
  REQUIRE_TOOLS("pillow", "convert");
  Bytes file = File("p2");
  std::vector<Chunk> chunks = ChunksOf(file);
  ASSERT_EQ(chunks[0].Type, "IHDR");
  Bytes flippedHeader = file;
  // Offset + 10 is the third byte of the width, so 19 turns into 275. That is a plausible width,
  // and only the CRC gives the change away.
  flippedHeader[chunks[0].Offset + 10] ^= 0x01;
  Bytes wrongSignature = file;
  wrongSignature[1] = 'Q';
  // Chunks are copied with their lengths and CRCs, so the absent palette is the only thing wrong
  // with this file.
  Bytes noPalette;  // an indexed picture without its PLTE
  noPalette.insert(noPalette.end(), file.begin(), file.begin() + 8);
  for (const Chunk& c : chunks)
    if (c.Type != "PLTE")
      noPalette.insert(noPalette.end(), file.begin() + static_cast<long>(c.Offset),
                       file.begin() + static_cast<long>(c.Offset + 12 + c.Length));
  // Twenty bytes end just behind the width, in the middle of the header. The empty file has not
  // even a signature.
  for (const Bytes& damaged : {Bytes(file.begin(), file.begin() + 20), flippedHeader, wrongSignature, noPalette, Bytes{}})
    EXPECT_EQ(OpenPng(damaged)->Status, StatusBadFormat);
}

// Ancillary chunks the program does not use are stepped over however large
// they are: texts that inflate to 90 MB, thousands of small texts, a large
// profile, a private chunk that makes the file larger than 64 MB. Each file
// is Pillow's p2 with the chunks spliced in, and reads as Pillow decodes p2.
TEST_F(PngFiles, LargeUnusedChunksAreSteppedOver) {
  REQUIRE_TOOLS("pillow", "convert");
  const char* const script = R"(
import struct, sys, zlib
folder = sys.argv[1] + '/'
data = open(folder + 'p2.png', 'rb').read()
chunks, pos = [], 8
while pos < len(data):
    length = struct.unpack('>I', data[pos:pos + 4])[0]
    chunks.append(data[pos:pos + 12 + length]); pos += 12 + length
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
def spliced(name, after, extra):
    out = [c for c in chunks]
    at = max(i for i, c in enumerate(out) if c[4:8] == after) + 1
    out[at:at] = [extra]
    open(folder + name + '.png', 'wb').write(data[:8] + b''.join(out))
big_text = chunk(b'zTXt', b'Comment\0\0' + zlib.compress(b'a' * (30 << 20), 9))
spliced('ztxt', b'IHDR', big_text * 3)
spliced('texts', b'PLTE', b''.join(chunk(b'tEXt', b'Key\0%d' % i) + chunk(b'iTXt', b'Key\0\0\0\0\0v') for i in range(3000)))
spliced('iccp', b'IHDR', chunk(b'iCCP', b'icc\0\0' + zlib.compress(bytes(8 << 20), 9)))
spliced('private', b'PLTE', chunk(b'prVt', bytes(65 << 20)))
spliced('trailing', b'IDAT', chunk(b'tEXt', b'Comment\0' + b'x' * (3 << 20)) * 3)
)";
  // The script puts its extra chunks behind the last chunk of the named type, so the large ones
  // come before the palette, between palette and data, or after the data.
  WriteFileBytes(*Dir / "splice.py", Bytes(script, script + std::char_traits<char>::length(script)));
  auto made = RunCommand("/usr/bin/python3 " + (*Dir / "splice.py").string() + " " + Dir->Path().string());
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const Expected e = Expect("p2");
  for (const char* name : {"ztxt", "texts", "iccp", "private", "trailing"}) {
    SCOPED_TRACE(name);
    auto reader = OpenPng(File(name));
    ASSERT_EQ(reader->Status, StatusOk);
    Palette palette;
    reader->ReadPalette(palette);
    for (size_t i = 0; i < e.Table.size(); ++i) ASSERT_EQ(palette[i], e.Table[i] >> 2) << i;
    // The second pass shows that a restarted reader gets past the same chunks again.
    for (int pass = 0; pass < 2; ++pass) {
      reader->Restart();
      EXPECT_EQ(Mismatch(ReadAll(*reader, e.Pixels.size(), reader->PlaneBytes), e.Pixels), "");
    }
    // The private file alone is over 65 MB, and no other test uses these pictures, so each one
    // goes as soon as it is checked.
    std::filesystem::remove(*Dir / (std::string(name) + ".png"));
  }
}

// Whatever is cut off or changed, the reader stays inside its buffers (the
// sanitizer build watches) and delivers every line of every pass.
TEST_F(PngFiles, EveryCutAndFlippedByteIsSurvived) {
  REQUIRE_TOOLS("pillow", "convert");
  // An indexed picture, an interlaced one with pixels smaller than a byte, and an interlaced one
  // with 8 bytes a pixel take different ways through the decoder.
  for (const char* name : {"p2", "g4i", "rgba16i"}) {
    SCOPED_TRACE(name);
    const Bytes file = File(name);
    std::vector<Bytes> damaged;
    // The cuts run from an empty file to one that lacks only its last byte. The damaged copies are
    // held together in memory, which grows with the square of the file size, so the source
    // pictures must stay small.
    for (size_t cut = 0; cut < file.size(); ++cut) damaged.emplace_back(file.begin(), file.begin() + static_cast<long>(cut));
    for (size_t pos = 0; pos < file.size(); ++pos) {
      damaged.push_back(file);
      // One bit is changed in each byte, and its place moves along with the position: bit 0 in
      // byte 0, bit 1 in byte 9.
      damaged.back()[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
    }
    for (const Bytes& bytes : damaged) {
      for (bool flip : {false, true}) {
        auto reader = OpenPng(bytes, flip);
        // StatusTooLarge is not accepted. A flip in a high byte of the width can state a huge
        // picture, but it breaks the header's CRC too and has to be reported as bad format.
        ASSERT_TRUE(reader->Status == StatusOk || reader->Status == StatusBadFormat);
        if (reader->Status != StatusOk) continue;
        Palette palette;
        reader->ReadPalette(palette);
        size_t size = size_t{reader->PlaneBytes} * (reader->MaxY + 1u);
        for (int pass = 0; pass < 2; ++pass) {
          reader->Restart();
          // The bytes are not compared, since damaged data has no one right result. What counts is
          // that both passes run to their end.
          ReadAll(*reader, size, reader->PlaneBytes);
        }
      }
    }
  }
}

// Writing.

// Pixels as Pillow and as ImageMagick decode a file, RGBA each.
Bytes DecodeRgba(const std::string& path, bool magick) {
  // Both commands print raw RGBA, four bytes a pixel from the top line down, so either result can
  // be compared with the same expected bytes.
  std::string command = magick ? "convert " + path + " -depth 8 RGBA:-"
                               : "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                 "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                     path;
  auto result = RunCommand(command);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  return Bytes(result.Out.begin(), result.Out.end());
}

// Makes a palette of 6-bit components in the order red, green, blue. Entry 1 is 1, 7, 62. The
// colours repeat after 64 entries, so indexes 1 and 65 look the same once decoded to RGBA.
Palette SomePalette() {
  Palette palette{};
  for (int i = 0; i < 256; ++i) {
    palette[3 * i] = static_cast<uint8_t>(i & 63);
    palette[3 * i + 1] = static_cast<uint8_t>((i * 7) & 63);
    palette[3 * i + 2] = static_cast<uint8_t>(63 - (i & 63));
  }
  return palette;
}

// Encodes the lines and returns the file's bytes. The palette is written just before line number
// linesBeforePalette, so that number must be below the count of lines for a palette to be written
// at all. Kinds without a palette pass null.
Bytes WritePng(uint16_t width, uint16_t height, uint8_t kind, bool gray, const std::vector<Bytes>& lines,
               const Palette* palette, uint16_t entries, size_t linesBeforePalette = 0) {
  Bytes file;
  auto writer = MakePngWriter(std::make_unique<CapturedStream>(&file), width, height, kind, gray);
  EXPECT_NE(writer, nullptr);
  for (size_t y = 0; y < lines.size(); ++y) {
    if (palette && y == linesBeforePalette) {
      // The count has to be set before WritePalette, because it decides how many of the 256
      // entries end up in the file.
      writer->PaletteEntries = entries;
      writer->WritePalette(*palette);
    }
    writer->WriteLine(lines[y].data());
  }
  writer->Finish();
  EXPECT_EQ(writer->Stream->Status, StreamOk);
  // The stream holds a pointer to the local file buffer, so the writer that owns it is destroyed
  // before the buffer is returned.
  writer.reset();
  return file;
}

TEST(PngWriter, EveryKindDecodesAlikeInPillowAndImageMagickAndPassesPngcheck) {
  REQUIRE_TOOLS("pngcheck", "pillow", "convert");
  const uint16_t w = 5, h = 3;
  const Palette palette = SomePalette();
  struct Case {
    const char* Name;
    uint8_t Kind;
    bool Gray;
    size_t LineBytes;
    int ColorType;
  } cases[] = {
      {"indexed", 8, false, w, 3}, {"grey", 8, true, w, 0}, {"hicolor", 16, false, 2 * w, 2},
      {"truecolor", 24, false, 3 * w, 2}, {"alpha", 32, false, 4 * w, 6},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Bytes> lines;
    Bytes want;  // RGBA, worked out from the line layouts
    for (int y = 0; y < h; ++y) {
      Bytes line(c.LineBytes);
      // The factors give neighbouring bytes and neighbouring lines different values, so swapped
      // components or lines show up.
      for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(37 * i + 91 * y + 11);
      lines.push_back(line);
      for (int x = 0; x < w; ++x) {
        uint8_t r, g, b;
        if (c.Kind == 8 && !c.Gray) {
          // Six bits become eight by a shift, so full intensity is 252 and not 255.
          r = palette[3 * line[x]] << 2, g = palette[3 * line[x] + 1] << 2, b = palette[3 * line[x] + 2] << 2;
        } else if (c.Kind == 8) {
          r = g = b = line[x];
        } else if (c.Kind == 16) {
          // Two bytes, low one first, hold five bits each of red, green and blue; the top bit is
          // ignored. The first pixel is 11, 48, which makes the word 12299: red 12 x 8 = 96, green
          // 0, blue 11 x 8 = 88.
          unsigned word = line[2 * x] | line[2 * x + 1] << 8;
          r = ((word >> 10) & 31) * 8, g = ((word >> 5) & 31) * 8, b = (word & 31) * 8;
        } else {
          // Lines hold blue, green, red. In the 32-bit kind a fourth byte follows, which is 122 in
          // the first pixel, yet the expected alpha is 255: the writer must not pass that byte on.
          size_t step = c.Kind / 8;
          b = line[step * x], g = line[step * x + 1], r = line[step * x + 2];
        }
        want.insert(want.end(), {r, g, b, 255});
      }
    }
    Bytes file = WritePng(w, h, c.Kind, c.Gray, lines, c.Gray || c.Kind != 8 ? nullptr : &palette, 256);
    // The signature and the header chunk take 8 + 25 = 33 bytes, so the two header bytes read
    // below exist.
    ASSERT_GT(file.size(), 33u);
    EXPECT_EQ(file[24], 8) << "bit depth";
    EXPECT_EQ(file[25], c.ColorType);
    std::string path = (dir / (std::string(c.Name) + ".png")).string();
    WriteFileBytes(path, file);
    auto check = RunCommand("pngcheck " + path);
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_EQ(Mismatch(DecodeRgba(path, false), want), "") << "Pillow";
    EXPECT_EQ(Mismatch(DecodeRgba(path, true), want), "") << "ImageMagick";
  }
}

TEST(PngWriter, IndexedFileHoldsOnlyThePaletteEntriesInUse) {
  REQUIRE_TOOLS("pngcheck", "pillow");
  Palette palette{};
  const uint8_t entries[] = {63, 0, 1, 2, 32, 33, 10, 20, 30};
  std::copy(std::begin(entries), std::end(entries), palette.begin());
  // Two lines, the first written before the palette (blank lines above a
  // picture come first).
  Bytes file = WritePng(2, 2, 8, false, {{0, 1}, {2, 1}}, &palette, 3, 1);
  std::vector<Chunk> chunks = ChunksOf(file);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].Type, "IHDR");
  // Bytes 16 to 28 are the header's 13 data bytes, behind the signature, the length and the type.
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 29), (Bytes{0, 0, 0, 2, 0, 0, 0, 2, 8, 3, 0, 0, 0}));
  // PLTE must come before the picture data, although one line was handed over before the palette.
  // The writer therefore has to keep that line back until the palette is known.
  ASSERT_EQ(chunks[1].Type, "PLTE");
  // Three entries make 9 data bytes, each the 6-bit value times four: 63 becomes 252, 33 becomes
  // 132.
  EXPECT_EQ(Bytes(file.begin() + static_cast<long>(chunks[1].Offset), file.begin() + static_cast<long>(chunks[1].Offset + 17)),
            (Bytes{0, 0, 0, 9, 'P', 'L', 'T', 'E', 252, 0, 4, 8, 128, 132, 40, 80, 120}));
  EXPECT_EQ(chunks.back().Type, "IEND");
  TempDir dir;
  WriteFileBytes(dir / "small.png", file);
  EXPECT_EQ(RunCommand("pngcheck " + (dir / "small.png").string()).ExitCode, 0);
  auto indexes = RunCommand("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                            "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())\" " +
                            (dir / "small.png").string());
  EXPECT_EQ(Bytes(indexes.Out.begin(), indexes.Out.end()), (Bytes{0, 1, 2, 1}));
}

TEST(PngWriter, GifAndPngOfOnePictureDecodeToTheSamePixels) {
  REQUIRE_TOOLS("pillow", "convert");
  const uint16_t w = 40, h = 30;
  const Palette palette = SomePalette();
  std::vector<Bytes> lines;
  for (int y = 0; y < h; ++y) {
    Bytes line(w);
    // The remainder is at most 196, so the indexes run from 3 to 199 and fit the 200 palette
    // entries written to the PNG.
    for (int x = 0; x < w; ++x) line[x] = static_cast<uint8_t>(3 + (x * x + 7 * y * x + y) % 197);
    lines.push_back(line);
  }
  Bytes png = WritePng(w, h, 8, false, lines, &palette, 200);
  Bytes gif;
  auto writer = MakeGifWriter(std::make_unique<CapturedStream>(&gif), w, h, 8);
  writer->WritePalette(palette);
  for (const Bytes& line : lines) writer->WriteLine(line.data());
  writer.reset();
  TempDir dir;
  WriteFileBytes(dir / "a.png", png);
  WriteFileBytes(dir / "a.gif", gif);
  Bytes fromPng = DecodeRgba((dir / "a.png").string(), false);
  // 4 x 40 x 30 = 4800 bytes. Without this check, two decodings that both came back empty would
  // count as equal.
  EXPECT_EQ(fromPng.size(), size_t{4} * w * h);
  EXPECT_EQ(Mismatch(fromPng, DecodeRgba((dir / "a.gif").string(), false)), "");
  EXPECT_EQ(Mismatch(DecodeRgba((dir / "a.png").string(), true), DecodeRgba((dir / "a.gif").string(), true)), "");
}

}  // namespace

// Rows deflate at best 1032:1; a file with under 1/64 of that smallest
// encoding of its rows' pixel bytes is refused. The 68-byte file of
// StatedSize may state 68 x 64 x 1032 = 4491264 bytes of rows.
TEST(PngReader, RefusesFilesFarTooShortForTheirRows) {
  struct Case {
    uint32_t Width, Height;
    uint8_t Depth, ColourType;
    uint8_t Status;
  } cases[] = {
      // 68 bytes deflate to at most 70176, and a picture may miss 8 times
      // what its data could give: 9 rows of 65535 grey bytes, not 10.
      {65535, 9, 8, 0, StatusOk},
      {65535, 10, 8, 0, StatusBadFormat},
      {65535, 77, 1, 0, StatusOk},  // 8192 bytes a row
      {65535, 78, 1, 0, StatusBadFormat},
      {65535, 1, 16, 6, StatusOk},  // 524280 bytes a row: small enough to miss whole
      {65535, 2, 16, 6, StatusBadFormat},
      {65535, 65535, 8, 0, StatusBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + ", " + std::to_string(c.Depth) +
                 " bits, type " + std::to_string(c.ColourType));
    Bytes file = StatedSize(c.Width, c.Height, c.Depth, c.ColourType);
    // The limits in the table depend on this size: 8 bytes of signature, 25 of header, 23 of data
    // chunk and 12 of end chunk.
    ASSERT_EQ(file.size(), 68u);
    // With a filter byte for each row, the limit is 70176 for the data and 8 x 70176 missing,
    // 631584 in all. Nine rows of 65536 bytes are 589824 and pass, ten are 655360; 77 rows of 8193
    // bytes are 630861 and pass, 78 are 639054.
    EXPECT_EQ(OpenPng(file)->Status, c.Status);
  }
}

namespace {

// Remembers the largest single read the decoder asks of the file.
class LargestReadStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  // Holds the size asked for, not the size delivered, so a request that fails still counts.
  uint64_t Largest = 0;

 protected:
  bool DoRead(void* buffer, uint32_t count) override {
    Largest = std::max<uint64_t>(Largest, count);
    return MemoryStream::DoRead(buffer, count);
  }
};

// A 402-byte file whose second chunk states 1.6 GB (a fuzzer's slow input):
// libspng went on asking for the chunk in 8 KB pieces, each past the end.
// A chunk longer than the file is refused before any of it is read.
TEST(PngReader, AChunkLongerThanTheFileIsRefusedBeforeItIsRead) {
  Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 12, 0, 0, 0, 9, 8, 3,
                0,    0,   0,   0x31, 0x66, 0x3D, 0x66, 'b', 'b', 'b', 'b', 's', 'P', 'L', 'T'};
  // The filler brings the file to its 402 bytes. The second chunk's length field is four letters
  // b, 0x62626262 or 1650614882, far beyond what follows it.
  file.resize(402, 'b');
  auto stream = std::make_unique<LargestReadStream>(file);
  // Taken before the move; the reader owns the stream afterwards and must outlive the use of this
  // reference.
  LargestReadStream& counted = *stream;
  auto reader = MakePngReader(std::move(stream), false);
  EXPECT_EQ(reader->Status, StatusBadFormat);
  // A buffer sized by the stated length would show here as one request larger than the whole file.
  EXPECT_LE(counted.Largest, file.size());
}

}  // namespace
