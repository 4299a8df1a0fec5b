#include "platform/files.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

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

int OpenForCreating(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, true);
  if (!path) return -1;
  int fd = open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    if (name == "." || name == "..") continue;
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

bool ReplaceFile(const std::string& sourceDosName, const std::string& targetDosName) {
  std::optional<std::string> source = HostPath(sourceDosName, false);
  std::optional<std::string> target = HostPath(targetDosName, true);
  return source && target && rename(source->c_str(), target->c_str()) == 0;
}

bool RemoveFile(const std::string& dosName) {
  std::optional<std::string> path = HostPath(dosName, false);
  return path && unlink(path->c_str()) == 0;
}

std::string HostPathOf(const std::string& dosName) { return HostPath(dosName, true).value_or(""); }
