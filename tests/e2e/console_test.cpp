// The console as a user meets it: a log file, `2>&1`, a reader that goes
// away, and a real terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the program in dir with the given descriptors as its stdin, stdout
// and stderr; returns its exit code (-1 when a signal ended it).
int RunWithDescriptors(const std::vector<std::string>& args, const fs::path& dir, int in, int out, int err) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::string exe = HuevatExe();
    std::vector<std::string> copies(args);
    std::vector<char*> argv{exe.data()};
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WithoutTime(const std::string& log) {
  return std::regex_replace(log, std::regex("Elapsed time: [0-9.]+ s"), "Elapsed time: T s");
}

// A 24-bit picture of 4 x 20 and an output file it may replace; names in
// upper case on disk so that every way of showing them agrees.
struct Pictures {
  Pictures() {
    WriteFileBytes(Dir / "IN.TGA", MakeTga(2, 4, 20, 24, 0x20, std::vector<uint8_t>(4 * 20 * 3, 9)));
    WriteFileBytes(Dir / "OUT.TGA", {});
  }
  TempDir Dir;
  const std::vector<std::string> Args = {"-iIN.TGA", "-oOUT.TGA", "+o"};
};

TEST(ConsoleProcess, ALogHoldsEachLineAsTheTerminalFinallyShowedIt) {
  Pictures p;
  int in = open("/dev/null", O_RDONLY);
  int log = open((p.Dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(RunWithDescriptors(p.Args, p.Dir.Path(), in, log, log), 0);
  close(in);
  close(log);
  std::string text = ReadFileText(p.Dir / "log");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(WithoutTime(AfterBanner(text)),
            "Reading IN.TGA and writing OUT.TGA...\n"
            "  20 Lines\n"
            "Elapsed time: T s\n"
            "\n");
  EXPECT_EQ(ReadFileBytes(p.Dir / "OUT.TGA").size(), 18u + 4 * 20 * 3);
}

TEST(ConsoleProcess, AnErrorFollowsTheLinesBeforeItWithBothStreamsInOneFile) {
  Pictures p;
  int in = open("/dev/null", O_RDONLY);
  int log = open((p.Dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(RunWithDescriptors({"-iIN.TGA", "-oNONE/OUT.TGA"}, p.Dir.Path(), in, log, log), 5);
  close(in);
  close(log);
  std::string text = AfterBanner(ReadFileText(p.Dir / "log"));
  // The header the pass began is ended before the error, and nothing follows.
  EXPECT_EQ(text.rfind("Reading IN.TGA\nError: Can't create ", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), text.size() - text.substr(text.find('\n') + 1).size() - 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.back(), '\n');
}

TEST(ConsoleProcess, UsageIntoAPipeIsWrittenWholeWithoutTheKeyPrompt) {
  TempDir dir;
  int tty = open("/dev/tty", O_RDONLY);  // a terminal on stdin, if the tests have one, must not matter
  int in = tty >= 0 ? tty : open("/dev/null", O_RDONLY);
  int log = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(RunWithDescriptors({"-h"}, dir.Path(), in, log, log), 1);
  close(in);
  close(log);
  std::string text = ReadFileText(dir / "log");
  EXPECT_EQ(text.find("Press any key"), std::string::npos);
  EXPECT_NE(text.find("    -q          Quiet operation\nTrue color manipulations\n"), std::string::npos);
  EXPECT_NE(text.find("Defaults: +d -s1 -m -v -c1,256 -pd -e12\n    --"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Display the version\n\n"));
}

// A reader that went away before the program wrote a byte: every console
// write fails, and the conversion must not notice.
TEST(ConsoleProcess, AClosedReaderDoesNotStopTheConversion) {
  Pictures p;
  int in = open("/dev/null", O_RDONLY);
  int reference = open((p.Dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(RunWithDescriptors({"-iIN.TGA", "-oREF.GIF", "-d"}, p.Dir.Path(), in, reference, reference), 0);
  close(reference);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(RunWithDescriptors({"-iIN.TGA", "-oOUT.GIF", "-d"}, p.Dir.Path(), in, fds[1], fds[1]), 0);
  close(fds[1]);
  close(in);
  EXPECT_EQ(ReadFileBytes(p.Dir / "out.gif"), ReadFileBytes(p.Dir / "ref.gif"));
  EXPECT_FALSE(ReadFileBytes(p.Dir / "out.gif").empty());
}

TEST(ConsoleProcess, HeadOfTheMessagesLeavesFilesAndExitCodeAsWithoutIt) {
  Pictures p;
  WriteFileBytes(p.Dir / "B.TGA", MakeTga(2, 4, 20, 24, 0x20, std::vector<uint8_t>(4 * 20 * 3, 200)));
  fs::create_directory(p.Dir / "ref");
  std::string exe = HuevatExe();
  auto plain = RunCommand("cd " + p.Dir.Path().string() + " && " + exe + " -i*.TGA -oref/*.gif -d -hnref >/dev/null; echo $?");
  ASSERT_EQ(plain.Out, "0\n");
  auto piped = RunCommand("cd " + p.Dir.Path().string() + " && bash -c '" + exe +
                          " -i*.TGA -o*.gif -d -hnseries | head -1; echo ${PIPESTATUS[0]}'");
  EXPECT_EQ(piped.Out, "Huevat - Color Reduction/Promotion/Manipulation\n0\n");
  for (const char* name : {"b.gif", "in.gif"})
    EXPECT_EQ(ReadFileBytes(p.Dir / name), ReadFileBytes(p.Dir / "ref" / name)) << name;
  EXPECT_EQ(ReadFileBytes(p.Dir / "series.kvt"), ReadFileBytes(p.Dir / "ref.kvt"));
}

// A pseudo terminal on the program's stdin, stdout and stderr; the test
// reads what the terminal gets and types on the other side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(Slave, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as the program wrote them
    // A key typed before the program turns echo off must not show up.
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(Slave, TCSANOW, &settings);
  }
  ~PseudoTerminal() {
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
  bool Ready() const { return Slave >= 0; }

  pid_t Start(const std::vector<std::string>& args, const fs::path& dir) {
    pid_t pid = fork();
    if (pid == 0) {
      close(Master);
      if (chdir(dir.c_str()) != 0) _exit(120);
      dup2(Slave, 0);
      dup2(Slave, 1);
      dup2(Slave, 2);
      std::string exe = HuevatExe();
      std::vector<std::string> copies(args);
      std::vector<char*> argv{exe.data()};
      for (auto& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(121);
    }
    return pid;
  }

  // Reads until the text has come (true) or the program closed its side.
  bool ReadUntil(const std::string& text) {
    while (Seen.find(text) == std::string::npos) {
      pollfd ready{Master, POLLIN, 0};
      if (poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
      char buffer[4096];
      ssize_t got = read(Master, buffer, sizeof buffer);
      if (got <= 0) return false;  // EIO once the program has closed the terminal
      Seen.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  void Type(const std::string& keys) { ASSERT_EQ(write(Master, keys.data(), keys.size()), ssize_t(keys.size())); }

  // The terminal stays open on this side until the last text has come, so
  // that no output is lost when the program's side closes.
  int Finish(pid_t pid, const std::string& lastText) {
    EXPECT_TRUE(ReadUntil(lastText)) << Seen;
    close(Slave);
    Slave = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Master = -1;
  int Slave = -1;
  std::string Seen;
};

TEST(ConsoleProcess, OnATerminalTheUsageWaitsForAKeyAndCountersRewriteTheirLine) {
  TempDir dir;
  PseudoTerminal terminal;
  if (!terminal.Ready()) GTEST_SKIP() << "no pseudo terminals";
  pid_t pid = terminal.Start({"-h"}, dir.Path());
  ASSERT_TRUE(terminal.ReadUntil("Press any key for more...\x1b[K"));
  // Nothing after the prompt until a key comes.
  EXPECT_TRUE(terminal.Seen.ends_with("Press any key for more...\x1b[K"));
  terminal.Type("x");
  EXPECT_EQ(terminal.Finish(pid, "Display the version\x1b[K\n\x1b[K\n"), 1);
  EXPECT_NE(terminal.Seen.find("Press any key for more...\x1b[K\r\x1b[KTrue color manipulations\x1b[K\n"),
            std::string::npos)
      << terminal.Seen;

  Pictures p;
  PseudoTerminal again;
  pid = again.Start(p.Args, p.Dir.Path());
  EXPECT_EQ(again.Finish(pid, " s\n\n"), 0);
  EXPECT_NE(again.Seen.find("...\n   0 Lines\r   5 Lines\r  13 Lines\r  20 Lines\r\n"), std::string::npos)
      << again.Seen;
}

}  // namespace
