/*
 * Wraps the virtual Do calls in an error status that, once set, keeps further requests from
 * reaching them, and implements the stream held in memory. That stream's position is independent
 * of its size; only a write makes the vector grow.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

void DataStream::Read(void* buffer, uint32_t count) {
  if (count == 0) return;
  if (Status != StreamOk || !DoRead(buffer, count)) {
    Status = StreamError;
    // DoRead may have filled part of the buffer before it failed.
    std::memset(buffer, 0, count);
  }
}

void DataStream::Write(const void* buffer, uint32_t count) {
  if (Status != StreamOk || count == 0) return;
  if (!DoWrite(buffer, count)) Status = StreamError;
}

int64_t DataStream::GetPos() {
  if (Status != StreamOk) return -1;
  int64_t pos = DoGetPos();
  if (pos < 0) {
    Status = StreamError;
    return -1;
  }
  return pos;
}

int64_t DataStream::GetSize() {
  if (Status != StreamOk) return -1;
  int64_t size = DoGetSize();
  if (size < 0) {
    Status = StreamError;
    return -1;
  }
  return size;
}

void DataStream::Seek(int64_t position) {
  if (Status != StreamOk) return;
  // Clamped before the cast, which would turn -1 into a huge unsigned position.
  if (!DoSeek(static_cast<uint64_t>(std::max<int64_t>(position, 0)))) Status = StreamError;
}

std::unique_ptr<MemoryStream> MemoryStream::WithLimit(uint64_t maxSize) {
  auto stream = std::make_unique<MemoryStream>();
  stream->Limit = maxSize;
  // Taking the whole capacity now means that later writes up to the limit do not reallocate.
  stream->Bytes.reserve(maxSize);
  return stream;
}

bool MemoryStream::DoRead(void* buffer, uint32_t count) {
  // The first test keeps the unsigned subtraction from wrapping when a seek went past the end, as
  // with position 12 and size 10.
  if (Position > Bytes.size() || Bytes.size() - Position < count) return false;
  std::memcpy(buffer, Bytes.data() + Position, count);
  Position += count;
  return true;
}

bool MemoryStream::DoWrite(const void* buffer, uint32_t count) {
  uint64_t end = Position + count;
  if (end > Limit) return false;
  if (end > Bytes.size()) Bytes.resize(end);
  std::memcpy(Bytes.data() + Position, buffer, count);
  Position = end;
  return true;
}

bool MemoryStream::DoSeek(uint64_t position) {
  if (position > Limit) return false;
  Position = position;
  return true;
}
