/*
 * Passes console text on while counting the column, and folds text into finished rows. FinalRows
 * keeps its row, cursor and unfinished escape between calls, so text may be split anywhere, and
 * Close hands out the remainder.
 */
#include "platform/console.h"

#include "platform/breaks.h"

void Console::Write(std::string_view text) {
  CheckBreak();
  Sink.WriteOut(text);
  for (char c : text) {
    if (c == '\n' || c == '\r')
      CursorColumn = 0;
    else
      ++CursorColumn;
  }
}

void Console::WriteErrorLine(std::string_view text) {
  CheckBreak();
  if (CursorColumn != 0) Write("\n");
  Sink.WriteErr(text);
  Sink.WriteErr("\n");
}

std::string FinalRows::Add(std::string_view text) {
  std::string done;
  for (char c : text) {
    if (!Escape.empty()) {
      Escape += c;
      if (Escape == "\x1b[") continue;
      bool clear = Escape == "\x1b[K";
      // The clear is the only sequence the console writes; anything else
      // goes into the log as the bytes it was.
      if (!clear)
        for (char p : std::string_view(Escape).substr(0, Escape.size() - 1)) Put(p);
      // The character that broke off a sequence is still handled below, so an escape followed by a
      // newline completes the row.
      Escape.clear();
      if (clear) {
        // Cursor never exceeds the row's length, so this only shortens it.
        Row.resize(Cursor);
        continue;
      }
    }
    if (c == '\x1b') {
      Escape = c;
    } else if (c == '\n') {
      done += Row;
      done += '\n';
      Row.clear();
      Cursor = 0;
    } else if (c == '\r') {
      Cursor = 0;
    } else {
      Put(c);
    }
  }
  return done;
}

void FinalRows::Put(char c) {
  if (Cursor < Row.size())
    Row[Cursor] = c;
  else
    Row += c;
  ++Cursor;
}

std::string FinalRows::Close() {
  for (char p : Escape) Put(p);
  Escape.clear();
  if (Row.empty()) return "";
  std::string done = Row + "\n";
  Row.clear();
  Cursor = 0;
  return done;
}
