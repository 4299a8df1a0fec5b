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

}  // namespace
