/*
 * Checks that the buffered and the unbuffered file stream behave alike and that the buffered one
 * saves system calls. A BufferedFileStream keeps one block of 16384 bytes; seeks and reads inside
 * it need no call, and writes wait there until a flush, a change of block or the end of the
 * stream. SystemCalls and BufferOffset make this visible, and a MemoryStream fed the same edits
 * serves as the reference. An error stays in Status until Reset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "platform/file_stream.h"
#include "platform/files.h"
#include "../support/test_support.h"

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The values repeat after 251 bytes, which does not divide 16384, so data taken from the wrong
  // block differs from what is expected. Bytes 0, 1 and 36 are 0, 7 and 1.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 % 251);
  return bytes;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + count);
}

std::vector<uint8_t> ReadAt(DataStream& stream, int32_t position, uint32_t count) {
  std::vector<uint8_t> bytes(count);
  stream.Seek(position);
  stream.Read(bytes.data(), count);
  return bytes;
}

int OpenRead(const std::filesystem::path& path) { return open(path.c_str(), O_RDONLY); }
// Opened for reading too, since the edit script reads back bytes it has written.
int OpenCreate(const std::filesystem::path& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); }

}  // namespace

TEST(BufferedFileStream, SeeksInsideTheBlockStayInMemory) {
  TempDir dir;
  std::vector<uint8_t> file = Pattern(40000);
  WriteFileBytes(dir / "data", file);
  BufferedFileStream stream(OpenRead(dir / "data"));

  EXPECT_EQ(ReadAt(stream, 0, 10), Slice(file, 0, 10));
  EXPECT_EQ(stream.SystemCalls(), 1u);
  EXPECT_EQ(ReadAt(stream, 5000, 300), Slice(file, 5000, 300));
  // Byte 16383 is the last one of the block that the first read loaded.
  EXPECT_EQ(ReadAt(stream, 16383, 1), Slice(file, 16383, 1));
  EXPECT_EQ(ReadAt(stream, 2, 2), Slice(file, 2, 2));
  EXPECT_EQ(stream.SystemCalls(), 1u);
  EXPECT_EQ(stream.BufferOffset(), 4u);

  // The reverse line reader's preload: standing at p = 30000 at the start
  // of its block, one byte read at p - 16384 brings in the whole block
  // before p, and then every line below p comes from memory.
  EXPECT_EQ(ReadAt(stream, 30000, 1), Slice(file, 30000, 1));
  EXPECT_EQ(stream.SystemCalls(), 2u);
  EXPECT_EQ(stream.BufferOffset(), 1u);
  EXPECT_EQ(ReadAt(stream, 30000 - 16384, 1), Slice(file, 13616, 1));
  EXPECT_EQ(stream.SystemCalls(), 3u);
  EXPECT_EQ(stream.BufferOffset(), 1u);
  // The lines start at 29400 and go down to 13800, all inside the block that spans 13616 to 29999.
  for (int32_t line = 30000 - 600; line >= 13616; line -= 600)
    ASSERT_EQ(ReadAt(stream, line, 600), Slice(file, line, 600));
  stream.Seek(29000);
  EXPECT_EQ(stream.BufferOffset(), 29000u - 13616u);
  EXPECT_EQ(stream.GetPos(), 29000);
  EXPECT_EQ(stream.SystemCalls(), 3u);

  // Reading on past the block loads the next one from where it stopped.
  EXPECT_EQ(ReadAt(stream, 29990, 20), Slice(file, 29990, 20));
  // Ten bytes came from the block in memory and ten from the next one, which starts at 30000, so a
  // single load was enough.
  EXPECT_EQ(stream.SystemCalls(), 4u);
  EXPECT_TRUE(stream.IsBuffered());
  EXPECT_EQ(stream.BufferSize(), 16384u);
  EXPECT_EQ(stream.Status, StreamOk);
}

TEST(BufferedFileStream, WritesStayInTheBlockUntilFlushed) {
  TempDir dir;
  BufferedFileStream stream(OpenCreate(dir / "out"));
  stream.Write("HEADER----", 10);
  stream.Seek(6);
  stream.Write("++", 2);
  stream.Seek(10);
  stream.Write("tail", 4);
  EXPECT_EQ(stream.SystemCalls(), 0u);
  EXPECT_EQ(stream.GetPos(), 14);
  EXPECT_EQ(ReadFileBytes(dir / "out").size(), 0u);
  stream.Flush();
  EXPECT_EQ(stream.Status, StreamOk);
  std::string expected = "HEADER++--tail";
  EXPECT_EQ(ReadFileBytes(dir / "out"), std::vector<uint8_t>(expected.begin(), expected.end()));
}

// The same edits on a file stream and on a memory stream give the same bytes:
// sequential lines across block borders, a palette written back into the
// header after the lines, reads of written data, a gap after the end.
TEST(FileStreams, EditsGiveTheSameBytesAsAMemoryStream) {
  std::vector<std::function<void(DataStream&)>> script = {
      [](DataStream& s) { s.Write(Pattern(18).data(), 18); },
      [](DataStream& s) {
        std::vector<uint8_t> line(1000, 0xAB);
        for (int i = 0; i < 40; ++i) {
          // Numbers the lines, so that two swapped ones would not compare equal.
          line[0] = static_cast<uint8_t>(i);
          s.Write(line.data(), 1000);
        }
      },
      [](DataStream& s) {
        int32_t back = s.GetPos();
        std::vector<uint8_t> palette(768, 0x3C);
        s.Seek(18);
        s.Write(palette.data(), 768);
        s.Seek(back);
      },
      [](DataStream& s) {
        uint8_t read[5];
        s.Seek(16380);
        s.Read(read, 5);
        s.Seek(20000);
        s.Write(read, 5);
      },
      [](DataStream& s) {
        // The lines end at 18 + 40 * 1000 = 40018. Writing 20000 bytes beyond that leaves a gap,
        // which a file shows as zeros, so the memory stream has to fill it the same way.
        s.Seek(40018 + 20000);
        s.Write("end", 3);
      },
  };
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    TempDir dir;
    MemoryStream reference;
    std::unique_ptr<DataStream> file;
    if (buffered)
      file = std::make_unique<BufferedFileStream>(OpenCreate(dir / "out"));
    else
      file = std::make_unique<FileStream>(OpenCreate(dir / "out"));
    for (auto& step : script) {
      step(reference);
      step(*file);
      ASSERT_EQ(file->GetPos(), reference.GetPos());
      // The size has to include bytes that still wait in the block, since the script does not
      // flush.
      ASSERT_EQ(file->GetSize(), reference.GetSize());
    }
    EXPECT_EQ(file->Status, StreamOk);
    // Ending the stream writes out what is left in its block; before that the file on disk may be
    // short.
    file.reset();
    EXPECT_EQ(ReadFileBytes(dir / "out"), reference.Bytes);
  }
}

TEST(FileStreams, ShortReadGivesZerosAndTheErrorModel) {
  TempDir dir;
  WriteFileBytes(dir / "data", {1, 2, 3, 4, 5});
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    std::unique_ptr<DataStream> stream;
    if (buffered)
      stream = std::make_unique<BufferedFileStream>(OpenRead(dir / "data"));
    else
      stream = std::make_unique<FileStream>(OpenRead(dir / "data"));
    EXPECT_EQ(stream->GetSize(), 5);
    // Only 2 of the 4 bytes exist. The whole buffer then comes back as zeros, without the 4 and 5
    // that could be read.
    EXPECT_EQ(ReadAt(*stream, 3, 4), std::vector<uint8_t>(4, 0));
    EXPECT_NE(stream->Status, StreamOk);
    EXPECT_EQ(stream->GetPos(), -1);
    // The pending error blocks this read although both bytes exist; the Reset below lifts it.
    EXPECT_EQ(ReadAt(*stream, 0, 2), std::vector<uint8_t>(2, 0));
    stream->Reset();
    stream->Seek(-7);
    EXPECT_EQ(stream->GetPos(), 0);
    EXPECT_EQ(ReadAt(*stream, 1, 3), (std::vector<uint8_t>{2, 3, 4}));
  }
}

TEST(FileStreams, FailedOpenGivesAnErrorStatus) {
  EXPECT_NE(FileStream(-1).Status, StreamOk);
  EXPECT_NE(BufferedFileStream(-1).Status, StreamOk);
}

TEST(FileStreams, OutputOnAFullDiskSetsTheErrorStatus) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::vector<uint8_t> line(100, 7);

  // Opening /dev/full succeeds, and each write to it then fails for lack of space.
  std::unique_ptr<DataStream> plain = CreateOutputFile("\\DEV\\FULL", false);
  ASSERT_EQ(plain->Status, StreamOk);
  plain->Write(line.data(), 100);
  EXPECT_NE(plain->Status, StreamOk);

  // Buffered: a small file only fails when the block is written out, so the
  // owner flushes before it looks at the status.
  std::unique_ptr<DataStream> buffered = CreateOutputFile("\\DEV\\FULL", true);
  ASSERT_EQ(buffered->Status, StreamOk);
  buffered->Write(line.data(), 100);
  EXPECT_EQ(buffered->Status, StreamOk);
  buffered->Flush();
  EXPECT_NE(buffered->Status, StreamOk);

  // A picture bigger than the block fails while it is written.
  std::unique_ptr<DataStream> big = CreateOutputFile("\\DEV\\FULL", true);
  // 200 * 100 = 20000 bytes exceed the 16384 of the block, so it has to be written out inside the
  // loop and the error shows without a flush.
  for (int i = 0; i < 200; ++i) big->Write(line.data(), 100);
  EXPECT_NE(big->Status, StreamOk);
}
