/*
 * Carries finished bytes to a host file, written under a hidden name and then renamed into place,
 * or to a caller's function in file order, and reads shared bytes back as a stream. HostOutputFile
 * has a fixed order of use: construct it, ask Ok, take the stream, destroy that, then Commit.
 * CallbackStream keeps the tail of the output in memory so that a writer can still go back and
 * fill a gap.
 */
#include "api/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/file_stream.h"

namespace {

// The program's own mark, so its directory searches pass these files over.
constexpr char WorkingMark[] = ".huevat-";

int CreateBeside(const std::string& target, std::string& temporary) {
  thread_local std::mt19937 generator(std::random_device{}());
  static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The dot takes 1 character, the mark 8 and the suffix 6, so a NAME_MAX of 255 leaves 240 for
  // the name.
  size_t room = NAME_MAX - 1 - (sizeof WorkingMark - 1) - 6;
  if (name.size() > room) name.resize(room);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, ' ');
    for (char& c : suffix) c = Letters[generator() % (sizeof Letters - 1)];
    temporary = directory + "." + name + WorkingMark + suffix;
    int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another try; other errors would come back.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

HostOutputFile::HostOutputFile(std::string path) : Target(std::move(path)) {
  // A link is followed, so the file it names is replaced, not the link.
  std::string final = Target;
  if (char* resolved = realpath(Target.c_str(), nullptr)) {
    final = resolved;
    std::free(resolved);
  }
  struct stat info {};
  bool exists = stat(final.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    Fd = open(final.c_str(), O_WRONLY | O_CLOEXEC);
    return;
  }
  Target = final;
  Fd = CreateBeside(Target, Temporary);
  if (Fd < 0) {
    Temporary.clear();
    return;
  }
  // A replaced file keeps its permissions.
  if (exists) fchmod(Fd, info.st_mode & 0777);
}

HostOutputFile::~HostOutputFile() {
  if (!Committed && !Temporary.empty()) unlink(Temporary.c_str());
}

std::unique_ptr<DataStream> HostOutputFile::TakeStream() {
  int fd = Fd;
  Fd = -1;
  return std::make_unique<BufferedFileStream>(fd);
}

bool HostOutputFile::Commit() {
  if (Temporary.empty()) return Committed = true;
  if (rename(Temporary.c_str(), Target.c_str()) != 0) return false;
  return Committed = true;
}

bool CallbackStream::Hand(size_t count) {
  if (count == 0) return true;
  // After one failure the write function is not called again, and later writes are refused.
  if (!Failed && WriteFn(User, Held.data(), count) != 0) Failed = true;
  Held.erase(Held.begin(), Held.begin() + static_cast<std::ptrdiff_t>(count));
  Base += count;
  return !Failed;
}

bool CallbackStream::DoWrite(const void* buffer, uint32_t count) {
  if (Failed || Position < Base) return false;
  uint64_t offset = Position - Base;
  // A seek past the end leaves a gap, which is filled with zeros. Written straight through, 2 MiB
  // held hands out the first and keeps the second.
  if (offset + count > Held.size()) Held.resize(offset + count, 0);
  std::memcpy(Held.data() + offset, buffer, count);
  Position += count;
  // Bytes well behind the end are handed on; the writer is past them.
  if (Held.size() >= 2 * HoldLimit && Position == Base + Held.size()) return Hand(Held.size() - HoldLimit);
  return true;
}

bool CallbackStream::DoSeek(uint64_t position) {
  if (position < Base) return false;
  Position = position;
  return true;
}

void CallbackStream::Flush() {
  if (!Hand(Held.size())) Status = StreamError;
}

bool SharedBytesStream::DoRead(void* buffer, uint32_t count) {
  // DoSeek accepts any position, so the first test keeps the subtraction from wrapping. A short
  // read copies nothing and moves to the end.
  if (Position > Bytes->size() || Bytes->size() - Position < count) {
    Position = Bytes->size();
    return false;
  }
  std::memcpy(buffer, Bytes->data() + Position, count);
  Position += count;
  return true;
}

bool SharedBytesStream::DoSeek(uint64_t position) {
  Position = position;
  return true;
}
