/*
 * Checks the lock on a file that is taken through a hidden companion beside it, so the file itself
 * need not exist. LockCompanion returns an object that holds the lock for as long as it lives, and
 * Holder plays the competing process. The tests follow the companion's name, the life of the lock,
 * a wait ended by a break, and the failure without a directory.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "../support/test_support.h"
#include "platform/breaks.h"
#include "platform/program_exit.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

std::string Dos(const fs::path& path) {
  std::string name = path.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Another open of the companion: flock locks belong to an open file, so this
// stands for another process.
struct Holder {
  // Creates the companion when it is absent, so a test can hold the lock before LockCompanion
  // runs.
  explicit Holder(const fs::path& path) : Fd(open(path.c_str(), O_RDWR | O_CREAT, 0666)) {}
  ~Holder() { close(Fd); }
  bool TryLock() const { return flock(Fd, LOCK_EX | LOCK_NB) == 0; }
  int Fd;
};

TEST(FileLock, CompanionIsAHiddenWorkingFileBesideTheFile) {
  TempDir dir;
  fs::create_directory(dir / "Series");
  WriteFileBytes(dir / "Series" / "Common.KVT", {0});
  struct Case {
    fs::path File;
    fs::path Companion;
  } cases[] = {
      {dir / "Series" / "Common.KVT", dir / "Series" / ".Common.KVT.huevat-lock"},  // its name on disk
      {dir / "series" / "new.kvt", dir / "Series" / ".new.kvt.huevat-lock"},         // as it will be created
      {dir / "none" / "x.kvt", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CompanionLockPath(Dos(c.File)), c.Companion.string()) << c.File;
}

TEST(FileLock, HeldWhileTheLockLivesAndTheCompanionStays) {
  TempDir dir;
  int waits = 0;
  {
    std::unique_ptr<CompanionLock> lock = LockCompanion(Dos(dir / "h.kvt"), [&] { ++waits; });
    ASSERT_TRUE(lock);
    EXPECT_FALSE(Holder(dir / ".h.kvt.huevat-lock").TryLock());
  }
  EXPECT_EQ(waits, 0);
  // A flock belongs to the opened file, not to its name. If the release deleted the name, a waiter
  // could lock the old file while a newcomer locked a new one.
  EXPECT_TRUE(fs::exists(dir / ".h.kvt.huevat-lock"));
  EXPECT_FALSE(fs::exists(dir / "h.kvt"));
  EXPECT_TRUE(Holder(dir / ".h.kvt.huevat-lock").TryLock());
}

TEST(FileLock, WaiterSaysSoOnceAndABreakEndsTheWait) {
  TempDir dir;
  Holder other(dir / ".h.kvt.huevat-lock");
  ASSERT_TRUE(other.TryLock());
  int waits = 0;
  int code = -1;
  try {
    LockCompanion(Dos(dir / "h.kvt"), [&] {
      ++waits;
      RequestBreak();  // Ctrl-C while waiting
    });
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(code, 255);
  // The wait uses up the break request, so it does not end whatever runs next.
  EXPECT_FALSE(BreakRequested());
}

TEST(FileLock, NoLockWhereNoCompanionCanBeMade) {
  TempDir dir;
  int waits = 0;
  EXPECT_EQ(LockCompanion(Dos(dir / "missing" / "h.kvt"), [&] { ++waits; }), nullptr);
  EXPECT_EQ(waits, 0);
}

}  // namespace
