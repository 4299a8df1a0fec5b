#pragma once
#include <string>
#include <string_view>

// Where console text ends up: the terminal in the program, a recorder in tests.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void WriteOut(std::string_view text) = 0;
  virtual void WriteErr(std::string_view text) = 0;
  virtual bool IsTerminal() const = 0;
  // ESC [ K; a sink that keeps a log row clears the row's rest instead.
  virtual void ClearToEndOfLine() {
    if (IsTerminal()) WriteOut("\x1b[K");
  }
  // From now on what went to standard output goes to standard error
  // (standard output then carries a picture).
  virtual void MoveOutputToStandardError() {}
};

// What a terminal finally shows of console text, one row at a time, for a
// log or pipe that would otherwise keep every state of a counter. "\r"
// moves back to the row's start, later text overwrites it byte by byte,
// ESC [ K clears its rest, and "\n" completes it.
class FinalRows {
 public:
  // The rows that the text completed, each with its "\n".
  std::string Add(std::string_view text);
  // The open row with a line end; "" when nothing is open.
  std::string Close();

 private:
  void Put(char c);
  std::string Row;
  size_t Cursor = 0;
  std::string Escape;  // a sequence begun at the end of the last text
};

// Console text output with the cursor column tracked here, since the line
// pass asks whether anything was written on the current line.
class Console {
 public:
  explicit Console(TextSink& sink) : Sink(sink) {}
  void Write(std::string_view text);  // stdout; checks for a pending break first
  void EndLine() { Write("\n"); }
  void ClearToEndOfLine() { Sink.ClearToEndOfLine(); }  // ESC [ K, only on a terminal
  bool IsTerminal() const { return Sink.IsTerminal(); }
  // An error text on stderr; a begun stdout line is ended first.
  void WriteErrorLine(std::string_view text);
  int Column() const { return CursorColumn; }  // 0 = first column

 private:
  TextSink& Sink;
  int CursorColumn = 0;
};

// Keys: never blocks when standard input is not a terminal.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool KeyWaiting() = 0;
  virtual int ReadKey() = 0;  // -1 when no key can come
  // Whether keys come from a terminal; otherwise nobody is there to press one.
  virtual bool IsTerminal() const { return false; }
};

// The process's own terminal (stdout, stderr, stdin).
// Off a terminal standard output is written row by row (FinalRows), and
// before anything goes to standard error it is brought up to date.
TextSink& ProcessConsoleSink();
// Writes a log's row still open as the program ends.
void CloseProcessConsole();
Keyboard& ProcessKeyboard();
