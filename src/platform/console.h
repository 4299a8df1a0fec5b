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
};

// Console text output with the cursor column tracked here, since the line
// pass asks whether anything was written on the current line.
class Console {
 public:
  explicit Console(TextSink& sink) : Sink(sink) {}
  void Write(std::string_view text);  // stdout; checks for a pending break first
  void EndLine() { Write("\n"); }
  void ClearToEndOfLine();            // ESC [ K, only on a terminal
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
};

// The process's own terminal (stdout, stderr, stdin).
TextSink& ProcessConsoleSink();
Keyboard& ProcessKeyboard();
