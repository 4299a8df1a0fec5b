#include "platform/console.h"
// Placeholder until the terminal layer lands.
#include <cstdio>
namespace {
struct StdSink : TextSink {
  void WriteOut(std::string_view t) override { fwrite(t.data(), 1, t.size(), stdout); }
  void WriteErr(std::string_view t) override { fwrite(t.data(), 1, t.size(), stderr); }
  bool IsTerminal() const override { return false; }
};
struct NoKeys : Keyboard {
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};
}  // namespace
TextSink& ProcessConsoleSink() { static StdSink sink; return sink; }
Keyboard& ProcessKeyboard() { static NoKeys keys; return keys; }
