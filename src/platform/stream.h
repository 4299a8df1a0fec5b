#pragma once
// Byte streams with the error model the picture readers rely on: after an
// error the status stays nonzero, reads deliver zeros, writes and seeks do
// nothing and position and size read as -1, until Reset.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum StreamStatus : int { StreamOk = 0, StreamError = 1 };

class DataStream {
 public:
  virtual ~DataStream() = default;

  // Fills all of buffer; a short or failed read sets the error status and
  // fills the whole buffer with zeros.
  void Read(void* buffer, uint32_t count);
  void Write(const void* buffer, uint32_t count);
  // 64-bit, so files and line stores beyond 2 GiB keep their places.
  int64_t GetPos();
  int64_t GetSize();
  void Seek(int64_t position);  // negative positions are taken as 0
  void Reset() { Status = StreamOk; }
  virtual void Flush() {}

  // Block buffering, for the reverse line reader's preload trick.
  virtual bool IsBuffered() const { return false; }
  virtual uint32_t BufferSize() const { return 0; }
  virtual uint32_t BufferOffset() const { return 0; }

  int Status = StreamOk;

 protected:
  // Each returns false on failure; the base turns that into the error state.
  virtual bool DoRead(void* buffer, uint32_t count) = 0;
  virtual bool DoWrite(const void* buffer, uint32_t count) = 0;
  virtual int64_t DoGetPos() = 0;
  virtual int64_t DoGetSize() = 0;
  virtual bool DoSeek(uint64_t position) = 0;
};

// Memory-backed stream: the line store of two-pass pictures, and the
// stand-in for files in tests. Seeking past the end and writing there
// zero-fills the gap, as a file would.
class MemoryStream : public DataStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes) : Bytes(std::move(bytes)) {}
  // A store that may never grow beyond maxSize bytes; writing past it fails.
  static std::unique_ptr<MemoryStream> WithLimit(uint64_t maxSize);

  std::vector<uint8_t> Bytes;
  uint64_t Limit = UINT64_MAX;

 protected:
  bool DoRead(void* buffer, uint32_t count) override;
  bool DoWrite(const void* buffer, uint32_t count) override;
  int64_t DoGetPos() override { return Position; }
  int64_t DoGetSize() override { return static_cast<int64_t>(Bytes.size()); }
  bool DoSeek(uint64_t position) override;

 private:
  uint64_t Position = 0;
};
