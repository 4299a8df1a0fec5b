#include "platform/file_lock.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/breaks.h"
#include "platform/files.h"

CompanionLock::~CompanionLock() { close(Fd); }

std::string CompanionLockPath(const std::string& dosName) {
  std::string path = HostPathOf(dosName);
  if (path.empty()) return path;
  size_t slash = path.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // Never removed: a process waiting on a removed companion would hold a
  // lock nobody else sees.
  return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".huevat-lock";
}

std::unique_ptr<CompanionLock> LockCompanion(const std::string& dosName, const std::function<void()>& onWait) {
  std::string path = CompanionLockPath(dosName);
  if (path.empty()) return nullptr;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Another user's companion: flock needs no write access.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto lock = std::make_unique<CompanionLock>(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return nullptr;
  onWait();
  // Polled rather than blocking: a Ctrl-C that lands just before a blocking
  // flock would not interrupt it, and the wait would outlast the break.
  for (;;) {
    CheckBreak();
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return nullptr;
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
}
