// The preview screen as an SDL2 window: a 320 x 200 indexed screen and 256
// colour registers kept here, shown through the registers at a whole-number
// scale.
#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "platform/breaks.h"
#include "platform/console.h"

namespace {

// The SDL2 calls the window makes. The library is opened only when a preview
// asks for the screen: linked in, it and the fifty-odd libraries it needs
// would be loaded by every run, previewing or not.
#define HUEVAT_SDL_CALLS(X)                                                                                      \
  X(SetHint) X(SetHintWithPriority) X(InitSubSystem) X(QuitSubSystem) X(WasInit) X(Quit) X(GetCurrentVideoDriver) \
  X(GetDisplayUsableBounds) X(GetDisplayBounds) X(CreateWindow) X(DestroyWindow) X(RaiseWindow) X(GetWindowID)   \
  X(CreateRenderer) X(DestroyRenderer) X(CreateTexture) X(DestroyTexture) X(SetTextureBlendMode) X(LockTexture)  \
  X(UnlockTexture) X(RenderClear) X(RenderCopy) X(RenderPresent) X(PumpEvents) X(WaitEventTimeout) X(PollEvent)  \
  X(GetTicks)

struct SdlLibrary {
#define HUEVAT_SDL_POINTER(name) decltype(&::SDL_##name) name = nullptr;
  HUEVAT_SDL_CALLS(HUEVAT_SDL_POINTER)
#undef HUEVAT_SDL_POINTER
};

// The library's calls, or null when it cannot be opened or lacks one of them.
// It stays loaded once opened: SDL may leave threads and handlers behind
// that would run in unloaded code.
const SdlLibrary* LoadSdl() {
  static const SdlLibrary* const loaded = []() -> const SdlLibrary* {
    void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static SdlLibrary library;
    bool complete = true;
#define HUEVAT_SDL_LOOKUP(name)                                                              \
  library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, "SDL_" #name)); \
  complete = complete && library.name != nullptr;
    HUEVAT_SDL_CALLS(HUEVAT_SDL_LOOKUP)
#undef HUEVAT_SDL_LOOKUP
    if (!complete) {
      dlclose(handle);
      return nullptr;
    }
    return &library;
  }();
  return loaded;
}

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Only a window someone can see counts. SDL's offscreen and dummy drivers
// start anywhere and show nothing, a console driver takes a screen that is not
// the user's, and the wait for a key in any of them would never end.
bool IsWindowSystemDriver(const char* driver) {
  return driver != nullptr && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
}

constexpr int ScreenWidth = 320;
constexpr int ScreenHeight = 200;
constexpr int ScreenBytes = ScreenWidth * ScreenHeight;
// Showing every line would cost a full scaled frame per line; about one frame
// per refresh is as much as anyone can see while the picture is written.
constexpr Uint32 PresentIntervalMs = 16;

// A 6-bit register level on the 8-bit scale: the top bits repeated below, so
// that 63 is full intensity, as on the DAC.
Uint8 WidenLevel(uint8_t level) {
  level &= 0x3F;  // the DAC keeps 6 bits of what is written to it
  return static_cast<Uint8>((level << 2) | (level >> 4));
}

// Modifier keys alone deliver no key to a waiting program.
bool IsModifierKey(SDL_Keycode key) {
  switch (key) {
    case SDLK_LSHIFT: case SDLK_RSHIFT: case SDLK_LCTRL: case SDLK_RCTRL:
    case SDLK_LALT: case SDLK_RALT: case SDLK_LGUI: case SDLK_RGUI:
    case SDLK_CAPSLOCK: case SDLK_NUMLOCKCLEAR: case SDLK_SCROLLLOCK: case SDLK_MODE:
      return true;
    default:
      return false;
  }
}

int WholeScale(const SDL_Rect& bounds) {
  return std::max(1, std::min(bounds.w / ScreenWidth, bounds.h / ScreenHeight));
}

class SdlDisplay : public PreviewDevice {
 public:
  ~SdlDisplay() override {
    if (Sdl == nullptr) return;
    CloseWindow();
    if (VideoState == VideoReady) Sdl->QuitSubSystem(SDL_INIT_VIDEO);
    // Only a full quit lets go of what SDL keeps beside its subsystems (its
    // message-bus connection among them).
    if (Sdl->WasInit(0) == 0) Sdl->Quit();
  }

  // SDL is loaded and the window system first contacted here, so a run
  // without a preview does neither.
  bool IsVga() override {
    if (VideoState == VideoUntried) VideoState = StartVideo() ? VideoReady : VideoMissing;
    return VideoState == VideoReady;
  }

  bool EnterPreviewMode() override {
    if (!IsVga()) return false;
    if (Window == nullptr && !OpenWindow()) {
      CloseWindow();
      return false;
    }
    Screen.fill(0);
    // A mode set loads the default registers, whose entry 0 is black.
    Registers.fill(0);
    Present();
    return true;
  }

  void LoadDac(const Palette& palette) override {
    for (int entry = 0; entry < 256; ++entry) {
      Registers[entry] = 0xFF000000u | (Uint32{WidenLevel(palette[3 * entry])} << 16) |
                         (Uint32{WidenLevel(palette[3 * entry + 1])} << 8) | WidenLevel(palette[3 * entry + 2]);
    }
    PresentSoon();
  }

  void ShowPreviewLine(const uint8_t* line, uint16_t count, uint16_t y) override {
    // Video memory is one linear run; whatever lies beyond the screen is not seen.
    size_t offset = size_t{y} * ScreenWidth;
    if (offset >= ScreenBytes) return;
    size_t bytes = std::min<size_t>(count, ScreenBytes - offset);
    std::memcpy(Screen.data() + offset, line, bytes);
    PresentSoon();
  }

  void LeavePreviewMode() override { CloseWindow(); }

  void WaitForKey(Keyboard& keyboard) override {
    if (Window != nullptr) Present();
    for (;;) {
      CheckBreak();
      if (keyboard.KeyWaiting()) {
        // An extended key arrives as 0 and a second code; both belong to it.
        if (keyboard.ReadKey() == 0) keyboard.ReadKey();
        return;
      }
      if (Window == nullptr) return;
      SDL_Event event;
      // The keyboard argument cannot wake an SDL wait, so it is looked at
      // between short waits.
      if (!Sdl->WaitEventTimeout(&event, 50)) continue;
      do {
        if (EndsWait(event)) return;
      } while (Sdl->PollEvent(&event));
    }
  }

  bool InPreviewMode() const override { return Window != nullptr; }

 private:
  enum VideoStates { VideoUntried, VideoReady, VideoMissing };

  bool StartVideo() {
    bool x11 = EnvironmentSet("DISPLAY");
    bool wayland = EnvironmentSet("WAYLAND_DISPLAY");
    // With neither set no window system can be reached, so SDL is not even
    // loaded.
    if (!x11 && !wayland) return false;
    Sdl = LoadSdl();
    if (Sdl == nullptr) return false;
    // The program's own break handlers must keep Ctrl-C.
    Sdl->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only the window system the environment names is tried, unless the
    // user chose a driver: trying the other as well cannot succeed and, for
    // wayland, complains on standard error.
    if (x11 != wayland) Sdl->SetHint(SDL_HINT_VIDEODRIVER, x11 ? "x11" : "wayland");
    if (Sdl->InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    if (IsWindowSystemDriver(Sdl->GetCurrentVideoDriver())) return true;
    Sdl->QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }

  bool OpenWindow() {
    SDL_Rect bounds;
    if (Sdl->GetDisplayUsableBounds(0, &bounds) != 0 && Sdl->GetDisplayBounds(0, &bounds) != 0) {
      bounds = SDL_Rect{0, 0, ScreenWidth, ScreenHeight};
    }
    int scale = WholeScale(bounds);
    Window = Sdl->CreateWindow("Huevat", SDL_WINDOWPOS_CENTERED_DISPLAY(0), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                               ScreenWidth * scale, ScreenHeight * scale, SDL_WINDOW_SHOWN);
    if (Window == nullptr) return false;
    // A software renderer needs no graphics driver and gives the same pixels
    // everywhere; a 320 x 200 screen asks little of it.
    Renderer = Sdl->CreateRenderer(Window, -1, SDL_RENDERER_SOFTWARE);
    if (Renderer == nullptr) Renderer = Sdl->CreateRenderer(Window, -1, 0);
    if (Renderer == nullptr) return false;
    // Blending or smoothing would show colours that are in no register.
    Sdl->SetHintWithPriority(SDL_HINT_RENDER_SCALE_QUALITY, "nearest", SDL_HINT_OVERRIDE);
    // The indexed screen is expanded through the registers here rather than
    // blitted as an 8-bit surface: a scaled blit of an indexed surface onto a
    // window of another format can leave the window black without an error.
    Texture = Sdl->CreateTexture(Renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, ScreenWidth,
                                 ScreenHeight);
    if (Texture == nullptr) return false;
    Sdl->SetTextureBlendMode(Texture, SDL_BLENDMODE_NONE);
    Scale = scale;
    Sdl->RaiseWindow(Window);
    return true;
  }

  void CloseWindow() {
    if (Texture != nullptr) Sdl->DestroyTexture(Texture);
    if (Renderer != nullptr) Sdl->DestroyRenderer(Renderer);
    if (Window != nullptr) Sdl->DestroyWindow(Window);
    Texture = nullptr;
    Renderer = nullptr;
    Window = nullptr;
  }

  void PresentSoon() {
    if (Window != nullptr && Sdl->GetTicks() - LastPresent >= PresentIntervalMs) Present();
  }

  void Present() {
    void* pixels = nullptr;
    int pitch = 0;
    if (Sdl->LockTexture(Texture, nullptr, &pixels, &pitch) == 0) {
      for (int y = 0; y < ScreenHeight; ++y) {
        Uint32* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(pixels) + size_t(y) * size_t(pitch));
        const uint8_t* indexes = Screen.data() + y * ScreenWidth;
        for (int x = 0; x < ScreenWidth; ++x) row[x] = Registers[indexes[x]];
      }
      Sdl->UnlockTexture(Texture);
    }
    SDL_Rect target{0, 0, ScreenWidth * Scale, ScreenHeight * Scale};
    Sdl->RenderClear(Renderer);
    Sdl->RenderCopy(Renderer, Texture, nullptr, &target);
    Sdl->RenderPresent(Renderer);
    // Keeps the window answering its window manager during a long pass; the
    // keys it queues are kept for the wait, as a key buffer would keep them.
    Sdl->PumpEvents();
    LastPresent = Sdl->GetTicks();
  }

  bool EndsWait(const SDL_Event& event) {
    switch (event.type) {
      case SDL_KEYDOWN:
        // The window is the only one the program has, so any key is for it.
        return !IsModifierKey(event.key.keysym.sym);
      case SDL_QUIT:
        return true;
      case SDL_WINDOWEVENT:
        if (event.window.windowID != Sdl->GetWindowID(Window)) return false;
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) return true;
        // Nothing keeps the window's contents while it is covered.
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED) Present();
        return false;
      default:
        return false;
    }
  }

  const SdlLibrary* Sdl = nullptr;  // loaded by the first IsVga that needs it
  VideoStates VideoState = VideoUntried;
  SDL_Window* Window = nullptr;
  SDL_Renderer* Renderer = nullptr;
  SDL_Texture* Texture = nullptr;
  int Scale = 1;
  Uint32 LastPresent = 0;
  // Filled when a preview opens; not zeroed before, since most runs never open one.
  std::array<uint8_t, ScreenBytes> Screen;
  std::array<Uint32, 256> Registers{};
};

}  // namespace

// Whether a window system is reachable is asked only when a preview is
// wanted; until then, and when there is none or SDL2 cannot be loaded, the
// device answers as the null display does.
std::unique_ptr<PreviewDevice> MakeHostDisplay() { return std::make_unique<SdlDisplay>(); }
