// Output files are whole or absent: a picture that does not finish leaves
// no file, and the file it would have replaced stays as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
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

// Whether process pid writes into dir: a hidden working file there, or an
// unnamed one it holds open (the host shows it as "dir/#inode (deleted)").
bool WritesInto(pid_t pid, const fs::path& dir) {
  if (HasWorkingFile(dir)) return true;
  const std::string unnamed = fs::canonical(dir).string() + "/#";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(unnamed)) return true;
  }
  return false;
}

// Starts the program in dir with standard input and output on /dev/null.
pid_t StartInBackground(const fs::path& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    std::string exe = HuevatExe();
    std::vector<char*> argv{exe.data()};
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(121);
  }
  return pid;
}

// Waits until pid writes into dir, or at most a minute on a slow machine.
bool AwaitWriting(pid_t pid, const fs::path& dir) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!WritesInto(pid, dir) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return WritesInto(pid, dir);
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

  pid_t pid = StartInBackground(dir.Path(), {"-ibig", "-oout/*.tga", "+o"});
  // The new picture grows in a working file beside the old one.
  EXPECT_TRUE(AwaitWriting(pid, dir / "out"));
  EXPECT_EQ(ReadFileBytes(dir / "out" / "big.tga"), OldBytes);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(Names(dir / "out"), std::vector<std::string>{"big.tga"});
  EXPECT_EQ(ReadFileBytes(dir / "out" / "big.tga"), OldBytes);
}

// A directory of the test on another file system, gone at the end.
struct DirectoryOn {
  explicit DirectoryOn(const fs::path& root)
      : Path(root / ("huevat-test-" + std::to_string(getpid()) + "-elsewhere")) {
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~DirectoryOn() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  fs::path Path;
};

const char* FileSystemOf(const fs::path& dir) {
  struct statfs info {};
  if (statfs(dir.c_str(), &info) != 0) return "";
  if (info.f_type == EXT4_SUPER_MAGIC) return "ext4";
  if (info.f_type == TMPFS_MAGIC) return "tmpfs";
  return "";
}

TEST(OutputFiles, ARunEndedBySignalLeavesNoWorkingFileOnExt4AndTmpfs) {
  TempDir dir;
  // A large picture of zeros, sparse on disk, so the signal lands while it is written.
  WriteFileBytes(dir / "big.tga", MakeTga(2, 1280, 65535, 24, 0x20, {}));
  fs::resize_file(dir / "big.tga", 18 + 1280ull * 3 * 65535);
  std::vector<fs::path> roots = {dir.Path(), "/dev/shm"};
  struct Case {
    int Signal;
    int ExitCode;  // -1: killed by the signal
  } cases[] = {{SIGINT, 255}, {SIGTERM, 255}, {SIGHUP, 255}, {SIGKILL, -1}};
  int fileSystems = 0;
  for (const fs::path& root : roots) {
    std::error_code error;
    if (!fs::is_directory(root, error) || !*FileSystemOf(root)) continue;
    ++fileSystems;
    DirectoryOn out(root);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FileSystemOf(root)) + ", signal " + std::to_string(c.Signal));
      WriteFileBytes(out.Path / "big.tga", OldBytes);
      pid_t pid = StartInBackground(dir.Path(), {"-ibig", "-o" + Arg(out.Path / "*.tga"), "+o"});
      EXPECT_TRUE(AwaitWriting(pid, out.Path));
      kill(pid, c.Signal);
      int status = 0;
      waitpid(pid, &status, 0);
      if (c.ExitCode < 0) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.Signal);
      } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.ExitCode);
      }
      EXPECT_EQ(Names(out.Path), std::vector<std::string>{"big.tga"});
      EXPECT_EQ(ReadFileBytes(out.Path / "big.tga"), OldBytes);
    }
  }
  if (fileSystems < 2) std::cout << "(only " << fileSystems << " of ext4 and tmpfs found here)\n";
  EXPECT_GE(fileSystems, 1);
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
