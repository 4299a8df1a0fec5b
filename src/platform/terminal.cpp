#include <cerrno>
#include <cstdlib>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/breaks.h"
#include "platform/console.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(fd, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // a closed console loses the text, as a full disk would
    data += put;
    left -= static_cast<size_t>(put);
  }
}

class ProcessSink : public TextSink {
 public:
  ProcessSink() : Terminal(isatty(STDOUT_FILENO) == 1) {}

  void WriteOut(std::string_view text) override {
    if (text.empty()) return;
    if (Terminal) {
      WriteAll(Out, text);
      LineBegun = text.back() != '\n' && text.back() != '\r';
    } else {
      WriteAll(Out, Rows.Add(text));
    }
  }

  void MoveOutputToStandardError() override {
    BringUpToDate();
    Out = STDERR_FILENO;
    Terminal = isatty(STDERR_FILENO) == 1;
  }

  void WriteErr(std::string_view text) override {
    // With 2>&1 the error must come after what stdout already holds, and
    // never in the middle of a line.
    BringUpToDate();
    WriteAll(STDERR_FILENO, text);
  }

  bool IsTerminal() const override { return Terminal; }

  void ClearToEndOfLine() override {
    if (Terminal)
      WriteAll(Out, "\x1b[K");
    else
      Rows.Add("\x1b[K");
  }

  void Close() {
    if (!Terminal) WriteAll(Out, Rows.Close());
  }

 private:
  void BringUpToDate() {
    if (!Terminal) {
      WriteAll(Out, Rows.Close());
    } else if (LineBegun) {
      WriteAll(Out, "\n");
      LineBegun = false;
    }
  }

  int Out = STDOUT_FILENO;
  bool Terminal;
  bool LineBegun = false;
  FinalRows Rows;
};

ProcessSink& TheProcessSink() {
  static ProcessSink sink;
  return sink;
}

// The terminal settings to put back if the program ends inside a key read.
termios PendingRestore{};
bool RestorePending = false;

void RestoreAtExit() {
  if (RestorePending) tcsetattr(STDIN_FILENO, TCSANOW, &PendingRestore);
}

// Keys arrive one by one without echo while this lives. Ctrl-C keeps
// raising SIGINT, so a break still reaches the flag. Output processing is
// left alone: "\n" still starts a new line. Leaving the scope, by return or
// by the break exception, puts the terminal back as it was.
class RawMode {
 public:
  RawMode() {
    if (tcgetattr(STDIN_FILENO, &Saved) != 0) return;
    termios raw = Saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    static bool registered = false;
    if (!registered) {
      registered = true;
      std::atexit(RestoreAtExit);
    }
    PendingRestore = Saved;
    RestorePending = true;
    Active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (Active) tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
    RestorePending = false;
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  termios Saved{};
  bool Active = false;
};

bool InputWaiting(int timeoutMs) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return poll(&in, 1, timeoutMs) > 0 && (in.revents & (POLLIN | POLLHUP)) != 0;
}

// One byte; -1 at end of input or on error.
int ReadByte() {
  unsigned char byte;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) {
      CheckBreak();
      continue;
    }
    return -1;
  }
}

// The rest of a key that sends several bytes; they come together, so a
// short wait tells a lone Escape from the start of a sequence.
constexpr int SequenceGapMs = 30;

int FollowingByte() { return InputWaiting(SequenceGapMs) ? ReadByte() : -1; }

void SwallowEscapeSequence() {
  int next = FollowingByte();
  if (next == 'O') {
    FollowingByte();  // SS3: one final byte
  } else if (next == '[') {
    int byte = FollowingByte();
    if (byte == '[') {  // the Linux console's function keys: ESC [ [ A
      FollowingByte();
      return;
    }
    // Parameter and intermediate bytes up to the final byte 0x40..0x7E.
    for (int count = 0; byte >= 0x20 && byte < 0x40 && count < 32; ++count) byte = FollowingByte();
  }
  // Anything else after Escape is an Alt chord, already consumed.
}

void SwallowUtf8Tail(int lead) {
  int tail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  while (tail-- > 0) FollowingByte();
}

class ProcessKeys : public Keyboard {
 public:
  bool IsTerminal() const override { return isatty(STDIN_FILENO) == 1; }

  bool KeyWaiting() override {
    CheckBreak();
    if (isatty(STDIN_FILENO) != 1) return false;
    RawMode raw;
    return InputWaiting(0);
  }

  int ReadKey() override {
    CheckBreak();
    if (isatty(STDIN_FILENO) != 1) return -1;
    int key;
    {
      RawMode raw;
      // Wake up now and then: a break that lands just before the wait begins
      // must not wait for a key.
      while (!InputWaiting(100)) CheckBreak();
      key = ReadByte();
      if (key == 0x1B)
        SwallowEscapeSequence();
      else if (key >= 0xC0)
        SwallowUtf8Tail(key);
    }
    CheckBreak();
    return key;
  }
};

}  // namespace

TextSink& ProcessConsoleSink() { return TheProcessSink(); }

void CloseProcessConsole() { TheProcessSink().Close(); }

Keyboard& ProcessKeyboard() {
  static ProcessKeys keys;
  return keys;
}
