#pragma once
// Where a conversion's bytes go: a host file that appears only when whole,
// memory, or a caller's write function; or nowhere (pixels, counting).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "huevat/huevat.h"
#include "platform/stream.h"

enum class TargetKind { File, Memory, Callback, Pixels, Count };

struct OutputTarget {
  TargetKind Kind = TargetKind::Pixels;
  std::string Extension;  // the writer's table row; empty without a writer
  std::string Path;       // File
  hv_write_fn Write = nullptr;  // Callback
  void* WriteUser = nullptr;
  std::vector<uint8_t> MemoryBytes;  // Memory, once the conversion succeeded
};

// A new hidden file beside path, renamed over it by Commit. A path that is
// not a regular file (a device, a pipe) is written directly.
class HostOutputFile {
 public:
  explicit HostOutputFile(std::string path);
  ~HostOutputFile();  // removes the hidden file unless committed
  HostOutputFile(const HostOutputFile&) = delete;
  HostOutputFile& operator=(const HostOutputFile&) = delete;
  // A buffered stream on the file (error state when it could not be made);
  // taken once.
  std::unique_ptr<DataStream> TakeStream();
  bool Ok() const { return Fd >= 0; }
  // After the stream was closed: true when the file is in place.
  bool Commit();

 private:
  std::string Target;
  std::string Temporary;  // empty when written directly
  int Fd = -1;
  bool Committed = false;
};

// Bytes handed to a write function in file order. Writers go back only to
// fill a gap they left near the start (a palette), so the bytes are held
// until a good deal follows them; a seek back past what was handed out
// fails the stream.
class CallbackStream : public DataStream {
 public:
  CallbackStream(hv_write_fn write, void* user) : WriteFn(write), User(user) {}
  void Flush() override;

 protected:
  bool DoRead(void*, uint32_t) override { return false; }
  bool DoWrite(const void* buffer, uint32_t count) override;
  int64_t DoGetPos() override { return static_cast<int64_t>(Position); }
  int64_t DoGetSize() override { return static_cast<int64_t>(Base + Held.size()); }
  bool DoSeek(uint64_t position) override;

 private:
  bool Hand(size_t count);
  static constexpr size_t HoldLimit = size_t{1} << 20;
  hv_write_fn WriteFn;
  void* User;
  uint64_t Base = 0;  // file offset of Held[0]
  uint64_t Position = 0;
  std::vector<uint8_t> Held;
  bool Failed = false;
};

// Reads bytes shared with the image that holds them, without a copy.
class SharedBytesStream : public DataStream {
 public:
  explicit SharedBytesStream(std::shared_ptr<const std::vector<uint8_t>> bytes) : Bytes(std::move(bytes)) {}

 protected:
  bool DoRead(void* buffer, uint32_t count) override;
  bool DoWrite(const void*, uint32_t) override { return false; }
  int64_t DoGetPos() override { return static_cast<int64_t>(Position); }
  int64_t DoGetSize() override { return static_cast<int64_t>(Bytes->size()); }
  bool DoSeek(uint64_t position) override;

 private:
  std::shared_ptr<const std::vector<uint8_t>> Bytes;
  uint64_t Position = 0;
};
