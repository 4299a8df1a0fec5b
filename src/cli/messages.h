#pragma once
#include <string_view>

#include "cli/settings.h"
#include "platform/console.h"

// Console messages: the banner before the first one, nothing under Quiet.
class Messages {
 public:
  Messages(Console& console, Keyboard& keyboard, const Settings& settings)
      : Con(console), Keys(keyboard), Options(settings) {}

  void PrintMessage(std::string_view text);
  // As PrintMessage, but on the line the caller began on purpose
  // ("Saving histogram..." completed by "Ok.").
  void CompleteLine(std::string_view text);
  // The same as PrintMessage, which now ends a begun line itself.
  void PrintMessageOnOwnLine(std::string_view text);
  void ShowBanner();
  [[noreturn]] void ShowUsage();
  // --help: the usage text alone, whole, asked for, so a success (code 0);
  // shown even under -q, which only silences messages.
  [[noreturn]] void ShowHelp();
  [[noreturn]] void ShowVersion();
  [[noreturn]] void ErrorExit(int code, std::string_view text);

  bool Quiet() const { return Options.Quiet; }

  Console& Con;
  Keyboard& Keys;
  const Settings& Options;
  bool BannerShown = false;
};
