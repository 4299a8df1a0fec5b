// Bad command lines get their exact error and exit code, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Each command line runs in a directory holding only "album", and both the exit code and the whole
// of standard error must match exactly.
TEST(BadInput, CommandLinesThatCannotWork) {
  TempDir dir;
  // The lower-case name on disk is what the "ALBUM/" and "Album/Trip" cases must report. "Trip"
  // does not exist, so it keeps the spelling of the command line.
  fs::create_directory(dir / "album");
  struct Case {
    std::vector<std::string> Args;
    int ExitCode;
    // For the name of 5000 letters the expected text holds 4093 of them plus ".t", 4095 characters
    // in all, so the cut falls inside the added extension.
    std::string Error;
  } cases[] = {
      {{""}, 2, "Error: Options must begin with \"+\" or \"-\": \"\"\n"},
      {{"-"}, 2, "Error: Nihil option\n"},
      {{"-s"}, 2, "Error: Parameter out of range (1-100): '-S'\n"},
      // Names as written, the extension added in lower case, existing directories under their own names.
      {{"-i"}, 4, "Error: .tga not found!\n"},
      {{"-ialbum"}, 4, "Error: album.tga not found!\n"},
      {{"-iALBUM/"}, 4, "Error: album/.tga not found!\n"},
      {{"-iAlbum/Trip/*.tga"}, 4, "Error: album/Trip/*.tga not found!\n"},
      {{"-i" + std::string(5000, 'x')}, 4, "Error: " + std::string(4093, 'x') + ".t not found!\n"},
      {{"-i\xC3\xA9t\xC3\xA9"}, 4, "Error: \xC3\xA9t\xC3\xA9.tga not found!\n"},
  };
  for (const Case& c : cases) {
    auto result = RunHuevat(c.Args, dir.Path());
    // Twenty characters name the case well enough and keep the 5000-letter argument out of the
    // failure message. An empty argument is fine, since substr may start at the end of a string.
    EXPECT_EQ(result.ExitCode, c.ExitCode) << c.Args[0].substr(0, 20);
    EXPECT_EQ(result.Err, c.Error) << c.Args[0].substr(0, 20);
  }
}

TEST(BadInput, Utf8NamesSurvive) {
  TempDir dir;
  // The literal is split after \xA7 because a hex escape takes in every hex digit that follows,
  // and the "a" of "ais" is one.
  WriteFileBytes(dir / "fran\xC3\xA7" "ais.tga", MakeTga(2, 1, 1, 24, 0x20, {1, 2, 3}));
  auto result = RunHuevat({"-ifran\xC3\xA7" "ais", "-o*.dis"}, dir.Path());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_TRUE(fs::exists(dir / "fran\xC3\xA7" "ais.dis"));
}

// Headers of about 30 bytes stating 65535 x 65535 pixels: refused at once,
// without gigabytes allocated or a picture of zeros written.
TEST(BadInput, HeadersStatingGigapixelsAreRefused) {
  TempDir dir;
  auto word = [](uint16_t v) { return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
  std::vector<uint8_t> bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 255, 255, 0, 0,
                              255, 255, 0, 0, 1, 0, 24, 0};
  // 14 bytes of file header and 40 of info header make 54, so no pixel data follows at all.
  bmp.resize(54, 0);
  // The global table has two colours, and the image data is one sub-block with a single byte.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 255, 255, 255, 255, 0x80, 0, 0, 0, 0, 0, 9, 9, 9,
                              ',', 0, 0, 0, 0, 255, 255, 255, 255, 0, 2, 1, 0, 0, ';'};
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"bomb.tga", Join({MakeTga(2, 65535, 65535, 24, 0x20, {}), std::vector<uint8_t>(12, 0)})},
      {"runs.tga", Join({MakeTga(10, 65535, 65535, 24, 0x20, {}), std::vector<uint8_t>(12, 0)})},
      {"bomb.bmp", bmp},
      {"bomb.gif", gif},
      {"bomb.dis", Join({word(65535), word(65535), std::vector<uint8_t>(26, 0)})},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    WriteFileBytes(dir / name, bytes);
    auto result = RunHuevat({"-i" + name, "-oout.pcx"}, dir.Path());
    EXPECT_EQ(result.ExitCode, 4);
    const std::string tail = ": Bad format\n";
    // Without this check a shorter message would make the subtraction below wrap around, and
    // substr would throw instead of the test failing with the text shown.
    ASSERT_GE(result.Err.size(), tail.size()) << result.Err;
    EXPECT_EQ(result.Err.substr(result.Err.size() - tail.size()), tail);
    EXPECT_FALSE(fs::exists(dir / "out.pcx"));
  }
}

// A linear congruential generator, wrapping modulo 2^32, so the same seed gives the same bytes on
// every run. Seed 1 gives 198 first, or 70 with mask 0x7F.
std::vector<uint8_t> NoiseBytes(size_t n, uint32_t seed, uint8_t mask = 0xFF) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16) & mask;
  }
  return bytes;
}

// Low byte first, as these formats store their numbers: 600 is 0x0258 and gives 58 02.
std::vector<uint8_t> Word(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// A GIF whose image holds a few kilobytes of codes in full sub-blocks.
std::vector<uint8_t> GifOfCodes(uint16_t width, uint16_t height) {
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  // Flag 0x87 announces a global table of 256 colours, hence 768 bytes. The closing 0 and 8 mean
  // no local table and a minimum code size of 8.
  gif = Join({gif, Word(width), Word(height), {0x87, 0, 0}, NoiseBytes(768, 1), {','}, Word(0), Word(0), Word(width),
              Word(height), {0, 8}});
  // 16 blocks of 255 bytes give 4080 bytes of codes. No empty block or trailer follows, so the
  // file ends in the middle of the image data.
  for (uint32_t block = 0; block < 16; ++block) gif = Join({gif, {255}, NoiseBytes(255, block)});
  return gif;
}

std::vector<uint8_t> PcxOfLiterals(uint16_t width, uint16_t height) {
  std::vector<uint8_t> header(128, 0);
  header[0] = 0x0A;
  header[1] = 5;
  header[2] = 1;
  header[3] = 8;
  // PCX stores the last column and row, not the size: a width of 20000 is written as 19999, bytes
  // 1F 4E.
  header[8] = static_cast<uint8_t>(width - 1);
  header[9] = static_cast<uint8_t>((width - 1) >> 8);
  header[10] = static_cast<uint8_t>(height - 1);
  header[11] = static_cast<uint8_t>((height - 1) >> 8);
  header[65] = 1;
  header[66] = static_cast<uint8_t>(width + 1);  // even widths only here
  header[67] = static_cast<uint8_t>((width + 1) >> 8);
  // A PCX byte with its two top bits set starts a run. The mask keeps every byte below 0x80, so
  // 4096 bytes can give no more than 4096 pixels.
  return Join({header, NoiseBytes(4096, 2, 0x7F)});
}

std::vector<uint8_t> BmpEndingAtOnce(uint16_t width, uint16_t height) {
  std::vector<uint8_t> bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
  // The pixel data starts at 1078, after 54 bytes of headers and 256 palette entries of four
  // bytes. Compression 1 is RLE8, whose escape 0, 1 ends the bitmap before a single pixel is set.
  bmp = Join({bmp, Word(54 + 1024), Word(0), Word(40), Word(0), Word(width), Word(0), Word(height), Word(0), Word(1),
              Word(8), Word(1), Word(0), std::vector<uint8_t>(20, 0), NoiseBytes(1024, 3), {0, 1}});
  return bmp;
}

std::vector<uint8_t> TgaRuns(uint16_t width, uint16_t height) {
  std::vector<uint8_t> tga = MakeTga(10, width, height, 24, 0x20, {});
  // With its top bit clear, 0x7F heads a raw packet of 128 pixels, hence 384 bytes. Ten of them
  // supply just 1280 pixels.
  for (int packet = 0; packet < 10; ++packet) tga = Join({tga, {0x7F}, NoiseBytes(384, packet)});
  return tga;
}

// With the budget at its largest, what refuses a few kilobytes that state a
// huge picture is the data rule of each reader; no output file is begun.
TEST(BadInput, AFewKilobytesStatingAHugePictureAreRefusedAtTheLargestBudget) {
  TempDir dir;
  struct Case {
    const char* Name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    std::vector<uint8_t> (*Make)(uint16_t, uint16_t);
  } cases[] = {
      {"raw.tga", [](uint16_t w, uint16_t h) { return Join({MakeTga(2, w, h, 24, 0x20, {}), NoiseBytes(4096, 4)}); }},
      {"runs.tga", TgaRuns},
      {"codes.gif", GifOfCodes},
      {"literal.pcx", PcxOfLiterals},
      {"ending.bmp", BmpEndingAtOnce},
      {"raw.dis", [](uint16_t w, uint16_t h) { return Join({Word(w), Word(h), NoiseBytes(4096, 5)}); }},
  };
  for (const Case& c : cases)
    for (uint16_t size : {uint16_t{20000}, uint16_t{65535}}) {
      SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(size));
      WriteFileBytes(dir / c.Name, c.Make(size, size));
      for (const char* output : {"out.tga", "out.gif"}) {
        // 4294836225 is 65535 x 65535, so even the larger size just fits the budget and cannot be
        // refused for its pixel count.
        auto result = RunHuevat({"-i" + std::string(c.Name), std::string("-o") + output, "--max-pixels=4294836225"},
                                dir.Path());
        EXPECT_EQ(result.ExitCode, 4);
        EXPECT_EQ(result.Err, "Error: " + std::string(c.Name) + ": Bad format\n");
        EXPECT_FALSE(fs::exists(dir / output));
      }
    }
}

// The pixel budget counts the stated width times height, before any output.
TEST(BadInput, ThePixelBudget) {
  TempDir dir;
  std::vector<uint8_t> flat;
  // Writes real run packets for all 268451840 pixels, so that a lack of data cannot be the reason
  // for refusal. Each packet is FF 32, 128 pixels of grey 50, and 2097280 of them take about 4 MB.
  for (uint64_t left = 16385ull * 16384; left > 0; left -= std::min<uint64_t>(left, 128)) {
    flat.push_back(static_cast<uint8_t>(0x80 | (std::min<uint64_t>(left, 128) - 1)));
    flat.push_back(50);
  }
  WriteFileBytes(dir / "wide.tga", Join({MakeTga(11, 16385, 16384, 8, 0x20, {}), flat}));
  struct Case {
    // A width of 0 selects wide.tga, which runs without a budget option and so meets the default
    // limit.
    uint16_t Width, Height;
    std::vector<std::string> Budget;
    // A picture exactly at the limit is taken: 100 x 100 passes a budget of 10000, while 101 x 100
    // makes 10100 and fails.
    bool Taken;
  } cases[] = {
      {100, 100, {"--max-pixels=10000"}, true},
      {101, 100, {"--max-pixels=10000"}, false},
      {100, 101, {"--max-pixels=10000"}, false},
      {1, 1, {"--max-pixels=1"}, true},
      {2, 1, {"--max-pixels=$1"}, false},
      {0, 0, {}, false},  // wide.tga: one row beyond 16384 x 16384
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height));
    std::string input = "wide.tga";
    if (c.Width != 0) {
      input = "small.tga";
      WriteFileBytes(dir / input, MakeTga(2, c.Width, c.Height, 24, 0x20, NoiseBytes(3u * c.Width * c.Height, 6)));
    }
    std::vector<std::string> args = {"-d", "-i" + input, "-oout.gif", "+o"};
    args.insert(args.end(), c.Budget.begin(), c.Budget.end());
    // An accepted case leaves its output behind, which would make a later refusal look as if it
    // had written a file.
    fs::remove(dir / "out.gif");
    auto result = RunHuevat(args, dir.Path());
    EXPECT_EQ(result.ExitCode, c.Taken ? 0 : 4);
    EXPECT_EQ(result.Err, c.Taken ? "" : "Error: Picture too large!\n");
    EXPECT_EQ(fs::exists(dir / "out.gif"), c.Taken);
  }
}

// A stream that ends far short of its picture is refused when the data
// ends, in the middle of the pass, and leaves no file; a little short, it
// is converted with the rest as zeros.
TEST(BadInput, AStreamEndingFarShortIsRefusedWhereItEnds) {
  TempDir dir;
  // Noise gives LZW little to shorten, so the share of the GIF kept below stays close to the share
  // of pixels it can still supply.
  WriteFileBytes(dir / "noise.tga", MakeTga(2, 600, 600, 24, 0x20, NoiseBytes(3 * 600 * 600, 7)));
  ASSERT_EQ(RunHuevat({"-q", "-inoise.tga", "-onoise.gif"}, dir.Path()).ExitCode, 0);
  const std::vector<uint8_t> gif = ReadFileBytes(dir / "noise.gif");
  struct Case {
    // The share of the GIF's bytes kept, counted from the start of the file.
    double Kept;
    const char* Output;
    int ExitCode;
  } cases[] = {{0.05, "out.gif", 4}, {0.05, "out.tga", 4}, {0.9, "out.gif", 0}, {0.9, "out.tga", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Kept) + " " + c.Output);
    WriteFileBytes(dir / "cut.gif",
                   std::vector<uint8_t>(gif.begin(), gif.begin() + static_cast<long>(gif.size() * c.Kept)));
    fs::remove(dir / c.Output);
    auto result = RunHuevat({"-d", "-icut.gif", std::string("-o") + c.Output}, dir.Path());
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    EXPECT_EQ(result.Err, c.ExitCode == 0 ? "" : "Error: cut.gif: Bad format\n");
    // The output must exist exactly when the run succeeds, so a refusal in the middle of the pass
    // may not leave a partial file.
    EXPECT_EQ(fs::exists(dir / c.Output), c.ExitCode == 0);
  }
}

}  // namespace
