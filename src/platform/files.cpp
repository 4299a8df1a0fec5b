#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_stream.h"

namespace {

// The host's names are UTF-8: only the ASCII letters change case.
std::string AsciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool HasDrive(const std::string& dosName) { return dosName.size() >= 2 && dosName[1] == ':'; }

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entry of hostDir that stands for one DOS name component. Of several
// entries that differ only in case, the smallest host name is taken so that
// the choice does not depend on the directory's order.
std::optional<std::string> FindEntry(const std::string& hostDir, const std::string& component) {
  struct stat info {};
  if (lstat(Join(hostDir, component).c_str(), &info) == 0) return component;
  DIR* dir = opendir(hostDir.empty() ? "." : hostDir.c_str());
  if (!dir) return std::nullopt;
  std::string wanted = AsciiUpper(component);
  std::optional<std::string> best;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (AsciiUpper(name) == wanted && (!best || name < *best)) best = name;
  }
  closedir(dir);
  return best;
}

// The host path of a DOS name, every component matched case-insensitively.
// With forCreate a missing last component is taken in lower case, as a new
// file gets it; otherwise a missing component means no such name.
std::optional<std::string> HostPath(const std::string& dosName, bool forCreate) {
  if (dosName.empty() || HasDrive(dosName)) return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  for (char c : dosName) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  bool absolute = dosName[0] == '\\' || dosName[0] == '/';
  std::string path = absolute ? "/" : "";
  if (parts.empty()) return absolute ? path : ".";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") {
      path = Join(path, parts[i]);
      continue;
    }
    std::optional<std::string> found = FindEntry(path, parts[i]);
    if (found)
      path = Join(path, *found);
    else if (forCreate && i + 1 == parts.size())
      path = Join(path, AsciiLower(parts[i]));
    else
      return std::nullopt;
  }
  return path;
}

std::optional<std::string> CanonicalPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string result = real;
  free(real);
  return result;
}

// Byte length of the character at text[i]: a UTF-8 sequence counts as one.
size_t CharLength(const std::string& text, size_t i) {
  size_t length = 1;
  if (static_cast<unsigned char>(text[i]) >= 0xC0)
    while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
      ++length;
  return length;
}

// "*" any run of characters, dots included; "?" exactly one character.
bool WildcardMatch(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharLength(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      starN += CharLength(name, starN);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int OpenForReading(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, false);
  if (!path) return -1;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenDirectly(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd;
}

std::string DirectoryOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where writing through a chain of symbolic links ends up; none for a loop.
std::optional<std::string> FinalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char link[PATH_MAX];
    ssize_t length = readlink(path.c_str(), link, sizeof link);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof link)) return std::nullopt;
    std::string target(link, static_cast<size_t>(length));
    path = target[0] == '/' ? target : Join(DirectoryOfPath(path), target);
  }
  return std::nullopt;
}

constexpr const char* WorkingFileMark = ".huevat-";

bool IsWorkingFile(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(WorkingFileMark) != std::string::npos;
}

// Workers of a parallel batch create, commit and discard outputs at once.
std::mutex& OutputsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<bool> UnnamedAllowed{true};

// A unique hidden name `.<name>.huevat-XXXXXX` beside target, taken with
// make(path), which fails with EEXIST when somebody has that name already,
// so no file of the user's is ever touched. The result of make, -1 on failure.
int TakeHiddenName(const std::string& target, std::string& hidden, const std::function<int(const std::string&)>& make) {
  static std::mutex generatorMutex;
  static std::mt19937 generator(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The hidden name must fit where the target's name fitted.
  size_t room = NAME_MAX - 1 - std::char_traits<char>::length(WorkingFileMark) - 6;
  if (name.size() > room) {
    name.resize(room);
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, ' ');
    {
      std::lock_guard<std::mutex> lock(generatorMutex);
      for (char& c : suffix) c = Letters[generator() % (sizeof Letters - 1)];
    }
    hidden = directory + "." + name + WorkingFileMark + suffix;
    int result = make(hidden);
    if (result >= 0 || errno != EEXIST) return result;
  }
  return -1;
}

// A working file in target's directory: unnamed (O_TMPFILE) where the file
// system allows, so that a run killed outright leaves nothing behind; a
// hidden name otherwise, empty `temporary` for the unnamed kind.
int CreateWorkingFile(const std::string& target, std::string& temporary) {
  temporary.clear();
#ifdef O_TMPFILE
  if (UnnamedAllowed) {
    int fd = open(DirectoryOfPath(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
  }
#endif
  return TakeHiddenName(target, temporary, [](const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  });
}

// Gives an unnamed working file a hidden name beside its target, the step
// before the rename that a name needs.
bool NameWorkingFile(int fd, const std::string& target, std::string& hidden) {
  return TakeHiddenName(target, hidden, [fd](const std::string& path) {
           // Through /proc an unprivileged process may link its own file;
           // AT_EMPTY_PATH needs a capability.
           std::string self = "/proc/self/fd/" + std::to_string(fd);
           if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
           if (errno == EEXIST) return -1;
           return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
         }) == 0;
}

struct PendingOutput {
  std::string DosName;
  std::string Temporary;  // host paths; no Temporary for an unnamed file,
  std::string Target;
  int Unnamed = -1;  // which is kept open here until it is named or dropped
};

std::vector<PendingOutput>& PendingOutputs() {
  static std::vector<PendingOutput> pending;
  return pending;
}

// Drops a working file that will not be committed.
void Drop(const PendingOutput& p) {
  if (p.Unnamed >= 0)
    close(p.Unnamed);
  else
    unlink(p.Temporary.c_str());
}

int OpenForCreating(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, true);
  if (!path) return -1;
  std::optional<std::string> target = FinalTarget(*path);
  struct stat info {};
  bool exists = target && stat(target->c_str(), &info) == 0;
  // A device or pipe has no place beside it for a temporary file; a
  // directory fails to open here, as it should.
  if (!target || (exists && !S_ISREG(info.st_mode))) return OpenDirectly(*path);
  DiscardOutputFile(dosName);
  std::string temporary;
  int fd = CreateWorkingFile(*target, temporary);
  if (fd < 0) return -1;
  // A replaced file keeps its permissions; a new one gets the usual ones.
  if (exists) fchmod(fd, info.st_mode & 0777);
  int kept = -1;
  if (temporary.empty()) {
    // The stream closes its own descriptor; the file lives on through this one.
    kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
      close(fd);
      return -1;
    }
  }
  std::lock_guard<std::mutex> lock(OutputsMutex());
  PendingOutputs().push_back({dosName, temporary, *target, kept});
  return fd;
}

std::unique_ptr<DataStream> MakeStream(int fd, bool buffered) {
  if (buffered) return std::make_unique<BufferedFileStream>(fd);
  return std::make_unique<FileStream>(fd);
}

}  // namespace

std::unique_ptr<DataStream> OpenInputFile(const std::string& dosName, bool buffered) {
  return MakeStream(OpenForReading(dosName), buffered);
}

std::unique_ptr<DataStream> CreateOutputFile(const std::string& dosName, bool buffered) {
  return MakeStream(OpenForCreating(dosName), buffered);
}

bool FileExists(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, false);
  struct stat info {};
  return path && stat(path->c_str(), &info) == 0;
}

bool DirectoryExists(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, false);
  struct stat info {};
  return path && stat(path->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> SearchFiles(const std::string& dosPattern) {
  std::string pattern = dosPattern;
  std::replace(pattern.begin(), pattern.end(), '/', '\\');
  if (HasDrive(pattern)) return {};
  size_t slash = pattern.rfind('\\');
  std::string dirPart = slash == std::string::npos ? "" : pattern.substr(0, slash == 0 ? 1 : slash);
  std::string namePart = AsciiUpper(slash == std::string::npos ? pattern : pattern.substr(slash + 1));
  if (namePart.empty()) return {};
  std::optional<std::string> hostDir = dirPart.empty() ? std::optional<std::string>("") : HostPath(dirPart, false);
  if (!hostDir) return {};

  std::vector<std::string> found;
  DIR* dir = opendir(hostDir->empty() ? "." : hostDir->c_str());
  if (!dir) return {};
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || IsWorkingFile(name)) continue;
    std::string upper = AsciiUpper(name);
    // The program's own working files (temporary saves, lock companions).
    if (name[0] == '.' && upper.find(".HUEVAT-") != std::string::npos) continue;
    if (namePart != "*.*" && !WildcardMatch(namePart, upper)) continue;
    struct stat info {};
    if (stat(Join(*hostDir, name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) found.push_back(upper);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  // Host names that differ only in case would all open the same file.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

namespace {

// Components between separators; a leading separator gives an empty first one.
std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> parts(1);
  for (char c : name) {
    if (c == '\\' || c == '/')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

}  // namespace

std::string ShownName(const std::string& dosName, const std::string& written, bool created) {
  std::vector<std::string> dos = Components(dosName);
  std::vector<std::string> user = Components(written);
  if (user.size() != dos.size()) user = dos;
  std::string shown;
  std::string path = dosName.empty() || (dos[0].empty() && dos.size() > 1) ? "/" : "";
  bool onDisk = !HasDrive(dosName);  // the directories so far exist
  for (size_t i = 0; i < dos.size(); ++i) {
    if (i > 0) shown += '/';
    const std::string& part = dos[i];
    if (part.empty() || part == "." || part == "..") {
      shown += user[i];
      if (!part.empty()) path = Join(path, part);
      continue;
    }
    std::optional<std::string> found = onDisk ? FindEntry(path, part) : std::nullopt;
    if (found) {
      shown += *found;
      path = Join(path, *found);
      continue;
    }
    onDisk = false;
    shown += created && i + 1 == dos.size() ? AsciiLower(part) : user[i];
  }
  return shown;
}

std::string FullPathName(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, true);
  if (!path) {
    std::string fallback = AsciiUpper(dosName);
    std::replace(fallback.begin(), fallback.end(), '/', '\\');
    return fallback;
  }
  std::optional<std::string> full = CanonicalPath(*path);
  if (!full) {
    size_t slash = path->rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path->substr(0, slash));
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    std::optional<std::string> canonicalDir = CanonicalPath(dir);
    full = canonicalDir ? Join(*canonicalDir, name) : *path;
  }
  std::string result = AsciiUpper(*full);
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

bool CommitOutputFile(const std::string& dosName) {
  std::unique_lock<std::mutex> lock(OutputsMutex());
  auto& pending = PendingOutputs();
  auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingOutput& p) { return p.DosName == dosName; });
  if (found == pending.end()) return true;
  PendingOutput output = std::move(*found);
  pending.erase(found);
  lock.unlock();
  if (output.Unnamed >= 0) {
    bool named = NameWorkingFile(output.Unnamed, output.Target, output.Temporary);
    close(output.Unnamed);
    if (!named) return false;
  }
  bool renamed = rename(output.Temporary.c_str(), output.Target.c_str()) == 0;
  if (!renamed) unlink(output.Temporary.c_str());
  return renamed;
}

void DiscardOutputFile(const std::string& dosName) {
  std::lock_guard<std::mutex> lock(OutputsMutex());
  auto& pending = PendingOutputs();
  std::erase_if(pending, [&](const PendingOutput& p) {
    if (p.DosName != dosName) return false;
    Drop(p);
    return true;
  });
}

void DiscardOutputFiles() {
  std::lock_guard<std::mutex> lock(OutputsMutex());
  for (const PendingOutput& p : PendingOutputs()) Drop(p);
  PendingOutputs().clear();
}

void AllowUnnamedWorkingFiles(bool allowed) { UnnamedAllowed = allowed; }

std::string HostPathOf(const std::string& dosName) { return HostPath(dosName, true).value_or(""); }
