// The page's way into the converter: one run of the program over files the
// page's worker has put in the in-memory file system. Its console text goes
// to the worker as it is written, so counters move the progress bar.
#include <emscripten.h>

#include <string>
#include <string_view>
#include <vector>

#include "display/display.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "run/program.h"

EM_JS(void, WebText, (const char* text, int length, int toErr), {
  Module["onText"](UTF8ToString(text, length), toErr !== 0);
});

namespace {

// A terminal as far as the program can tell, so that counters arrive as they
// change; the worker keeps the rows a terminal would show.
class WorkerSink : public TextSink {
 public:
  void WriteOut(std::string_view text) override { WebText(text.data(), static_cast<int>(text.size()), 0); }
  void WriteErr(std::string_view text) override { WebText(text.data(), static_cast<int>(text.size()), 1); }
  bool IsTerminal() const override { return true; }
};

// Nobody presses keys in a worker.
class NoKeys : public Keyboard {
 public:
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};

}  // namespace

// Arguments one to a line; returns the program's exit code.
extern "C" EMSCRIPTEN_KEEPALIVE int web_run(const char* lines) {
  std::vector<std::string> args;
  std::string_view rest(lines);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  WorkerSink sink;
  NoKeys keys;
  auto display = MakeNullDisplay();
  RunEnvironment environment{sink, keys, *display, HostTimerClocks};
  return RunProgram(args, environment);
}
