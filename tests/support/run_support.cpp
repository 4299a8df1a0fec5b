/*
 * Drives the whole program inside the test process and builds the inputs and expected texts for
 * such runs. RunInProcess puts a sink, a keyboard and a display into one environment, then returns
 * the exit code with the text the sink gathered. RecordingDisplay logs its drawing calls in order,
 * so a test can check their sequence as well as the final screen.
 */
#include "run_support.h"

#include <algorithm>

#include "platform/breaks.h"
#include "run/program.h"

namespace testing_support {

bool RecordingDisplay::EnterPreviewMode() {
  Log.push_back(Vga ? "enter" : "enter-failed");
  if (!Vga) return false;
  Active = true;
  Screen.assign(320 * 200, 0);
  return true;
}

void RecordingDisplay::LoadDac(const Palette& palette) {
  Log.push_back("dac");
  Dac = palette;
}

void RecordingDisplay::ShowPreviewLine(const uint8_t* line, uint16_t count, uint16_t y) {
  Log.push_back("line " + std::to_string(y));
  // EnterPreviewMode must have sized Screen first; row 199 starts at byte 63680, so 320 pixels end
  // exactly at 64000.
  std::copy(line, line + count, Screen.begin() + y * 320);
}

void RecordingDisplay::LeavePreviewMode() {
  Log.push_back("leave");
  Active = false;
}

void RecordingDisplay::WaitForKey(Keyboard& keyboard) {
  Log.push_back("wait");
  // Takes at most one queued key and returns at once when there is none.
  if (keyboard.KeyWaiting()) keyboard.ReadKey();
}

InProcessResult RunInProcess(const std::vector<std::string>& args, const InProcessOptions& options) {
  RecordingSink sink;
  ScriptedKeyboard noKeys;
  RecordingDisplay noVga;
  noVga.Vga = false;
  RunEnvironment environment{sink, options.Keys ? *options.Keys : noKeys,
                             options.Display ? *options.Display : noVga, [] { return uint32_t{1000}; }};
  environment.AllowLineStore = options.AllowLineStore;
  ClearBreak();
  InProcessResult result;
  result.ExitCode = RunProgram(args, environment);
  result.Out = sink.Out;
  result.Err = sink.Err;
  return result;
}

std::string Arg(const std::filesystem::path& path) { return path.string(); }

std::vector<uint8_t> MakeTga(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor,
                             const std::vector<uint8_t>& data, uint16_t yOrigin) {
  // Ten bytes end with the x origin; the fields below complete the 18-byte header.
  std::vector<uint8_t> bytes = {0, 0, type, 0, 0, 0, 0, 0, 0, 0};
  PutU16(bytes, yOrigin);
  PutU16(bytes, width);
  PutU16(bytes, height);
  bytes.push_back(depth);
  bytes.push_back(descriptor);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

}  // namespace testing_support

namespace testing_support {
std::string DosName(const std::filesystem::path& path) {
  std::string name = path.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::string AfterBanner(const std::string& out) {
  size_t position = 0;
  for (int line = 0; line < 7; ++line) {
    position = out.find('\n', position);
    // Text with fewer than seven newlines comes back whole, so a failed comparison still shows it.
    if (position == std::string::npos) return out;
    ++position;
  }
  return out.substr(position);
}
}  // namespace testing_support

namespace testing_support {
std::string Shown(const std::filesystem::path& path) { return path.string(); }
}  // namespace testing_support
