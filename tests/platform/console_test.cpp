// The rows a log gets: what a terminal would finally show of each line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"

namespace {

TEST(FinalRows, EachLineIsWrittenAsATerminalFinallyShowsIt) {
  struct Case {
    std::vector<std::string> Writes;  // one Add call each
    std::string Log;                  // all Add results, then Close
  } cases[] = {
      {{"Reading FACE.TGA...\n"}, "Reading FACE.TGA...\n"},
      // Counters rewritten in place leave their last state only.
      {{"   0 Lines\r", "   8 Lines\r", " 960 Lines\r", "\n"}, " 960 Lines\n"},
      // Shorter text overwrites the start and keeps the rest, as on screen.
      {{"   7 Steps ==>   4 Colors\r", "Break!", "\n"}, "Break!teps ==>   4 Colors\n"},
      // The clear removes what is right of the cursor.
      {{"   7 Steps ==>   4 Colors\r", "Break!\x1b[K\n"}, "Break!\n"},
      {{"abcdef\rxy\x1b[Kz\n"}, "xyz\n"},
      // A clear split over two writes is still a clear.
      {{"abcdef\rxy\x1b", "[", "K\n"}, "xy\n"},
      // Other sequences are not the console's; they stay as bytes.
      {{"a\x1b[2Jb\n"}, "a\x1b[2Jb\n"},
      {{"a\x1b\nb"}, "a\x1b\nb\n"},
      // The prompt and its removal leave nothing behind.
      {{"Press any key for more...\x1b[K", "\r\x1b[K", "True color manipulations\x1b[K\n"},
       "True color manipulations\n"},
      // A row still open at the end is written with a line end; an empty one is not.
      {{"Reading PIC.TGA"}, "Reading PIC.TGA\n"},
      {{"  16 Lines\r"}, "  16 Lines\n"},
      {{"x\r\x1b[K"}, ""},
      {{"\n\n"}, "\n\n"},
      // Bytes of a UTF-8 name are overwritten one by one.
      {{"\xC3\xA9t\xC3\xA9\rab\n"}, "abt\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    FinalRows rows;
    std::string log;
    for (const std::string& text : c.Writes) log += rows.Add(text);
    log += rows.Close();
    EXPECT_EQ(log, c.Log) << ::testing::PrintToString(c.Writes);
    EXPECT_EQ(rows.Close(), "");  // closing twice writes nothing more
  }
}

TEST(FinalRows, RowsAreHandedOutAsSoonAsTheyAreComplete) {
  FinalRows rows;
  EXPECT_EQ(rows.Add("Writing OUT.GIF..."), "");
  EXPECT_EQ(rows.Add("\n   0 Lines\r"), "Writing OUT.GIF...\n");
  EXPECT_EQ(rows.Add("   8 Lines\r"), "");
  EXPECT_EQ(rows.Add("\nElapsed"), "   8 Lines\n");
  EXPECT_EQ(rows.Close(), "Elapsed\n");
}

}  // namespace
