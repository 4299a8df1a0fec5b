#pragma once
// Runs that share a file take turns through an flock on its companion
// ".<name>.huevat-lock" beside it. The file itself cannot carry the lock:
// every save renames a new file over the name.
#include <functional>
#include <memory>
#include <string>

class CompanionLock {
 public:
  explicit CompanionLock(int fd) : Fd(fd) {}
  ~CompanionLock();
  CompanionLock(const CompanionLock&) = delete;
  CompanionLock& operator=(const CompanionLock&) = delete;

 private:
  int Fd;
};

// The companion's host path for a DOS name; empty when its directory is missing.
std::string CompanionLockPath(const std::string& dosName);
// Waits until this process holds the lock of dosName's companion and keeps
// it while the result lives. onWait is called once when another process
// holds it. A break while waiting ends the program (exit code 255). Null
// when no lock can be had here (a directory without write access, a file
// system without flock): the run then goes on unlocked, as before.
std::unique_ptr<CompanionLock> LockCompanion(const std::string& dosName, const std::function<void()>& onWait);
