/*
 * Puts the byte stream interface on a host descriptor in two ways. The direct stream hands its
 * requests to read, write and lseek and leaves the position to the kernel. The block stream tracks
 * its own position and uses pread and pwrite, so the kernel's offset plays no part. Its reads,
 * writes and seeks share one block, whose changed bytes are stored before it moves.
 */
#include "platform/file_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads until count bytes arrived; false on end of file or error.
bool ReadFully(int fd, uint8_t* buffer, size_t count) {
  while (count > 0) {
    ssize_t got = read(fd, buffer, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const uint8_t* buffer, size_t count) {
  while (count > 0) {
    ssize_t put = write(fd, buffer, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buffer += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool WriteFullyAt(int fd, const uint8_t* buffer, size_t count, int64_t offset) {
  while (count > 0) {
    ssize_t put = pwrite(fd, buffer, count, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buffer += put;
    count -= static_cast<size_t>(put);
    // The offset advances with the buffer: after 4096 of 10000 bytes at offset 500, the other 5904
    // go to 4596.
    offset += put;
  }
  return true;
}

int64_t FileSize(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  return info.st_size;
}

}  // namespace

FileStream::FileStream(int fd) : Fd(fd) {
  if (Fd < 0) Status = StreamError;
}

FileStream::~FileStream() {
  if (Fd >= 0) close(Fd);
}

bool FileStream::DoRead(void* buffer, uint32_t count) {
  return ReadFully(Fd, static_cast<uint8_t*>(buffer), count);
}

bool FileStream::DoWrite(const void* buffer, uint32_t count) {
  return WriteFully(Fd, static_cast<const uint8_t*>(buffer), count);
}

int64_t FileStream::DoGetPos() { return lseek(Fd, 0, SEEK_CUR); }

int64_t FileStream::DoGetSize() { return FileSize(Fd); }

bool FileStream::DoSeek(uint64_t position) {
  return position <= INT64_MAX && lseek(Fd, static_cast<off_t>(position), SEEK_SET) >= 0;
}

BufferedFileStream::BufferedFileStream(int fd) : Fd(fd), Block(BlockSize) {
  if (Fd < 0) Status = StreamError;
}

BufferedFileStream::~BufferedFileStream() {
  if (Fd < 0) return;
  WriteBack();  // nobody is left to hear of a failure here
  close(Fd);
}

void BufferedFileStream::Flush() {
  if (Fd >= 0 && !WriteBack()) Status = StreamError;
}

bool BufferedFileStream::WriteBack() {
  if (!Dirty) return true;
  Dirty = false;  // a failed block is not tried again
  ++Calls;
  return WriteFullyAt(Fd, Block.data(), BlockFill, BlockStart);
}

bool BufferedFileStream::MoveBlock(int64_t to) {
  // Must come first, since the write-back takes its offset and length from BlockStart and
  // BlockFill. The block moves even when this fails.
  bool written = WriteBack();
  BlockStart = to;
  BlockFill = 0;
  BlockPos = 0;
  return written;
}

bool BufferedFileStream::DoRead(void* buffer, uint32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (BlockPos == BlockFill) {
      // The new block begins exactly here, so that reading one byte at
      // p - BlockSize leaves the whole block before p in memory.
      if (!MoveBlock(BlockStart + BlockPos)) return false;
      ssize_t got;
      do {
        ++Calls;
        got = pread(Fd, Block.data(), BlockSize, BlockStart);
      } while (got < 0 && errno == EINTR);
      // Bytes copied before the end of file stay in buffer here; on false, Read in the base class
      // zeroes all of it.
      if (got <= 0) return false;
      BlockFill = static_cast<uint32_t>(got);
    }
    uint32_t part = std::min(count, BlockFill - BlockPos);
    std::memcpy(out, Block.data() + BlockPos, part);
    BlockPos += part;
    out += part;
    count -= part;
  }
  return true;
}

bool BufferedFileStream::DoWrite(const void* buffer, uint32_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    // Nothing is loaded before writing: BlockPos never exceeds BlockFill, so new bytes leave no
    // gap and the write-back covers only bytes that were read or written.
    if (BlockPos == BlockSize && !MoveBlock(BlockStart + BlockPos)) return false;
    uint32_t part = std::min(count, BlockSize - BlockPos);
    std::memcpy(Block.data() + BlockPos, in, part);
    BlockPos += part;
    // With BlockFill 100, writing 10 bytes at 40 leaves it at 100; writing 80 there raises it to
    // 120.
    BlockFill = std::max(BlockFill, BlockPos);
    Dirty = true;
    in += part;
    count -= part;
  }
  return true;
}

int64_t BufferedFileStream::DoGetSize() {
  ++Calls;
  int64_t size = FileSize(Fd);
  // Unwritten bytes may reach past the file's end: a 100-byte file with a dirty block of 150 bytes
  // at 0 has size 150.
  if (size >= 0 && Dirty) size = std::max(size, BlockStart + BlockFill);
  return size;
}

bool BufferedFileStream::DoSeek(uint64_t to) {
  if (to > INT64_MAX) return false;
  const auto position = static_cast<int64_t>(to);
  // The end itself counts as inside, so appending goes on in the same block. With BlockStart 1000
  // and BlockFill 200, 1200 stays and 1201 moves the block.
  if (position >= BlockStart && position <= BlockStart + BlockFill) {
    BlockPos = static_cast<uint32_t>(position - BlockStart);
    return true;
  }
  return MoveBlock(position);
}
