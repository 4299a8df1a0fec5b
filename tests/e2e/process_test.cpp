// The program as a process: usage, the sample job, and a real Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

TEST(Process, NoArgumentsShowTheUsageWithoutWaitingForAKey) {
  TempDir dir;
  // With -q the usage text is dropped from both streams, but the exit code stays 1, so a caller
  // can still tell that nothing was converted.
  auto result = RunHuevat({}, dir.Path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Out.find("Usage: HUEVAT [<option>] [<option>] ...\n"), std::string::npos);
  EXPECT_EQ(result.Out.find("Press any key for more..."), std::string::npos);  // nobody to press one
  EXPECT_NE(result.Out.find("Defaults: +d -s1 -m -v -c1,256 -pd -e12\n"), std::string::npos);
  auto quiet = RunHuevat({"-q", "-?"}, dir.Path());
  EXPECT_EQ(quiet.ExitCode, 1);
  EXPECT_EQ(quiet.Out + quiet.Err, "");
}

TEST(Process, SampleJobConvertsTheBundledPhotographToGif) {
  REQUIRE_TOOLS("identify");
  TempDir dir;
  fs::copy_file(SourceDir() + "/samples/astronaut.tga", dir / "astronaut.tga");
  auto result = RunHuevat({"-iastronaut", "-o*.gif", "-d"}, dir.Path());
  ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  ASSERT_TRUE(fs::exists(dir / "astronaut.gif"));
  auto identify = RunCommand("identify -format '%m %w %h %k' " + (dir / "astronaut.gif").string());
  EXPECT_EQ(identify.Out, "GIF 320 200 256");
}

TEST(Process, CtrlCEndsWithExitCode255AfterTheExitHandlerSavedTheHistogram) {
  TempDir dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "out");
  // The picture is 2 x 2 at 3 bytes a pixel, hence the 12 data bytes. It is finished quickly and
  // gives the series a first file before the long one.
  WriteFileBytes(dir / "in" / "a.tga", MakeTga(2, 2, 2, 24, 0x20, std::vector<uint8_t>(12, 7)));
  // A large picture of zeros, sparse on disk, so the break lands in its pass.
  WriteFileBytes(dir / "in" / "b.tga", MakeTga(2, 1280, 65535, 24, 0x20, {}));
  // The size is the 18-byte header plus 3840 bytes for each of 65535 lines, about 252 MB. The
  // added bytes read as zeros.
  fs::resize_file(dir / "in" / "b.tga", 18 + 1280ull * 3 * 65535);

  std::string outPath = (dir / "stdout").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.Path().c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    std::string exe = HuevatExe();
    execl(exe.c_str(), exe.c_str(), "-iin/*.tga", "-oout/*.tga", "-hnseries", static_cast<char*>(nullptr));
    // This is reached only when execl fails. _exit keeps the forked copy of the test program from
    // running its own exit handlers, and 121 differs from the 120 of a failed chdir.
    _exit(121);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The second file's name in the output shows that work on it has begun, so the signal arrives in
  // mid-run. The 60-second deadline keeps a silent program from blocking the test for good.
  while (ReadFileText(dir / "stdout").find("in/b.tga") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The signal must lead to an ordinary exit. A process killed by SIGINT itself would fail here,
  // before the code is compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  std::string out = ReadFileText(dir / "stdout");
  EXPECT_NE(out.find("Saving histogram...Ok."), std::string::npos) << out;
  std::string kvt = ReadFileText(dir / "series.kvt");
  EXPECT_EQ(kvt.substr(0, 4), "KVT1");
}

}  // namespace
