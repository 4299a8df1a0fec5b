/*
 * A short read fails a memory stream as a whole: zeroed buffer, position and size -1, until Reset;
 * a seek below zero lands on 0.
 */
#include <gtest/gtest.h>

#include "platform/stream.h"

TEST(MemoryStream, ErrorStateReadsZerosUntilReset) {
  MemoryStream stream({1, 2, 3});
  uint8_t buffer[4] = {9, 9, 9, 9};
  stream.Read(buffer, 4);  // short read
  EXPECT_EQ(stream.Status, StreamError);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(stream.GetPos(), -1);
  EXPECT_EQ(stream.GetSize(), -1);
  stream.Reset();
  stream.Seek(-5);
  EXPECT_EQ(stream.GetPos(), 0);
  stream.Read(buffer, 3);
  EXPECT_EQ(buffer[2], 3);
}
