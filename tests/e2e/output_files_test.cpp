// Output files are whole or absent: a picture that does not finish leaves
// no file, and the file it would have replaced stays as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool HasWorkingFile(const fs::path& dir) {
  for (const std::string& name : Names(dir))
    if (name.find(".huevat-") != std::string::npos) return true;
  return false;
}

const std::vector<uint8_t> OldBytes = {'o', 'l', 'd'};

TEST(OutputFiles, APictureCutShortByAFullHistogramLeavesNoFile) {
  TempDir dir;
  // 10241 colours of 128 pixels each fill the escape table within the last lines.
  std::vector<uint8_t> data;
  for (uint32_t pixel = 0; pixel < 1280u * 1025; ++pixel) {
    uint32_t colour = std::min<uint32_t>(pixel / 128, 10240);
    data.insert(data.end(), {uint8_t(4 * (colour % 64)), uint8_t(4 * (colour / 64 % 64)), uint8_t(4 * (colour / 4096))});
  }
  WriteFileBytes(dir / "in.tga", MakeTga(2, 1280, 1025, 24, 0x20, data));
  WriteFileBytes(dir / "kept.tga", OldBytes);
  // True-colour output counts and writes in one pass, so the file was begun.
  struct Case {
    std::string Output;
    std::vector<std::string> Left;
  } cases[] = {
      // The lock companion of the histogram file stays by design.
      {"new.tga", {".full.kvt.huevat-lock", "full.kvt", "in.tga", "kept.tga"}},
      {"kept.tga", {".full.kvt.huevat-lock", "full.kvt", "in.tga", "kept.tga"}},
  };
  for (const Case& c : cases) {
    auto result = RunInProcess({"-q", "-i" + Arg(dir / "in.tga"), "-o" + Arg(dir / c.Output), "+o",
                                "-hn" + Arg(dir / "full")});
    EXPECT_EQ(result.ExitCode, 7) << c.Output;
    EXPECT_EQ(Names(dir.Path()), c.Left) << c.Output;
    EXPECT_EQ(ReadFileBytes(dir / "kept.tga"), OldBytes);
  }
}

TEST(OutputFiles, CtrlCLeavesTheOldFileWholeAndNoWorkingFile) {
  TempDir dir;
  fs::create_directory(dir / "out");
  // A large picture of zeros, sparse on disk, so the break lands in its pass.
  WriteFileBytes(dir / "big.tga", MakeTga(2, 1280, 65535, 24, 0x20, {}));
  fs::resize_file(dir / "big.tga", 18 + 1280ull * 3 * 65535);
  WriteFileBytes(dir / "out" / "big.tga", OldBytes);

  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.Path().c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    std::string exe = HuevatExe();
    execl(exe.c_str(), exe.c_str(), "-ibig", "-oout/*.tga", "+o", static_cast<char*>(nullptr));
    _exit(121);
  }
  // The new picture grows in a hidden file beside the old one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!HasWorkingFile(dir / "out") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(HasWorkingFile(dir / "out"));
  EXPECT_EQ(ReadFileBytes(dir / "out" / "big.tga"), OldBytes);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(Names(dir / "out"), std::vector<std::string>{"big.tga"});
  EXPECT_EQ(ReadFileBytes(dir / "out" / "big.tga"), OldBytes);
}

TEST(OutputFiles, ABatchNeverReadsTheProgramsOwnWorkingFiles) {
  TempDir dir;
  WriteFileBytes(dir / "a.tga", MakeTga(2, 2, 1, 24, 0x20, {1, 2, 3, 4, 5, 6}));
  // Left behind by a run that was killed outright.
  WriteFileBytes(dir / ".a.dis.huevat-Ab12Cd", MakeTga(2, 2, 1, 24, 0x20, {1, 2, 3, 4, 5, 6}));
  auto result = RunInProcess({"-q", "-i" + Arg(dir / "*.*"), "-o" + Arg(dir / "*.dis")});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{".a.dis.huevat-Ab12Cd", "a.dis", "a.tga"}));
}

}  // namespace
