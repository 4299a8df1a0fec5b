/*
 * Checks the DIS picture writer and reader against byte sequences held in memory. The layout
 * pinned here is a width and a height, 16-bit with the low byte first, then for each line a 16-bit
 * number and its red, green and blue planes. The writer takes interleaved blue, green, red pixels
 * and the reader hands back planes, so the round trip compares reordered bytes. A refused open
 * gives a null writer, but a reader whose Status tells the reason.
 */
#include "formats/dis.h"

#include <gtest/gtest.h>

#include <vector>

#include "../support/test_support.h"

using Bytes = std::vector<uint8_t>;

using testing_support::CapturedStream;
using testing_support::PutU16;

namespace {


// The buffer starts out zeroed, so a zero in the result does not prove that ReadData wrote it.
Bytes Read(PictureReader& reader, uint32_t count) {
  Bytes bytes(count);
  reader.ReadData(bytes.data(), count);
  return bytes;
}

}  // namespace

TEST(DisWriter, TwoByOnePicture) {
  Bytes file;
  {
    // The writer lives in an inner scope, so it is destroyed before the captured bytes are
    // compared.
    auto writer = MakeDisWriter(std::make_unique<CapturedStream>(&file), 2, 1);
    ASSERT_TRUE(writer);
    const Bytes line = {3, 2, 1, 6, 5, 4};  // blue, green, red per pixel
    writer->WriteLine(line.data());
  }
  EXPECT_EQ(file, (Bytes{0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x02, 0x05, 0x03, 0x06}));
}

TEST(DisWriter, LinesAreNumberedFromZero) {
  Bytes file;
  {
    auto writer = MakeDisWriter(std::make_unique<CapturedStream>(&file), 1, 3);
    const uint8_t pixel[3] = {9, 8, 7};
    for (int i = 0; i < 3; ++i) writer->WriteLine(pixel);
  }
  EXPECT_EQ(file, (Bytes{1, 0, 3, 0, 0, 0, 7, 8, 9, 1, 0, 7, 8, 9, 2, 0, 7, 8, 9}));
}

TEST(DisWriter, FailedStreamMakesNoWriter) {
  EXPECT_FALSE(MakeDisWriter(nullptr, 2, 1));
  auto failed = std::make_unique<MemoryStream>();
  failed->Status = StreamError;
  EXPECT_FALSE(MakeDisWriter(std::move(failed), 2, 1));
}

TEST(DisReader, TwoByOnePictureWhateverTheLineNumbers) {
  for (uint8_t number : {0, 0x5A}) {
    SCOPED_TRACE(static_cast<int>(number));
    // Each line takes 8 bytes, a 2-byte number and three planes of 2. The number must neither
    // reach the caller nor affect the order, so 0x5A5A gives the same picture as 0.
    Bytes file = {0x02, 0x00, 0x02, 0x00, number, number, 1, 4, 2, 5, 3, 6, number, 0, 7, 8, 9, 10, 11, 12};
    auto reader = MakeDisReader(std::make_unique<MemoryStream>(file));
    ASSERT_EQ(reader->Status, StatusOk);
    EXPECT_EQ(reader->BitsPerPixel, 24);
    EXPECT_EQ(reader->Planes, 3);
    EXPECT_EQ(reader->LineBytes, 2);
    EXPECT_EQ(reader->PlaneBytes, 2);
    EXPECT_EQ(reader->MaxX, 1);
    EXPECT_EQ(reader->MaxY, 1);
    EXPECT_EQ(reader->Flags, SplitReads);
    for (int pass = 0; pass < 2; ++pass) {
      // The second pass proves that Restart goes back to the first line after everything has been
      // read.
      reader->Restart();
      EXPECT_EQ(Read(*reader, 2), (Bytes{1, 4}));
      EXPECT_EQ(Read(*reader, 2), (Bytes{2, 5}));
      EXPECT_EQ(Read(*reader, 2), (Bytes{3, 6}));
      EXPECT_EQ(Read(*reader, 2), (Bytes{7, 8}));
      EXPECT_EQ(Read(*reader, 4), (Bytes{9, 10, 11, 12}));  // a line may come in any split
    }
  }
}

TEST(DisReader, RoundTripThroughTheWriter) {
  Bytes file;
  const Bytes line0 = {1, 2, 3, 4, 5, 6, 7, 8, 9}, line1 = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  {
    auto writer = MakeDisWriter(std::make_unique<CapturedStream>(&file), 3, 2);
    writer->WriteLine(line0.data());
    writer->WriteLine(line1.data());
  }
  auto reader = MakeDisReader(std::make_unique<MemoryStream>(file));
  EXPECT_EQ(Read(*reader, 3), (Bytes{3, 6, 9}));
  EXPECT_EQ(Read(*reader, 3), (Bytes{2, 5, 8}));
  EXPECT_EQ(Read(*reader, 3), (Bytes{1, 4, 7}));
  EXPECT_EQ(Read(*reader, 3), (Bytes{12, 15, 18}));
}

TEST(DisReader, WidthZeroIsRefusedAndShortFilesReadZeros) {
  EXPECT_EQ(MakeDisReader(std::make_unique<MemoryStream>(Bytes{0, 0, 5, 0}))->Status, StatusBadFormat);
  EXPECT_EQ(MakeDisReader(nullptr)->Status, StatusCantOpen);
  auto reader = MakeDisReader(std::make_unique<MemoryStream>(Bytes{4, 0, 1, 0, 0, 0, 9}));
  ASSERT_EQ(reader->Status, StatusOk);
  // The 0xEE filling shows which bytes ReadData touches: the 4 asked for become zeros, even the
  // one the file does hold (9), and the other 8 stay.
  Bytes buffer(12, 0xEE);
  reader->ReadData(buffer.data(), 4);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// Lines are raw (a number and three planes); a file with under 1/64 of its
// stated lines is refused, one cut short by less reads as zeros.
TEST(DisReader, RefusesFilesFarTooShortForTheirLines) {
  auto open = [](uint16_t width, uint16_t height, size_t dataBytes) {
    Bytes file;
    PutU16(file, width);
    PutU16(file, height);
    // The size counts everything after the 4-byte header, line numbers included.
    file.resize(4 + dataBytes, 0x11);
    return MakeDisReader(std::make_unique<MemoryStream>(file));
  };
  // 300 lines of 2 + 900 bytes (270600) for 90000 pixels, which may miss up
  // to 8 times what the data gives: 10000 pixels, 30067 bytes, must be there.
  struct Case {
    uint16_t Width, Height;
    size_t DataBytes;
    uint8_t Status;
  } cases[] = {
      {300, 300, 30067, StatusOk}, {300, 300, 30066, StatusBadFormat}, {65535, 65535, 26, StatusBadFormat},
      {100, 100, 10, StatusOk},  // small: 65536 pixels may be missing
      {100, 100, 0, StatusBadFormat},  // no pixel data at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + ", " + std::to_string(c.DataBytes));
    EXPECT_EQ(open(c.Width, c.Height, c.DataBytes)->Status, c.Status);
  }
  auto reader = open(300, 300, 30067);
  reader->Restart();
  EXPECT_EQ(Read(*reader, 300), Bytes(300, 0x11));
  // With the read above this makes 102 planes, or 34 lines. The data holds 33 whole lines (29766
  // bytes) and 301 bytes of the next, so the read after the loop starts past the end.
  for (int plane = 1; plane < 34 * 3; ++plane) Read(*reader, 300);
  EXPECT_EQ(Read(*reader, 300), Bytes(300, 0));  // a short read gives zeros
}
