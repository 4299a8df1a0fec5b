/*
 * Exercises keyboard and console output on real descriptors: Redirect swaps in a pseudo terminal,
 * a pipe, /dev/null or a file, and the process-wide keyboard or sink then works on it. A pending
 * break surfaces as a ProgramExit, which ExitCodeOf turns into a number. Break requests, signal
 * handlers and descriptors belong to the whole process, so a test has to use up or put back what
 * it changed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../support/test_support.h"
#include "platform/breaks.h"
#include "platform/console.h"
#include "platform/program_exit.h"

using testing_support::ReadFileBytes;
using testing_support::TempDir;

namespace {

// Puts another file on one of the process's standard descriptors while alive.
class Redirect {
 public:
  // Saved must be taken before dup2 replaces the target. The object owns fd: once the target
  // refers to the same file, the extra descriptor is closed.
  Redirect(int target, int fd) : Target(target), Saved(dup(target)) {
    dup2(fd, target);
    close(fd);
  }
  ~Redirect() {
    dup2(Saved, Target);
    close(Saved);
  }

 private:
  int Target;
  int Saved;
};

// A pseudo terminal; the test types on the master side.
struct Pty {
  Pty() {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    if (Master >= 0 && grantpt(Master) == 0 && unlockpt(Master) == 0) Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
  }
  // Slave is not closed here: the tests hand it to a Redirect, which closes it.
  ~Pty() {
    if (Master >= 0) close(Master);
  }
  void Type(const std::string& keys) const { ASSERT_EQ(write(Master, keys.data(), keys.size()), ssize_t(keys.size())); }
  int Master = -1;
  int Slave = -1;
};

// Gives the code of the ProgramExit that body throws, or -1 when it returns normally.
int ExitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramExit& exit) {
    return exit.Code;
  }
  return -1;
}

}  // namespace

TEST(Terminal, WithoutATerminalNoKeyEverComes) {
  Redirect input(STDIN_FILENO, open("/dev/null", O_RDONLY));
  Keyboard& keys = ProcessKeyboard();
  EXPECT_FALSE(keys.KeyWaiting());
  EXPECT_EQ(keys.ReadKey(), -1);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  // The pipe has a byte ready, yet no key is reported, because a pipe is not a terminal.
  Redirect piped(STDIN_FILENO, pipeFds[0]);
  EXPECT_FALSE(keys.KeyWaiting());
  EXPECT_EQ(keys.ReadKey(), -1);
  close(pipeFds[1]);
}

TEST(Terminal, KeyReadsEndTheProgramOnAPendingBreak) {
  Redirect input(STDIN_FILENO, open("/dev/null", O_RDONLY));
  RequestBreak();
  EXPECT_EQ(ExitCodeOf([] { ProcessKeyboard().ReadKey(); }), 255);
  // The exit has used up the request, so KeyWaiting needs a second one below.
  EXPECT_FALSE(BreakRequested());
  RequestBreak();
  EXPECT_EQ(ExitCodeOf([] { ProcessKeyboard().KeyWaiting(); }), 255);
}

TEST(Terminal, AnExtendedKeyIsOneKey) {
  Pty pty;
  if (pty.Slave < 0) GTEST_SKIP() << "no pseudo terminal";
  Redirect input(STDIN_FILENO, pty.Slave);
  Keyboard& keys = ProcessKeyboard();
  EXPECT_FALSE(keys.KeyWaiting());
  // Cursor up, F1 (SS3), F5 (CSI with parameter), Linux console F1, Alt+x,
  // then a plain key and a two-byte UTF-8 character.
  pty.Type("\x1b[A\x1bOP\x1b[15~\x1b[[A\x1bxq\xc3\xa9z");
  EXPECT_TRUE(keys.KeyWaiting());
  // KeyWaiting took nothing from the input. An escape sequence yields its 0x1b alone, and the
  // two-byte character its lead byte 0xc3; the remaining bytes are dropped, otherwise '[' or 0xa9
  // would turn up before the next key.
  for (int expected : {0x1b, 0x1b, 0x1b, 0x1b, 0x1b, int{'q'}, 0xc3, int{'z'}}) EXPECT_EQ(keys.ReadKey(), expected);
  EXPECT_FALSE(keys.KeyWaiting());

  // The terminal is back in line mode with echo between key reads.
  termios mode{};
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &mode), 0);
  EXPECT_TRUE(mode.c_lflag & ICANON);
  EXPECT_TRUE(mode.c_lflag & ECHO);
}

TEST(Terminal, ABreakEndsAWaitForAKey) {
  Pty pty;
  if (pty.Slave < 0) GTEST_SKIP() << "no pseudo terminal";
  Redirect input(STDIN_FILENO, pty.Slave);
  struct sigaction oldInt {}, oldTerm {};
  // InstallBreakHandlers changes the signal handling of the process, so the old actions are kept
  // for the end of the test.
  sigaction(SIGINT, nullptr, &oldInt);
  sigaction(SIGTERM, nullptr, &oldTerm);
  InstallBreakHandlers();
  std::thread breaker([] {
    usleep(50000);
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(ExitCodeOf([] { ProcessKeyboard().ReadKey(); }), 255);
  breaker.join();
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  termios mode{};
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &mode), 0);
  EXPECT_TRUE(mode.c_lflag & ICANON);  // restored on the way out
}

TEST(Terminal, SinkWritesToStdoutAndStderr) {
  TempDir dir;
  TextSink& sink = ProcessConsoleSink();
  // Text still buffered by the test run would otherwise land in the redirected files.
  fflush(stdout);
  fflush(stderr);
  {
    Redirect out(STDOUT_FILENO, open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644));
    Redirect err(STDERR_FILENO, open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0644));
    sink.WriteOut("Reading PHOTO.TGA\r");
    sink.WriteErr("Error: Picture too large!\n");
    sink.WriteOut(std::string(100000, 'x'));
    // Has to run while the descriptors still point at the files, since it ends the open row.
    CloseProcessConsole();
  }
  // Not a terminal: the row pending at the error is written before it, and
  // the open row at the end.
  std::vector<uint8_t> out = ReadFileBytes(dir / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()), "Reading PHOTO.TGA\n" + std::string(100000, 'x') + "\n");
  std::vector<uint8_t> err = ReadFileBytes(dir / "err");
  EXPECT_EQ(std::string(err.begin(), err.end()), "Error: Picture too large!\n");
}

TEST(Terminal, ConsoleWriteEndsTheProgramOnAPendingBreak) {
  testing_support::RecordingSink sink;
  Console console(sink);
  console.Write("abc");
  EXPECT_EQ(console.Column(), 3);
  RequestBreak();
  EXPECT_EQ(ExitCodeOf([&] { console.Write("more"); }), 255);
  EXPECT_EQ(sink.Out, "abc");
  console.WriteErrorLine("Error: x");
  EXPECT_EQ(sink.Out, "abc\n");
  EXPECT_EQ(sink.Err, "Error: x\n");
  EXPECT_EQ(console.Column(), 0);
}
