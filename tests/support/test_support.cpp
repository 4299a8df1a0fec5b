/*
 * Gives tests scratch directories, file bytes and child processes with captured output. RunCommand
 * goes through the shell, while RunHuevat forks and executes the program directly. Both send
 * output to files in a TempDir of their own and read them back once the child has ended, before
 * the directory is removed. MissingTools uses RunCommand for its probes.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running at the same time apart; the counter does so for
  // directories within one process.
  Root = std::filesystem::temp_directory_path() /
         ("huevat-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Process ids get reused, so a directory of this name may remain from an earlier run.
  std::filesystem::remove_all(Root);
  std::filesystem::create_directories(Root);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(Root, ignored);
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadFileText(const std::filesystem::path& path) {
  // Empty while the file does not exist yet: tests poll a child's output.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Mismatch(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // When one vector is a prefix of the other, i is the shorter size and no values follow: {1, 2}
  // against {1, 2, 3} gives "sizes 2/3, first difference at 2".
  std::string text = "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
                     ", first difference at " + std::to_string(i);
  if (i < got.size() && i < want.size()) text += ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return text;
}

std::vector<std::vector<uint8_t>> ReadLines(PictureReader& reader, uint32_t lineSize, int lines) {
  std::vector<std::vector<uint8_t>> result;
  for (int i = 0; i < lines; ++i) {
    std::vector<uint8_t> line(lineSize);
    reader.ReadData(line.data(), lineSize);
    result.push_back(line);
  }
  return result;
}

void PutU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(std::vector<uint8_t>& bytes, uint32_t value) {
  // Low half first, so 0x12345678 is appended as 78 56 34 12.
  PutU16(bytes, static_cast<uint16_t>(value));
  PutU16(bytes, static_cast<uint16_t>(value >> 16));
}

namespace {
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

ProcessResult RunCommand(const std::string& command) {
  TempDir capture;
  // The parentheses make the redirections cover every part of a command such as "a; b", not just
  // its last.
  std::string full = "( " + command + " ) >" + (capture / "out").string() + " 2>" + (capture / "err").string() +
                     " </dev/null";
  int status = std::system(full.c_str());
  ProcessResult result;
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Out = Slurp(capture / "out");
  result.Err = Slurp(capture / "err");
  return result;
}

ProcessResult RunHuevat(const std::vector<std::string>& args, const std::filesystem::path& workDir) {
  TempDir capture;
  std::string outPath = (capture / "out").string();
  std::string errPath = (capture / "err").string();
  pid_t pid = fork();
  if (pid == 0) {
    // _exit leaves the child without running the exit handlers or flushing the stdio buffers
    // inherited from the test program. Code 120 means the directory change failed, 121 below that
    // execv returned.
    if (chdir(workDir.c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string exe = HuevatExe();
    argv.push_back(exe.data());
    // execv takes pointers to non-const characters, so argv points into these copies, which must
    // stay unchanged until the call.
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  // A child ended by a signal has no exit code and yields -1.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Out = Slurp(outPath);
  result.Err = Slurp(errPath);
  return result;
}

int ScriptedKeyboard::ReadKey() {
  // Counts calls that find the queue empty too.
  ++Reads;
  if (Keys.empty()) return -1;
  int key = Keys.front();
  Keys.erase(Keys.begin());
  return key;
}

std::string SourceDir() { return HUEVAT_SOURCE_DIR; }
std::string HuevatExe() { return HUEVAT_EXE; }

}  // namespace testing_support

namespace testing_support {

std::string MissingTools(std::initializer_list<std::string_view> tools) {
  std::string missing;
  for (std::string_view tool : tools) {
    std::string name(tool);
    // Pillow is a Python module rather than a command, so importing it is the test.
    std::string probe = name == "pillow" ? "/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1"
                                         : "command -v '" + name + "' >/dev/null 2>&1";
    if (RunCommand(probe).ExitCode != 0) missing += (missing.empty() ? "" : ", ") + name;
  }
  if (missing.empty()) return "";
  return "needs " + missing + " (bash scripts/install-deps.sh --tests installs the test tools)";
}

bool SkipAllowed() {
  const char* allow = std::getenv("HUEVAT_ALLOW_SKIP");
  // Unset, empty or any text other than "1" means no skipping.
  return allow && std::string_view(allow) == "1";
}

}  // namespace testing_support
