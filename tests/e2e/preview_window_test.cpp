// The whole program previewing in a real window on a virtual X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../support/run_support.h"
#include "../support/virtual_screen.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

#ifdef HUEVAT_HAVE_SDL2

std::string VisibleWindow(const std::string& display) {
  auto found = RunCommand("DISPLAY=" + display + " xdotool search --onlyvisible --name '^Huevat$'");
  return found.Out.substr(0, found.Out.find('\n'));
}

TEST(PreviewWindow, ShowsThePictureWhileWritingAndLeavesTheWaitOutOfTheTime) {
  REQUIRE_TOOLS("Xvfb", "xdotool", "import", "convert");
  VirtualScreen screen("1024x768x24");
  ASSERT_FALSE(screen.Name.empty()) << "Xvfb did not start";
  TempDir dir;
  fs::copy_file(SourceDir() + "/samples/astronaut.tga", dir / "photo.tga");
  ASSERT_EQ(RunHuevat({"-q", "-iphoto", "-oref.gif", "-d"}, dir.Path()).ExitCode, 0);

  std::string outPath = (dir / "stdout").string();
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.Path().c_str()) != 0) _exit(120);
    setenv("DISPLAY", screen.Name.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // SDL2 and libdbus leak at start-up in ways no suppression can name.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    std::string exe = HuevatExe();
    execl(exe.c_str(), exe.c_str(), "-iphoto", "-oout.gif", static_cast<char*>(nullptr));
    _exit(121);
  }
  // A sanitizer build on a busy machine may take long to bring SDL up; a
  // program that ended without a window shows why in its output.
  std::string window;
  bool ended = false;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((window = VisibleWindow(screen.Name)).empty() && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (window.empty()) {
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    Bytes printed = ReadFileBytes(dir / "stdout");
    FAIL() << "no preview window; the program " << (ended ? "ended" : "was still running") << ", having printed:\n"
           << std::string(printed.begin(), printed.end());
  }
  // The wait for a key must not count as conversion time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  auto shot = RunCommand("DISPLAY=" + screen.Name + " import -window " + window + " " + (dir / "shot.png").string() +
                         " && convert " + (dir / "shot.png").string() + " -depth 8 rgb:-");
  ASSERT_EQ(shot.ExitCode, 0) << shot.Err;
  auto reference = RunCommand(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "sys.stdout.buffer.write(bytes(im.getpalette()[:768]) + bytes(im.getdata()))\" " +
      (dir / "ref.gif").string());
  ASSERT_EQ(reference.ExitCode, 0) << reference.Err;
  Bytes palette(reference.Out.begin(), reference.Out.begin() + 768);
  Bytes indexes(reference.Out.begin() + 768, reference.Out.end());
  // At scale 3 on this screen; a 6-bit level shows as (L << 2) | (L >> 4).
  const int scale = 3;
  ASSERT_EQ(shot.Out.size(), size_t(320 * scale) * (200 * scale) * 3);
  int wrong = 0;
  for (int y = 0; y < 200 * scale; ++y)
    for (int x = 0; x < 320 * scale; ++x)
      for (int c = 0; c < 3; ++c) {
        uint8_t level = palette[3 * indexes[(y / scale) * 320 + x / scale] + c];
        uint8_t expected = static_cast<uint8_t>(level | level >> 6);
        if (static_cast<uint8_t>(shot.Out[(size_t(y) * 320 * scale + x) * 3 + c]) != expected) ++wrong;
      }
  EXPECT_EQ(wrong, 0);

  RunCommand("DISPLAY=" + screen.Name + " xdotool key --window " + window + " space");
  waitpid(pid, &status, 0);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileBytes(dir / "out.gif"), ReadFileBytes(dir / "ref.gif"));
  Bytes printed = ReadFileBytes(dir / "stdout");
  std::string out(printed.begin(), printed.end());
  size_t at = out.find("Elapsed time: ");
  ASSERT_NE(at, std::string::npos) << out;
  // The key came at least 1.5 s after the window; none of that may count.
  EXPECT_LT(std::stod(out.substr(at + 14)) + 1.0, wall) << out;
  EXPECT_EQ(out.find("VGA not detected!"), std::string::npos);
}

#endif

}  // namespace
