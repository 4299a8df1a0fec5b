#pragma once
// The preview reaches the screen only through these operations.
#include <cstdint>
#include <memory>

#include "formats/palette.h"

class Keyboard;

class PreviewDevice {
 public:
  virtual ~PreviewDevice() = default;
  virtual bool IsVga() = 0;
  // Shows a 320 x 200 indexed screen cleared to entry 0; false without a display.
  virtual bool EnterPreviewMode() = 0;
  virtual void LoadDac(const Palette& palette) = 0;  // 6-bit levels
  virtual void ShowPreviewLine(const uint8_t* line, uint16_t count, uint16_t y) = 0;
  virtual void LeavePreviewMode() = 0;
  // The wait after a preview: one key from the device (or its closing), or
  // from the keyboard; returns at once when neither can give one.
  virtual void WaitForKey(Keyboard& keyboard) = 0;
  // True while the preview mode is on (the exit handler leaves it).
  virtual bool InPreviewMode() const = 0;
};

// A device for which IsVga is always false.
std::unique_ptr<PreviewDevice> MakeNullDisplay();
// The SDL2 window when the build has it, the library loads and an X11 or
// Wayland server is reachable; otherwise it behaves as the null display.
std::unique_ptr<PreviewDevice> MakeHostDisplay();
