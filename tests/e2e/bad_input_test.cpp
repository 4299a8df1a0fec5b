// Bad command lines get their exact error and exit code, never a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

TEST(BadInput, CommandLinesThatCannotWork) {
  TempDir dir;
  fs::create_directory(dir / "album");
  struct Case {
    std::vector<std::string> Args;
    int ExitCode;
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
    EXPECT_EQ(result.ExitCode, c.ExitCode) << c.Args[0].substr(0, 20);
    EXPECT_EQ(result.Err, c.Error) << c.Args[0].substr(0, 20);
  }
}

TEST(BadInput, Utf8NamesSurvive) {
  TempDir dir;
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
  bmp.resize(54, 0);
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
    ASSERT_GE(result.Err.size(), tail.size()) << result.Err;
    EXPECT_EQ(result.Err.substr(result.Err.size() - tail.size()), tail);
    EXPECT_FALSE(fs::exists(dir / "out.pcx"));
  }
}

}  // namespace
