#pragma once
// Shared test helpers: temporary directories, file bytes, running the
// program as a child process, and a console recorder.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "formats/picture.h"
#include "platform/console.h"
#include "platform/stream.h"

namespace testing_support {

// A fresh empty directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return Root; }
  std::filesystem::path operator/(const std::string& name) const { return Root / name; }

 private:
  std::filesystem::path Root;
};

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);  // empty when missing

// The parts one after the other.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts);
// "" when equal, else where the two first differ (big vectors print badly).
std::string Mismatch(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want);

// A memory stream that hands its bytes to *out when its owner (a writer)
// destroys it, so a test sees the file as the writer completed it.
class CapturedStream : public MemoryStream {
 public:
  explicit CapturedStream(std::vector<uint8_t>* out) : Out(out) {}
  ~CapturedStream() override { *Out = Bytes; }
  std::vector<uint8_t>* Out;
};

// Reads `lines` lines of lineSize bytes each, one call per line.
std::vector<std::vector<uint8_t>> ReadLines(PictureReader& reader, uint32_t lineSize, int lines);

// Little-endian builders for fixture headers.
void PutU16(std::vector<uint8_t>& bytes, uint16_t value);
void PutU32(std::vector<uint8_t>& bytes, uint32_t value);

struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};
// Runs the huevat executable with args in workDir, stdin from /dev/null.
ProcessResult RunHuevat(const std::vector<std::string>& args, const std::filesystem::path& workDir);
// Runs a shell command, capturing stdout and stderr.
ProcessResult RunCommand(const std::string& command);

// Records console output; not a terminal.
class RecordingSink : public TextSink {
 public:
  void WriteOut(std::string_view text) override { Out.append(text); }
  void WriteErr(std::string_view text) override { Err.append(text); }
  bool IsTerminal() const override { return Terminal; }
  std::string Out;
  std::string Err;
  bool Terminal = false;
};

// A keyboard with a queue of keys.
class ScriptedKeyboard : public Keyboard {
 public:
  bool KeyWaiting() override { return !Keys.empty(); }
  int ReadKey() override;
  bool IsTerminal() const override { return Terminal; }
  bool Terminal = true;
  std::vector<int> Keys;
  int Reads = 0;
};

std::string SourceDir();
std::string HuevatExe();

}  // namespace testing_support

namespace testing_support {
// Empty when every named outside tool is on PATH ("pillow": python3 with
// PIL), else a message naming the missing ones and the package list.
std::string MissingTools(std::initializer_list<std::string_view> tools);
// Tests skip for a missing tool only when HUEVAT_ALLOW_SKIP=1 is set; the
// test command never sets it, so there a missing tool is a failure.
bool SkipAllowed();
}  // namespace testing_support

// At the top of a test that runs outside tools: REQUIRE_TOOLS("convert", "Xvfb");
#define REQUIRE_TOOLS(...)                                                            \
  do {                                                                                \
    std::string missingTools_ = testing_support::MissingTools({__VA_ARGS__});          \
    if (!missingTools_.empty()) {                                                     \
      if (testing_support::SkipAllowed()) GTEST_SKIP() << missingTools_;              \
      FAIL() << missingTools_ << " (HUEVAT_ALLOW_SKIP=1 turns this into a skip)";     \
    }                                                                                 \
  } while (0)
