// The preview window under a virtual X server of its own: what is on the
// screen is read back with a screenshot and compared pixel by pixel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_support.h"
#include "../support/virtual_screen.h"
#include "display/display.h"
#include "platform/breaks.h"
#include "platform/program_exit.h"

#ifdef HUEVAT_HAVE_SDL2
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib last: its macros (None, Status, ...) would clash with names above.
#include <X11/Xlib.h>
#endif

namespace {

using testing_support::RunCommand;
using testing_support::ScriptedKeyboard;
using testing_support::TempDir;
using testing_support::VirtualScreen;

#ifdef HUEVAT_HAVE_SDL2

// The components are int, not uint8_t, so that the stream operator below prints numbers instead of
// characters. The defaulted equality also supplies the != used in the pixel loops.
struct Rgb {
  int R, G, B;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.R << "," << c.G << "," << c.B << ")";
}

// A default Shot has zero size and no bytes, which is what a failed screenshot returns. At does no
// bounds check, so callers assert the size before they index.
struct Shot {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Bytes;  // red, green, blue per pixel, row by row
  Rgb At(int x, int y) const {
    // Three bytes per pixel: in a shot 960 wide, pixel (2,1) starts at (960 + 2) * 3 = 2886.
    size_t i = (size_t(y) * size_t(Width) + size_t(x)) * 3;
    return {Bytes[i], Bytes[i + 1], Bytes[i + 2]};
  }
};

// The palette of the tests' pictures, in 6-bit levels.
Palette TestPalette() {
  Palette palette;
  // Entries from 5 up stay white, so a pixel drawn through a wrong, higher entry differs from the
  // expected colours.
  palette.fill(63);
  const uint8_t levels[][3] = {
      {10, 20, 30},  // entry 0: not black, so that an untouched window cannot pass for it
      {63, 0, 0},
      {0, 63, 0},
      {0, 0, 63},
      {33, 17, 69},  // the DAC keeps the low 6 bits of 69: 5
  };
  for (size_t entry = 0; entry < std::size(levels); ++entry) {
    // Levels go in unmasked, so the 69 reaches the display as it is. Its low 6 bits are 5, and (5
    // << 2) | (5 >> 4) gives the 20 that ends the last entry of ShownColours.
    for (int c = 0; c < 3; ++c) palette[3 * entry + c] = levels[entry][c];
  }
  return palette;
}

// The 8-bit colour the test palette's entries must appear in: 6-bit L as
// (L << 2) | (L >> 4), worked out by hand.
const Rgb ShownColours[] = {{40, 81, 121}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {134, 69, 20}};

// Smaller than the 320 x 200 preview in both directions, which leaves an area right of and below
// the picture where entry 0 must show.
constexpr int PictureWidth = 100;
constexpr int PictureHeight = 50;

// Blocks of 10 x 10 in entries 1 to 4, laid so that a mirrored, flipped or
// shifted picture would not match.
uint8_t PictureIndex(int x, int y) { return static_cast<uint8_t>(1 + (x / 10 + 2 * (y / 10)) % 4); }

// Sends palette indices, not colours, so it works before or after LoadDac. The one line buffer is
// overwritten for each row, so the test relies on the display being done with it when
// ShowPreviewLine returns.
void ShowTestPicture(PreviewDevice& display) {
  std::vector<uint8_t> line(PictureWidth);
  for (int y = 0; y < PictureHeight; ++y) {
    for (int x = 0; x < PictureWidth; ++x) line[x] = PictureIndex(x, y);
    display.ShowPreviewLine(line.data(), PictureWidth, static_cast<uint16_t>(y));
  }
}

// Gives each test its own X server. A display made in a test body is destroyed before the
// fixture's members, so the server outlives its client.
class SdlDisplayTest : public ::testing::Test {
 protected:
  // The geometry is width x height x depth. The variables must be set before MakeHostDisplay runs,
  // because SDL picks its driver and server from the environment. They belong to the whole process
  // and stay set after the test.
  void StartScreen(const std::string& geometry) {
    REQUIRE_TOOLS("Xvfb");
    Screen.emplace(geometry);
    ASSERT_FALSE(Screen->Name.empty()) << "Xvfb did not start";
    setenv("DISPLAY", Screen->Name.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
  // 1024 / 320 and 768 / 200 both round down to 3, hence the scale of 3 and the 960 x 600 window
  // in the tests that use this default.
  void SetUp() override { StartScreen("1024x768x24"); }

  std::string X(const std::string& command) const { return "DISPLAY=" + Screen->Name + " " + command; }

  // The visible preview window's id, or "" when there is none.
  std::string VisibleWindow() const {
    auto found = RunCommand(X("xdotool search --onlyvisible --name '^Huevat$'"));
    // Only the first id is kept. With no match the output is empty, find returns npos, and substr
    // yields "".
    std::string id = found.Out.substr(0, found.Out.find('\n'));
    return id;
  }

  // Polls because the window may appear some time after the request. After 30 seconds it returns
  // "", so callers have to check the result before using it as a window id.
  std::string WaitForWindow() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string id = VisibleWindow();
      if (!id.empty() || std::chrono::steady_clock::now() > deadline) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Shot TakeShot(const std::string& window) const {
    std::string png = (Files / "shot.png").string();
    std::string raw = (Files / "shot.rgb").string();
    // The steps are chained with &&, so a failure in any of them gives a non-zero exit code. The
    // first two write to files, which leaves only identify's "960 600 " style output for sscanf.
    auto taken = RunCommand(X("import -window " + window + " " + png) + " && convert " + png + " -depth 8 rgb:" +
                            raw + " && identify -format '%w %h' " + png);
    Shot shot;
    if (taken.ExitCode != 0) {
      ADD_FAILURE() << "screenshot failed: " << taken.Err;
      return shot;
    }
    sscanf(taken.Out.c_str(), "%d %d", &shot.Width, &shot.Height);
    shot.Bytes = testing_support::ReadFileBytes(raw);
    EXPECT_EQ(shot.Bytes.size(), size_t(shot.Width) * size_t(shot.Height) * 3);
    return shot;
  }

  // Every window pixel against the picture seen at the given scale, top left,
  // with the rest of the screen in entry 0.
  void ExpectPicture(const Shot& shot, int scale) const {
    // These stop the function on a wrong size, including the 0 x 0 of a failed screenshot, before
    // At can index past the bytes.
    ASSERT_EQ(shot.Width, 320 * scale);
    ASSERT_EQ(shot.Height, 200 * scale);
    int wrong = 0;
    for (int y = 0; y < shot.Height; ++y) {
      for (int x = 0; x < shot.Width; ++x) {
        // Whole division maps each scale x scale block to one picture pixel. At scale 3, window
        // columns 297 to 299 are picture column 99, and column 300 is already outside the picture.
        int px = x / scale;
        int py = y / scale;
        Rgb expected = px < PictureWidth && py < PictureHeight ? ShownColours[PictureIndex(px, py)] : ShownColours[0];
        Rgb seen = shot.At(x, y);
        // wrong counts every mismatch, but only the first five are reported, so a completely wrong
        // window does not flood the log.
        if (seen != expected && wrong++ < 5) {
          ADD_FAILURE() << "window pixel (" << x << "," << y << ") is " << seen << ", expected " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  // Optional because the geometry is known only once SetUp runs.
  std::optional<VirtualScreen> Screen;
  TempDir Files;
};

// Closing the window the way a window manager asks a client to.
void RequestClose(const std::string& display, const std::string& window) {
  // The Xlib functions are looked up at run time, so these calls need no link against libX11; the
  // header supplies just the types.
  void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(xlib, nullptr);
  auto openDisplay = reinterpret_cast<Display* (*)(const char*)>(dlsym(xlib, "XOpenDisplay"));
  auto internAtom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(xlib, "XInternAtom"));
  auto sendEvent = reinterpret_cast<int (*)(Display*, Window, Bool, long, XEvent*)>(dlsym(xlib, "XSendEvent"));
  auto sync = reinterpret_cast<int (*)(Display*, Bool)>(dlsym(xlib, "XSync"));
  auto closeDisplay = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XCloseDisplay"));
  Display* x = openDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = internAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(internAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // here the preview.
  sendEvent(x, event.xclient.window, False, NoEventMask, &event);
  // Waits until the server has processed the request before the connection is closed.
  sync(x, False);
  closeDisplay(x);
  dlclose(xlib);
}

// Scale is the smaller of width / 320 and height / 200, rounded down: 1280x420 allows 4 across but
// 2 down, so 2.
struct ScreenCase {
  const char* Geometry;
  int Scale;
};

class SdlDisplayScaleTest : public SdlDisplayTest, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  void SetUp() override { StartScreen(GetParam().Geometry); }
};

TEST_P(SdlDisplayScaleTest, ShowsPictureTopLeftAtLargestWholeScale) {
  REQUIRE_TOOLS("xdotool", "import", "convert", "identify");
  auto display = MakeHostDisplay();
  ASSERT_TRUE(display->IsVga());
  ASSERT_TRUE(display->EnterPreviewMode());
  EXPECT_TRUE(display->InPreviewMode());
  display->LoadDac(TestPalette());
  ShowTestPicture(*display);
  ScriptedKeyboard keyboard;
  keyboard.Keys = {'x'};
  display->WaitForKey(keyboard);  // shows the final state, then takes the waiting key
  EXPECT_TRUE(keyboard.Keys.empty());

  std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty());
  ExpectPicture(TakeShot(window), GetParam().Scale);

  display->LeavePreviewMode();
  EXPECT_FALSE(display->InPreviewMode());
  // Asked once without polling: the window must be gone by the time LeavePreviewMode returns.
  EXPECT_EQ(VisibleWindow(), "");
}

// The width and the height each limit the scale; a screen that is just big
// enough gets scale 1.
INSTANTIATE_TEST_SUITE_P(Screens, SdlDisplayScaleTest,
                         ::testing::Values(ScreenCase{"1024x768x24", 3}, ScreenCase{"1280x420x24", 2},
                                           ScreenCase{"700x1000x24", 2}, ScreenCase{"320x200x24", 1}),
                         [](const auto& info) { return "Scale" + std::to_string(info.param.Scale) + "_" +
                                                       std::to_string(info.index); });

// The picture is drawn before its palette is loaded, so the colours come out right only if the
// display applies new registers to lines it already holds.
TEST_F(SdlDisplayTest, ColourRegistersApplyToWhatIsAlreadyShown) {
  REQUIRE_TOOLS("xdotool", "import", "convert", "identify");
  auto display = MakeHostDisplay();
  ASSERT_TRUE(display->EnterPreviewMode());
  ShowTestPicture(*display);
  display->LoadDac(TestPalette());
  ScriptedKeyboard keyboard;
  keyboard.Keys = {' '};
  display->WaitForKey(keyboard);
  ExpectPicture(TakeShot(WaitForWindow()), 3);
}

TEST_F(SdlDisplayTest, NextPreviewOfBatchStartsCleared) {
  REQUIRE_TOOLS("xdotool", "import", "convert", "identify");
  auto display = MakeHostDisplay();
  ScriptedKeyboard keyboard;
  ASSERT_TRUE(display->EnterPreviewMode());
  display->LoadDac(TestPalette());
  ShowTestPicture(*display);
  keyboard.Keys = {' '};
  display->WaitForKey(keyboard);
  display->LeavePreviewMode();

  ASSERT_TRUE(display->EnterPreviewMode());
  // All entries but 0 are black, so leftover pixels of the first picture would stand out. Levels
  // 63, 32 and 1 become 255, (32 << 2) | (32 >> 4) = 130, and 4.
  Palette second{};
  second[0] = 63;
  second[1] = 32;
  second[2] = 1;
  display->LoadDac(second);
  keyboard.Keys = {' '};
  display->WaitForKey(keyboard);
  Shot shot = TakeShot(WaitForWindow());
  ASSERT_EQ(shot.Width, 960);
  ASSERT_EQ(shot.Height, 600);
  int wrong = 0;
  for (int y = 0; y < shot.Height; ++y) {
    for (int x = 0; x < shot.Width; ++x) wrong += shot.At(x, y) != Rgb{255, 130, 4};
  }
  EXPECT_EQ(wrong, 0) << "top left is " << shot.At(0, 0);
}

TEST_F(SdlDisplayTest, KeyPressedInWindowEndsWait) {
  REQUIRE_TOOLS("xdotool");
  auto display = MakeHostDisplay();
  ASSERT_TRUE(display->EnterPreviewMode());
  std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty());
  // WaitForKey blocks this thread, so the key must come from another. The --sync makes xdotool
  // wait for the focus change before it types.
  std::thread typist([&] {
    auto typed = RunCommand(X("xdotool windowfocus --sync " + window + " key space"));
    EXPECT_EQ(typed.ExitCode, 0) << typed.Err;
  });
  ScriptedKeyboard keyboard;
  display->WaitForKey(keyboard);
  typist.join();
  // The scripted keyboard is empty and must not have been read: the window's key alone ended the
  // wait.
  EXPECT_EQ(keyboard.Reads, 0);
  display->LeavePreviewMode();
}

TEST_F(SdlDisplayTest, ClosingWindowEndsWait) {
  REQUIRE_TOOLS("xdotool");
  auto display = MakeHostDisplay();
  ASSERT_TRUE(display->EnterPreviewMode());
  std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty());
  std::thread closer([&] { RequestClose(Screen->Name, window); });
  ScriptedKeyboard keyboard;
  display->WaitForKey(keyboard);
  closer.join();
  display->LeavePreviewMode();
  EXPECT_FALSE(display->InPreviewMode());
  EXPECT_EQ(VisibleWindow(), "");
}

TEST_F(SdlDisplayTest, ExtendedKeyFromKeyboardIsReadWhole) {
  auto display = MakeHostDisplay();
  ASSERT_TRUE(display->EnterPreviewMode());
  ScriptedKeyboard keyboard;
  // A 0 announces an extended key whose code follows, so one wait must consume both 0 and 59 and
  // leave 'a' for the next reader.
  keyboard.Keys = {0, 59, 'a'};
  display->WaitForKey(keyboard);
  EXPECT_EQ(keyboard.Keys, std::vector<int>{'a'});
}

TEST_F(SdlDisplayTest, BreakEndsWait) {
  auto display = MakeHostDisplay();
  ASSERT_TRUE(display->EnterPreviewMode());
  ScriptedKeyboard keyboard;
  // Requested before the wait begins, so no second thread is needed; with no keys queued, the
  // break is what ends the wait.
  RequestBreak();
  try {
    display->WaitForKey(keyboard);
    ADD_FAILURE() << "the wait went on after a break";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.Code, ExitUserBreak);
  }
  // The break request is not tied to this display, so it is withdrawn here to keep it from later
  // tests.
  ClearBreak();
  EXPECT_TRUE(display->InPreviewMode());  // left by the exit handler
}

// No key is queued and no preview was entered, so a display that really waited would hang here.
TEST_F(SdlDisplayTest, WaitOutsidePreviewReturnsAtOnce) {
  auto display = MakeHostDisplay();
  ScriptedKeyboard keyboard;
  display->WaitForKey(keyboard);
  EXPECT_FALSE(display->InPreviewMode());
}

TEST(SdlDisplayWithoutServer, AnswersAsNullDisplay) {
  // A display number no server listens on.
  setenv("DISPLAY", ":65000", 1);
  // Forcing x11 keeps SDL from falling back to another video driver when the connection fails.
  setenv("SDL_VIDEODRIVER", "x11", 1);
  auto display = MakeHostDisplay();
  EXPECT_FALSE(display->IsVga());
  EXPECT_FALSE(display->EnterPreviewMode());
  EXPECT_FALSE(display->InPreviewMode());
}

#else

// Keeps a visible, skipped entry in the test list for builds where the tests above are compiled
// out.
TEST(SdlDisplay, NeedsSdl2) { GTEST_SKIP() << "built without SDL2"; }

#endif

}  // namespace
