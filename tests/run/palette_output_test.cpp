// 256-colour output through the whole program: the default GIF job, the two
// forms of the second pass, statistics, the palette offset and a full histogram.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs whole jobs in process and checks the files, the console text and the exit code. A
// 256-colour TGA has its palette and indexes at fixed offsets, so ReadIndexedTga can turn one into
// the reference by which three outside decoders judge the GIF. Small made-up pictures cover what a
// photograph does not: a single colour, a shifted palette and more colours than the histogram
// holds. Each test gets a fixture of its own and with it a fresh directory.
std::string SamplePath() { return SourceDir() + "/samples/astronaut.tga"; }

class PaletteOutputTest : public ::testing::Test {
 protected:
  TempDir Dir;
};

// The palette (6-bit scaled to 8) and indexes of a 256-colour TGA the program wrote.
struct IndexedPicture {
  Bytes Palette;  // red, green, blue
  Bytes Indexes;
};

// Relies on the fixed layout: 18 bytes of header, 768 of palette, pixels from 786 on. The file
// must be at least that long, as nothing is checked here.
IndexedPicture ReadIndexedTga(const fs::path& path) {
  Bytes file = ReadFileBytes(path);
  IndexedPicture picture;
  // The file stores blue, green, red; reading offsets 2, 1, 0 gives the order Pillow uses.
  for (int entry = 0; entry < 256; ++entry)
    for (int c : {2, 1, 0}) picture.Palette.push_back(file[18 + 3 * entry + c]);
  picture.Indexes.assign(file.begin() + 786, file.end());
  return picture;
}

TEST_F(PaletteOutputTest, DefaultGifJobDecodesToTheProgramsIndexesAndPalette) {
  REQUIRE_TOOLS("pillow", "convert", "gif2rgb");
  fs::copy_file(SamplePath(), Dir / "photo.tga");
  // Both names are left incomplete: the program has to find photo.tga and to make photo.gif out of
  // the star.
  auto gif = RunInProcess({"-i" + Arg(Dir / "photo"), "-o" + Arg(Dir / "*.gif"), "-d"});
  ASSERT_EQ(gif.ExitCode, 0) << gif.Err;
  auto tga = RunInProcess({"-i" + Arg(Dir / "photo"), "-o(8)" + Arg(Dir / "ref.tga"), "-d"});
  ASSERT_EQ(tga.ExitCode, 0) << tga.Err;
  IndexedPicture reference = ReadIndexedTga(Dir / "ref.tga");
  // Checked before the decoders are compared, so that a truncated reference cannot pass.
  ASSERT_EQ(reference.Indexes.size(), 320u * 200);

  Bytes header = ReadFileBytes(Dir / "photo.gif");
  EXPECT_EQ(std::string(header.begin(), header.begin() + 6), "GIF87a");

  // Pillow: the index stream and the colour table.
  auto pillow = RunCommand("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                           "sys.stdout.buffer.write(bytes(im.getpalette()[:768]) + bytes(im.getdata()))\" " +
                           Arg(Dir / "photo.gif"));
  ASSERT_EQ(pillow.ExitCode, 0) << pillow.Err;
  Bytes decoded(pillow.Out.begin(), pillow.Out.end());
  // 768 palette bytes and 64000 indexes, so both slices below are within range.
  ASSERT_EQ(decoded.size(), 768u + 320 * 200);
  EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + 768), reference.Palette);
  EXPECT_TRUE(Bytes(decoded.begin() + 768, decoded.end()) == reference.Indexes);

  // ImageMagick and giflib: the colours of every pixel.
  Bytes expectedRgb;
  // Replaces each index by its three palette bytes, since the next two decoders give colours and
  // not indexes.
  for (uint8_t index : reference.Indexes)
    for (int c = 0; c < 3; ++c) expectedRgb.push_back(reference.Palette[3 * index + c]);
  // The depth of 8 makes each sample one byte, as in expectedRgb.
  auto magick = RunCommand("convert " + Arg(Dir / "photo.gif") + " -depth 8 rgb:-");
  ASSERT_EQ(magick.ExitCode, 0) << magick.Err;
  EXPECT_TRUE(Bytes(magick.Out.begin(), magick.Out.end()) == expectedRgb);
  // With -1 gif2rgb writes one file of interleaved samples instead of one file per channel.
  auto giflib = RunCommand("cd " + Arg(Dir.Path()) + " && gif2rgb -1 -o rgb photo.gif && cat rgb");
  ASSERT_EQ(giflib.ExitCode, 0) << giflib.Err;
  EXPECT_TRUE(Bytes(giflib.Out.begin(), giflib.Out.end()) == expectedRgb);
}

TEST_F(PaletteOutputTest, SecondPassFromTheLineStoreOrFromTheFileGivesTheSameFile) {
  fs::copy_file(SamplePath(), Dir / "photo.tga");
  auto stored = RunInProcess({"-i" + Arg(Dir / "photo"), "-o" + Arg(Dir / "stored.gif"), "-d", "+vd", "-s2"});
  // Without the line store the second pass has to read and dither the picture again, so equal
  // files show that the dithering repeats exactly.
  auto reread = RunInProcess({"-i" + Arg(Dir / "photo"), "-o" + Arg(Dir / "reread.gif"), "-d", "+vd", "-s2"},
                             {.AllowLineStore = false});
  ASSERT_EQ(stored.ExitCode, 0) << stored.Err;
  ASSERT_EQ(reread.ExitCode, 0) << reread.Err;
  EXPECT_EQ(ReadFileBytes(Dir / "stored.gif"), ReadFileBytes(Dir / "reread.gif"));
  std::string in = Shown(Dir / "photo.tga");
  // The messages prove that the two runs took different ways. Without them the equal files could
  // both come from the same kind of second pass.
  EXPECT_NE(stored.Out.find("Reading and predithering " + in + "...\n"), std::string::npos) << stored.Out;
  EXPECT_NE(stored.Out.find("\nWriting " + Shown(Dir / "stored.gif") + "...\n"), std::string::npos);
  EXPECT_NE(reread.Out.find("\nReading and predithering and writing " + Shown(Dir / "reread.gif") + "...\n"),
            std::string::npos)
      << reread.Out;
}

TEST_F(PaletteOutputTest, OneColourPictureStatistics) {
  Bytes data(4 * 3, 0);
  // Sets the first byte of each pixel, which is blue in a TGA, so all four pixels have the same
  // colour.
  for (size_t i = 0; i < data.size(); i += 3) data[i] = 200;
  WriteFileBytes(Dir / "in.tga", MakeTga(2, 2, 2, 24, 0x20, data));
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.gif"), "-d"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  std::string in = Shown(Dir / "in.tga");
  std::string out = Shown(Dir / "out.gif");
  // One colour needs one step, fills less than one percent of the histogram, shown as 0, and has
  // the smallest possible box, 1*1*1.
  EXPECT_EQ(AfterBanner(result.Out), "Reading " + in + "...\n   0 Lines\r   2 Lines\r\n" +
                                         "   0 Steps ==>   0 Colors\r   1 Steps ==>   1 Colors\r\n" +
                                         "Writing " + out + "...\n   0 Lines\r   2 Lines\r\n" +
                                         "Histogram filled 0%\nGreatest color volume (opt.=1): 1*1*1 = 1\n" +
                                         "Elapsed time: 0.000 s\n\n");
}

TEST_F(PaletteOutputTest, FirstEntryPutsWhiteEntriesBeforeThePalette) {
  // Two colours, entry 250 first: offset min(249, 256 - 2) = 249.
  WriteFileBytes(Dir / "in.tga", MakeTga(2, 2, 1, 24, 0x20, {0, 0, 252, 252, 0, 0}));
  auto result = RunInProcess({"-q", "-i" + Arg(Dir / "in.tga"), "-o(8)" + Arg(Dir / "out.tga"), "-c250,16", "-pn"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  Bytes file = ReadFileBytes(Dir / "out.tga");
  for (int entry = 0; entry < 249; ++entry)
    ASSERT_EQ(Bytes(file.begin() + 18 + 3 * entry, file.begin() + 21 + 3 * entry), (Bytes{252, 252, 252})) << entry;
  // Equal counts: the order the palette sort leaves; each pixel gets its own colour.
  Bytes indexes(file.begin() + 786, file.end());
  ASSERT_EQ(indexes.size(), 2u);
  // The loop below tells the pixels apart by their index, so the two must differ.
  EXPECT_NE(indexes[0], indexes[1]);
  for (uint8_t index : indexes) {
    ASSERT_TRUE(index == 249 || index == 250);
    Bytes entry(file.begin() + 18 + 3 * index, file.begin() + 21 + 3 * index);
    // Entries are stored as blue, green, red. The first pixel was written as 0, 0, 252 and must
    // find red, the second must find blue.
    EXPECT_EQ(entry, index == indexes[0] ? (Bytes{0, 0, 252}) : (Bytes{252, 0, 0}));
  }
}

TEST_F(PaletteOutputTest, FullHistogramStopsWithExitSeven) {
  // 10241 colours of 128 pixels each.
  Bytes data;
  for (uint32_t pixel = 0; pixel < 1280u * 1025; ++pixel) {
    // The quotient would run up to 10249. Held at 10240 it gives the colours 0 to 10240, and the
    // last one takes the remaining pixels.
    uint32_t colour = std::min<uint32_t>(pixel / 128, 10240);
    // Writes the number in base 64, one digit per channel. Times 4 each digit stays distinct in
    // six bits: 10240 has the digits 0, 32 and 2 and becomes 0, 128, 8.
    data.insert(data.end(), {uint8_t(4 * (colour % 64)), uint8_t(4 * (colour / 64 % 64)), uint8_t(4 * (colour / 4096))});
  }
  WriteFileBytes(Dir / "in.tga", MakeTga(2, 1280, 1025, 24, 0x20, data));
  auto result = RunInProcess({"-i" + Arg(Dir / "in.tga"), "-o" + Arg(Dir / "out.gif"), "-hn" + Arg(Dir / "full")});
  EXPECT_EQ(result.ExitCode, 7);
  EXPECT_NE(result.Out.find("Histogram filled 100%\n"), std::string::npos);
  // The exit handler saves what was gathered.
  EXPECT_NE(result.Out.find("Saving histogram...Ok.\n"), std::string::npos);
  // The option names the file without an extension, and .kvt is added.
  EXPECT_TRUE(fs::exists(Dir / "full.kvt"));
  // The run stops before a palette is built, so there is no volume to report.
  EXPECT_EQ(result.Out.find("Greatest color volume"), std::string::npos);
  // This stop is told by the exit code and the normal output, not as an error text.
  EXPECT_EQ(result.Err, "");
}

}  // namespace
