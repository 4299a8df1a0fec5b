/*
 * A preview device that shows nothing, used on request and, in builds without SDL2, as the host
 * display too.
 */
#include "display/display.h"

namespace {
class NullDisplay : public PreviewDevice {
 public:
  bool IsVga() override { return false; }
  bool EnterPreviewMode() override { return false; }
  void LoadDac(const Palette&) override {}
  void ShowPreviewLine(const uint8_t*, uint16_t, uint16_t) override {}
  void LeavePreviewMode() override {}
  // Returns at once and leaves the keyboard unread, so a run without a display never blocks here.
  void WaitForKey(Keyboard&) override {}
  bool InPreviewMode() const override { return false; }
};
}  // namespace

std::unique_ptr<PreviewDevice> MakeNullDisplay() { return std::make_unique<NullDisplay>(); }

#ifndef HUEVAT_HAVE_SDL2
std::unique_ptr<PreviewDevice> MakeHostDisplay() { return MakeNullDisplay(); }
#endif
