// The preview screen as an SDL2 window: a 320 x 200 indexed screen and 256
// colour registers kept here, shown through the registers at a whole-number
// scale.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "display/display.h"
#include "platform/breaks.h"
#include "platform/console.h"

namespace {

constexpr int ScreenWidth = 320;
constexpr int ScreenHeight = 200;
constexpr int ScreenBytes = ScreenWidth * ScreenHeight;
// Showing every line would cost a full scaled frame per line; about one frame
// per refresh is as much as anyone can see while the picture is written.
constexpr Uint64 PresentIntervalMs = 16;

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
    CloseWindow();
    if (VideoState == VideoReady) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Only a full quit lets go of what SDL keeps beside its subsystems (its
    // message-bus connection among them).
    if (SDL_WasInit(0) == 0) SDL_Quit();
  }

  // The window system is first contacted here, so a run without a preview
  // never connects to it.
  bool IsVga() override {
    if (VideoState == VideoUntried) {
      // The program's own break handlers must keep Ctrl-C.
      SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
      VideoState = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0 ? VideoReady : VideoMissing;
    }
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
      if (!SDL_WaitEventTimeout(&event, 50)) continue;
      do {
        if (EndsWait(event)) return;
      } while (SDL_PollEvent(&event));
    }
  }

  bool InPreviewMode() const override { return Window != nullptr; }

 private:
  enum VideoStates { VideoUntried, VideoReady, VideoMissing };

  bool OpenWindow() {
    SDL_Rect bounds;
    if (SDL_GetDisplayUsableBounds(0, &bounds) != 0 && SDL_GetDisplayBounds(0, &bounds) != 0) {
      bounds = SDL_Rect{0, 0, ScreenWidth, ScreenHeight};
    }
    int scale = WholeScale(bounds);
    Window = SDL_CreateWindow("Huevat", SDL_WINDOWPOS_CENTERED_DISPLAY(0), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                              ScreenWidth * scale, ScreenHeight * scale, SDL_WINDOW_SHOWN);
    if (Window == nullptr) return false;
    // A software renderer needs no graphics driver and gives the same pixels
    // everywhere; a 320 x 200 screen asks little of it.
    Renderer = SDL_CreateRenderer(Window, -1, SDL_RENDERER_SOFTWARE);
    if (Renderer == nullptr) Renderer = SDL_CreateRenderer(Window, -1, 0);
    if (Renderer == nullptr) return false;
    // Blending or smoothing would show colours that are in no register.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_SCALE_QUALITY, "nearest", SDL_HINT_OVERRIDE);
    // The indexed screen is expanded through the registers here rather than
    // blitted as an 8-bit surface: a scaled blit of an indexed surface onto a
    // window of another format can leave the window black without an error.
    Texture = SDL_CreateTexture(Renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, ScreenWidth,
                                ScreenHeight);
    if (Texture == nullptr) return false;
    SDL_SetTextureBlendMode(Texture, SDL_BLENDMODE_NONE);
    Scale = scale;
    SDL_RaiseWindow(Window);
    return true;
  }

  void CloseWindow() {
    if (Texture != nullptr) SDL_DestroyTexture(Texture);
    if (Renderer != nullptr) SDL_DestroyRenderer(Renderer);
    if (Window != nullptr) SDL_DestroyWindow(Window);
    Texture = nullptr;
    Renderer = nullptr;
    Window = nullptr;
  }

  void PresentSoon() {
    if (Window != nullptr && SDL_GetTicks64() - LastPresent >= PresentIntervalMs) Present();
  }

  void Present() {
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(Texture, nullptr, &pixels, &pitch) == 0) {
      for (int y = 0; y < ScreenHeight; ++y) {
        Uint32* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(pixels) + size_t(y) * size_t(pitch));
        const uint8_t* indexes = Screen.data() + y * ScreenWidth;
        for (int x = 0; x < ScreenWidth; ++x) row[x] = Registers[indexes[x]];
      }
      SDL_UnlockTexture(Texture);
    }
    SDL_Rect target{0, 0, ScreenWidth * Scale, ScreenHeight * Scale};
    SDL_RenderClear(Renderer);
    SDL_RenderCopy(Renderer, Texture, nullptr, &target);
    SDL_RenderPresent(Renderer);
    // Keeps the window answering its window manager during a long pass; the
    // keys it queues are kept for the wait, as a key buffer would keep them.
    SDL_PumpEvents();
    LastPresent = SDL_GetTicks64();
  }

  bool EndsWait(const SDL_Event& event) {
    switch (event.type) {
      case SDL_KEYDOWN:
        // The window is the only one the program has, so any key is for it.
        return !IsModifierKey(event.key.keysym.sym);
      case SDL_QUIT:
        return true;
      case SDL_WINDOWEVENT:
        if (event.window.windowID != SDL_GetWindowID(Window)) return false;
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) return true;
        // Nothing keeps the window's contents while it is covered.
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED) Present();
        return false;
      default:
        return false;
    }
  }

  VideoStates VideoState = VideoUntried;
  SDL_Window* Window = nullptr;
  SDL_Renderer* Renderer = nullptr;
  SDL_Texture* Texture = nullptr;
  int Scale = 1;
  Uint64 LastPresent = 0;
  std::array<uint8_t, ScreenBytes> Screen{};
  std::array<Uint32, 256> Registers{};
};

}  // namespace

// Whether a window system is reachable is asked only when a preview is
// wanted; until then, and when there is none, the device answers as the null
// display does.
std::unique_ptr<PreviewDevice> MakeHostDisplay() { return std::make_unique<SdlDisplay>(); }
