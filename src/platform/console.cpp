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

void Console::ClearToEndOfLine() {
  if (Sink.IsTerminal()) Sink.WriteOut("\x1b[K");
}

void Console::WriteErrorLine(std::string_view text) {
  CheckBreak();
  if (CursorColumn != 0) Write("\n");
  Sink.WriteErr(text);
  Sink.WriteErr("\n");
}
