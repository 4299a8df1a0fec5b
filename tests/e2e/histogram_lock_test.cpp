// Runs that add to one histogram file at once take turns: nothing counted
// is lost, a waiting run says so, and Ctrl-C ends its wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../support/run_support.h"
#include "platform/stream.h"
#include "reduce/histogram.h"
#include "reduce/histogram_file.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The program as a child that runs on while the test goes on; its standard
// output goes to a file the test can watch.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& dir, const fs::path& out) : Out(out) {
    Pid = fork();
    if (Pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(120);
      int in = open("/dev/null", O_RDONLY);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(fd, 1);
      std::vector<std::string> copies(args);
      std::string exe = HuevatExe();
      std::vector<char*> argv{exe.data()};
      for (auto& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(121);
    }
  }
  ~Child() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      Wait();
    }
  }
  // Until the output holds text (false when the child ended or a minute passed).
  bool WaitForOutput(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFileText(Out).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(Pid, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int Wait() {
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid;
  fs::path Out;
};

// The test holds the lock itself, as a run that is busy with the file would.
class LockHolder {
 public:
  // Close-on-exec: a child that kept it would hold the lock, too.
  explicit LockHolder(const fs::path& companion) : Fd(open(companion.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_EQ(flock(Fd, LOCK_EX | LOCK_NB), 0);
  }
  ~LockHolder() { Release(); }
  void Release() {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
  int Fd;
};

void WritePictures(const fs::path& dir, int seed) {
  fs::create_directories(dir);
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> data(3u * 96 * 64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * (seed + k) / 7);
    WriteFileBytes(dir / ("p" + std::to_string(k) + ".tga"), MakeTga(2, 96, 64, 24, 0x20, data));
  }
}

int32_t TotalOf(const fs::path& kvt) {
  Histogram h;
  HistogramAllocate(h);
  MemoryStream file(ReadFileBytes(kvt));
  EXPECT_EQ(ReadHistogramImage(file, h), HistogramImageResult::Ok);
  return h.HistogramTotal;
}

TEST(HistogramLock, TwoRunsAddingToOneFileKeepBothCounts) {
  TempDir dir;
  WritePictures(dir / "a", 3);
  WritePictures(dir / "b", 5);
  LockHolder busy(dir / ".common.kvt.huevat-lock");
  Child first({"-ia/*.tga", "-oa/*.gif", "-d", "-hacommon"}, dir.Path(), dir / "first.txt");
  Child second({"-ib/*.tga", "-d", "-hacommon"}, dir.Path(), dir / "second.txt");
  // Both must wait before they read the file; then each reads what the other saved.
  ASSERT_TRUE(first.WaitForOutput("Waiting for common.kvt...\n")) << ReadFileText(dir / "first.txt");
  ASSERT_TRUE(second.WaitForOutput("Waiting for common.kvt...\n")) << ReadFileText(dir / "second.txt");
  busy.Release();
  EXPECT_EQ(first.Wait(), 0) << ReadFileText(dir / "first.txt");
  EXPECT_EQ(second.Wait(), 0) << ReadFileText(dir / "second.txt");
  EXPECT_EQ(TotalOf(dir / "common.kvt"), 2 * 3 * 96 * 64);
  for (const char* out : {"first.txt", "second.txt"}) {
    std::string text = ReadFileText(dir / out);
    size_t wait = text.find("Waiting for common.kvt...\n");
    EXPECT_EQ(text.find("Waiting", wait + 1), std::string::npos) << out << ": said once";
    EXPECT_LT(wait, text.find("Reading")) << out << ": waits before it reads";
  }
  EXPECT_TRUE(fs::exists(dir / ".common.kvt.huevat-lock"));
}

TEST(HistogramLock, NewHistogramWaitsOnlyBeforeItsFirstSave) {
  TempDir dir;
  WritePictures(dir / "a", 3);
  LockHolder busy(dir / ".common.kvt.huevat-lock");
  Child run({"-ia/*.tga", "-d", "-hncommon"}, dir.Path(), dir / "out.txt");
  ASSERT_TRUE(run.WaitForOutput("Waiting for common.kvt...\n")) << ReadFileText(dir / "out.txt");
  std::string before = ReadFileText(dir / "out.txt");
  EXPECT_NE(before.find("Reading a/p2.tga"), std::string::npos) << "counted everything before waiting:\n" << before;
  busy.Release();
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(TotalOf(dir / "common.kvt"), 3 * 96 * 64);
}

TEST(HistogramLock, CtrlCEndsTheWaitWithExitCode255) {
  TempDir dir;
  WritePictures(dir / "a", 3);
  LockHolder busy(dir / ".common.kvt.huevat-lock");
  Child run({"-ia/*.tga", "-d", "-hacommon"}, dir.Path(), dir / "out.txt");
  ASSERT_TRUE(run.WaitForOutput("Waiting for common.kvt...\n")) << ReadFileText(dir / "out.txt");
  kill(run.Pid, SIGINT);
  EXPECT_EQ(run.Wait(), 255);
  EXPECT_FALSE(fs::exists(dir / "common.kvt"));
}

TEST(HistogramLock, ReadingAHistogramTakesNoLock) {
  TempDir dir;
  WritePictures(dir / "a", 3);
  ASSERT_EQ(RunHuevat({"-ia/*.tga", "-d", "-q", "-hncommon"}, dir.Path()).ExitCode, 0);
  LockHolder busy(dir / ".common.kvt.huevat-lock");
  auto result = RunCommand("cd " + dir.Path().string() + " && timeout 60 " + HuevatExe() +
                           " -ia/*.tga -oa/*.gif -d -hrcommon");
  EXPECT_EQ(result.ExitCode, 0) << result.Out;
  EXPECT_EQ(result.Out.find("Waiting"), std::string::npos);
}

}  // namespace
