// The program on a machine where nobody can see a preview window: it must
// convert without one instead of waiting for a key that cannot come.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "../support/run_support.h"
#include "../support/virtual_screen.h"

extern char** environ;

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

#ifdef HUEVAT_HAVE_SDL2
constexpr bool BuiltWithSdl = true;
#else
constexpr bool BuiltWithSdl = false;
#endif

enum class Screen { None, Dead, Live };
enum class SdlLibrary { Real, NotALibrary, WithoutSdlCalls };

struct HeadlessCase {
  const char* Name;
  std::vector<std::string> Args;
  Screen Display;
  const char* VideoDriver;  // SDL_VIDEODRIVER, or null for none
  SdlLibrary Library;
  bool VgaMessage;
  bool SdlOpened;  // in a build with SDL2
};

std::ostream& operator<<(std::ostream& out, const HeadlessCase& c) { return out << c.Name; }

const HeadlessCase Cases[] = {
    // No window system at all: SDL is not even opened.
    {"NoWindowSystem", {}, Screen::None, nullptr, SdlLibrary::Real, true, false},
    {"NoWindowSystemQuiet", {"-q"}, Screen::None, nullptr, SdlLibrary::Real, false, false},
    {"NoWindowSystemDriverChosen", {}, Screen::None, "offscreen", SdlLibrary::Real, true, false},
    // Without a preview wanted, a named server is never contacted.
    {"PreviewOff", {"-d"}, Screen::Dead, nullptr, SdlLibrary::Real, false, false},
    {"ServerNotRunning", {}, Screen::Dead, nullptr, SdlLibrary::Real, true, true},
    // SDL starts these drivers, but they show nothing to anyone.
    {"OffscreenDriver", {}, Screen::Live, "offscreen", SdlLibrary::Real, true, true},
    {"DummyDriver", {}, Screen::Live, "dummy", SdlLibrary::Real, true, true},
    // A reachable server, but no usable SDL2 to open a window on it.
    {"SdlNotALibrary", {}, Screen::Live, nullptr, SdlLibrary::NotALibrary, true, true},
    {"SdlWithoutItsCalls", {}, Screen::Live, nullptr, SdlLibrary::WithoutSdlCalls, true, true},
};

struct ChildResult {
  bool Ended = false;
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// The program with exactly the given environment and standard input from
// /dev/null. A run still going after a minute is waiting for something that
// will never come; it is killed and reported as not ended.
ChildResult RunWithEnvironment(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                               const fs::path& dir) {
  std::string outPath = (dir / "stdout").string();
  std::string errPath = (dir / "stderr").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::string exe = HuevatExe();
    std::vector<std::string> argCopies(args);
    std::vector<char*> argv{exe.data()};
    for (auto& arg : argCopies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopies(environment);
    std::vector<char*> envp;
    for (auto& entry : envCopies) envp.push_back(entry.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(121);
  }
  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.Out = ReadFileText(outPath);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.Ended = true;
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Out = ReadFileText(outPath);
  result.Err = ReadFileText(errPath);
  return result;
}

// A real shared library that is not SDL2, or "" when none is found.
std::string SomeOtherLibrary() {
  void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return "";
  Dl_info info{};
  void* symbol = dlsym(handle, "XOpenDisplay");
  std::string path = symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
  dlclose(handle);
  return path;
}

class Headless : public ::testing::TestWithParam<HeadlessCase> {
 protected:
  static void TearDownTestSuite() { LiveScreen.reset(); }
  static std::optional<VirtualScreen> LiveScreen;
};

std::optional<VirtualScreen> Headless::LiveScreen;

TEST_P(Headless, ConvertsWithoutPreviewAndEnds) {
  REQUIRE_TOOLS("identify");
  const HeadlessCase& c = GetParam();
  TempDir dir;
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 16 * 16; ++i) {
    pixels.push_back(static_cast<uint8_t>(i * 16));
    pixels.push_back(static_cast<uint8_t>(i));
    pixels.push_back(static_cast<uint8_t>(255 - i));
  }
  WriteFileBytes(dir / "small.tga", MakeTga(2, 16, 16, 24, 0x20, pixels));
  ASSERT_EQ(RunHuevat({"-q", "-d", "-ismall", "-oref.gif"}, dir.Path()).ExitCode, 0);

  // Only what the case names reaches the program of the window-system and
  // loader variables.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "SDL_VIDEODRIVER" && name != "LD_LIBRARY_PATH" &&
        name != "ASAN_OPTIONS" && name.rfind("LD_DEBUG", 0) != 0)
      environment.push_back(text);
  }
  if (c.Display == Screen::Dead) environment.push_back("DISPLAY=:65000");  // no server listens there
  if (c.Display == Screen::Live) {
    if (!LiveScreen) LiveScreen.emplace("640x480x24");
    ASSERT_FALSE(LiveScreen->Name.empty()) << "Xvfb did not start";
    environment.push_back("DISPLAY=" + LiveScreen->Name);
  }
  if (c.VideoDriver != nullptr) environment.push_back(std::string("SDL_VIDEODRIVER=") + c.VideoDriver);
  if (c.Library != SdlLibrary::Real) {
    fs::create_directory(dir / "lib");
    fs::path fake = dir / "lib" / "libSDL2-2.0.so.0";
    if (c.Library == SdlLibrary::NotALibrary) {
      WriteFileBytes(fake, {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
    } else {
      std::string other = SomeOtherLibrary();
      if (other.empty()) GTEST_SKIP() << "no library to stand in for SDL2";
      fs::copy_file(other, fake);
    }
    environment.push_back("LD_LIBRARY_PATH=" + (dir / "lib").string());
  }
  // The loader's own record of what it opened, kept out of standard error.
  environment.push_back("LD_DEBUG=files");
  environment.push_back("LD_DEBUG_OUTPUT=" + (dir / "loader").string());
  // SDL2 and the libraries it opens leak at start-up in ways no suppression
  // can name.
  if (c.SdlOpened) environment.push_back("ASAN_OPTIONS=detect_leaks=0");

  std::vector<std::string> args = c.Args;
  args.push_back("-ismall");
  args.push_back("-oout.gif");
  ChildResult run = RunWithEnvironment(args, environment, dir.Path());
  ASSERT_TRUE(run.Ended) << "still running after a minute; printed so far:\n" << run.Out;
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Out.find("VGA not detected!\n") != std::string::npos, c.VgaMessage) << run.Out;
  if (std::find(c.Args.begin(), c.Args.end(), "-q") != c.Args.end()) {
    EXPECT_EQ(run.Out, "");
  } else {
    EXPECT_NE(run.Out.find("Elapsed time: "), std::string::npos) << run.Out;
  }

  auto identify = RunCommand("identify -format '%m %w %h' " + (dir / "out.gif").string());
  EXPECT_EQ(identify.Out, "GIF 16 16") << identify.Err;
  EXPECT_EQ(ReadFileBytes(dir / "out.gif"), ReadFileBytes(dir / "ref.gif"));

  std::string loaded;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    if (entry.path().filename().string().rfind("loader", 0) == 0) loaded += ReadFileText(entry.path());
  }
  ASSERT_NE(loaded.find("file="), std::string::npos) << "the loader wrote no record";
  EXPECT_EQ(loaded.find("file=libSDL2-2.0.so.0") != std::string::npos, BuiltWithSdl && c.SdlOpened);
}

INSTANTIATE_TEST_SUITE_P(Cases, Headless, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
