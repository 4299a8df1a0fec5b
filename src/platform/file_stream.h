#pragma once
// Streams on host files. Both own their descriptor and close it when
// destroyed; a descriptor below 0 (a failed open) gives a stream in the
// error state from the start.
#include <cstdint>
#include <vector>

#include "platform/stream.h"

// Every call goes straight to the file: DIS and PCX input, histogram files.
class FileStream : public DataStream {
 public:
  explicit FileStream(int fd);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

 protected:
  bool DoRead(void* buffer, uint32_t count) override;
  bool DoWrite(const void* buffer, uint32_t count) override;
  int64_t DoGetPos() override;
  int64_t DoGetSize() override;
  bool DoSeek(uint64_t position) override;

 private:
  int Fd;
};

// A file seen through one block of BlockSize bytes. The block mirrors the
// file bytes [BlockStart, BlockStart + BlockFill); reads and writes inside it
// touch only memory, and written bytes go to the file on Flush, when the
// block moves on, and on destruction. A write that fails there sets the
// error status, so a writer's owner calls Flush before it tests Status.
class BufferedFileStream : public DataStream {
 public:
  static constexpr uint32_t BlockSize = 16384;

  explicit BufferedFileStream(int fd);
  ~BufferedFileStream() override;
  BufferedFileStream(const BufferedFileStream&) = delete;
  BufferedFileStream& operator=(const BufferedFileStream&) = delete;

  void Flush() override;
  bool IsBuffered() const override { return true; }
  uint32_t BufferSize() const override { return BlockSize; }
  uint32_t BufferOffset() const override { return BlockPos; }

  // Host calls made so far (read, write, stat): lets tests prove that a seek
  // inside the block stays in memory.
  uint32_t SystemCalls() const { return Calls; }

 protected:
  bool DoRead(void* buffer, uint32_t count) override;
  bool DoWrite(const void* buffer, uint32_t count) override;
  int64_t DoGetPos() override { return BlockStart + BlockPos; }
  int64_t DoGetSize() override;
  bool DoSeek(uint64_t position) override;

 private:
  bool WriteBack();           // the block's bytes to the file, when dirty
  bool MoveBlock(int64_t to);  // writes back, then starts an empty block at `to`

  int Fd;
  std::vector<uint8_t> Block;
  int64_t BlockStart = 0;
  uint32_t BlockFill = 0;  // bytes of the block that mirror the file
  uint32_t BlockPos = 0;   // the stream position inside the block
  bool Dirty = false;      // [0, BlockFill) must be written back
  uint32_t Calls = 0;
};
