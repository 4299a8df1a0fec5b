#include <gtest/gtest.h>

#include "display/display.h"
#include "../support/test_support.h"

TEST(NullDisplay, HasNoScreenSoNoPreviewStarts) {
  auto display = MakeNullDisplay();
  EXPECT_FALSE(display->IsVga());
  EXPECT_FALSE(display->EnterPreviewMode());
  EXPECT_FALSE(display->InPreviewMode());
}

TEST(NullDisplay, WaitLeavesKeysAlone) {
  // No preview ever runs on it, so there is nothing to wait for.
  auto display = MakeNullDisplay();
  testing_support::ScriptedKeyboard keyboard;
  keyboard.Keys = {'a'};
  display->WaitForKey(keyboard);
  EXPECT_EQ(keyboard.Keys, std::vector<int>{'a'});
  display->LeavePreviewMode();
  EXPECT_FALSE(display->InPreviewMode());
}
