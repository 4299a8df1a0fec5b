/*
 * Works on DOS-style names purely as text, without touching the file system: upper case,
 * extensions, splitting paths, 8.3 shortening and wildcard patterns. The length limits and the
 * choice of capitals come from NameRules, so the same code serves hosts with different rules. Two
 * helpers carry most of it: LastSeparator finds where the last component starts, and
 * FindExtensionDot decides whether a name has an extension. The functions return new strings and
 * leave their arguments alone.
 */
#include "cli/names.h"

#include <algorithm>

namespace {

bool IsSeparator(char c) { return c == ':' || c == '\\'; }

// 1-based position of the last separator, 0 when there is none.
size_t LastSeparator(std::string_view path) {
  // The 1-based position of the separator is also the 0-based index of the character after it:
  // "C:\PICS\A.GIF" gives 8, and substr(8) is "A.GIF".
  size_t i = path.find_last_of(":\\");
  return i == std::string_view::npos ? 0 : i + 1;
}

// Code page 437 capitals for 81h..A7h; 0 keeps the character.
constexpr uint8_t Cp437Upper[0xA7 - 0x81 + 1] = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,  // 81..8D
    0, 0, 0, 0x92, 0, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59,                          // 8E..98
    0, 0, 0, 0, 0, 0, 0,                                                           // 99..9F
    0x41, 0x49, 0x4F, 0x55, 0xA5, 0, 0x41, 0x4F,                                   // A0..A7
};

}  // namespace

uint8_t UpperChar(uint8_t c, const NameRules& rules) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  // 84h is entry 3 of the table and becomes 8Eh; 8Eh is entry 13, which is 0, and stays as it is.
  if (rules.Cp437Upper && c >= 0x81 && c <= 0xA7) {
    uint8_t upper = Cp437Upper[c - 0x81];
    if (upper != 0) return upper;
  }
  return c;
}

std::string UpperCase(std::string_view text, const NameRules& rules) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(UpperChar(static_cast<uint8_t>(c), rules));
  return result;
}

ExtensionDot FindExtensionDot(std::string_view name, const NameRules& rules) {
  // In "..\PICS" the last dot is followed by a backslash, so it belongs to a directory and does
  // not count. A dot at the very end does count, so DefaultExtension leaves "NAME." alone.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the stretch a name can fill is looked at for a backslash.
  bool found = name.substr(dot + 1, rules.NameLength).find('\\') == std::string_view::npos;
  return {found, dot + 1};
}

std::string DefaultExtension(std::string_view name, std::string_view ext, const NameRules& rules) {
  std::string result(name);
  if (!FindExtensionDot(name, rules).Found) {
    result += '.';
    result += ext;
  }
  return result;
}

std::string ExtensionOf(std::string_view name, const NameRules& rules) {
  ExtensionDot dot = FindExtensionDot(name, rules);
  if (!dot.Found) return {};
  // The format is chosen by three characters on every host.
  return std::string(name.substr(dot.Position, 3));
}

// Leaves one dot in the last component, removing each earlier dot with the text up to the next:
// "A.B.C" becomes "A.C". It runs backwards and stops at a separator, so dots in directories stay.
std::string KeepLastDot(std::string_view name, const NameRules& rules) {
  std::string result(name.substr(0, rules.PathLength));
  size_t later = std::string::npos;  // 0-based index of the dot met last
  for (size_t i = result.size(); i-- > 0;) {
    if (IsSeparator(result[i])) break;
    if (result[i] != '.') continue;
    if (later != std::string::npos) result.erase(i, later - i);
    later = i;
  }
  return result;
}

std::string NameOf(std::string_view path, const NameRules& rules) {
  return std::string(path.substr(LastSeparator(path), rules.NameLength));
}

std::string DirectoryOf(std::string_view path) {
  size_t i = LastSeparator(path);
  if (i == 0) return {};
  // Only a leading separator, so it is the directory itself. This also keeps path[i - 2] below
  // within the text.
  if (i == 1) return std::string(path.substr(0, 1));
  // "C:\PICS\A.GIF" gives "C:\PICS", while "C:\A.GIF" gives "C:\" and "C:A.GIF" gives "C:".
  if (path[i - 1] == '\\' && path[i - 2] != ':') return std::string(path.substr(0, i - 1));
  // A root directory or a bare drive keeps its separator.
  return std::string(path.substr(0, i));
}

std::string WithBackslash(std::string_view directory) {
  std::string result(directory);
  // An empty directory stays empty, since a backslash would turn a relative name into one at the
  // root. "C:" also stays, keeping its meaning of the drive's current directory.
  if (!result.empty() && !IsSeparator(result.back())) result += '\\';
  return result;
}

std::string ShortName83(std::string_view name, const NameRules& rules) {
  if (!rules.Shorten83) return std::string(name);
  ExtensionDot dot = FindExtensionDot(name, rules);
  if (!dot.Found) return std::string(name.substr(0, 8));
  // Position - 1 is the length before the dot, so "LONGNAME1.JPEG" becomes "LONGNAME.JPE".
  std::string result(name.substr(0, std::min<size_t>(dot.Position - 1, 8)));
  result += '.';
  result += name.substr(dot.Position, 3);
  return result;
}

std::string ShortPath83(std::string_view path, const NameRules& rules) {
  std::string result;
  for (;;) {
    // Takes components from the end and puts each in front of the result, followed by its
    // separator. "C:\PICTURES1\A.JPEG" becomes "C:\PICTURES\A.JPE" when shortening is on.
    size_t i = LastSeparator(path);
    result.insert(0, ShortName83(path.substr(i), rules));
    if (i == 0) return result;
    result.insert(result.begin(), path[i - 1]);
    path = path.substr(0, i - 1);
  }
}

// Builds a new name from a found name and a pattern, the part before the first dot and the rest
// separately: "PHOTO.TGA" with "*.GIF" gives "PHOTO.GIF".
std::string MergeWildcards(std::string_view name, std::string_view pattern, const NameRules& rules) {
  name = name.substr(0, std::min(name.size(), rules.FoundName));
  // Positions are 1-based as in the names; 0 can occur for an empty text.
  auto partEnd = [](std::string_view text) {
    size_t dot = text.find('.');
    return dot == std::string_view::npos ? text.size() : dot;
  };
  size_t s = 1, q = 1;
  size_t nEnd = partEnd(name), pEnd = partEnd(pattern);
  size_t limit = rules.NamePart;
  std::string result;

  // Merges one part, with s and q walking through name and pattern. The count starts anew on each
  // call, so limit applies to each part alone.
  auto mergePart = [&]() {
    size_t count = 0;
    auto emit = [&](char c) {
      result += c;
      ++count;
    };
    auto sourceLeft = [&]() { return s >= 1 && s <= nEnd; };
    while (q >= 1 && q <= pEnd) {
      char c = pattern[q - 1];
      // "#" drops a character of the name, and "?" copies one if any is left.
      if (c == '#') {
        if (sourceLeft()) ++s;
      } else if (c == '?') {
        if (sourceLeft()) emit(name[s++ - 1]);
      } else if (c == '*') {
        if (sourceLeft()) {
          // Stays on the "*" and copies until the part of the name or the limit is used up; only
          // then does the pattern move on.
          emit(name[s++ - 1]);
          if (count >= limit) return;
          continue;
        }
      } else if (c == '^') {
        // "^" takes the next pattern character literally and uses up nothing of the name.
        if (q < pEnd) emit(pattern[++q - 1]);
      } else {
        emit(c);
        if (sourceLeft()) ++s;
      }
      if (count >= limit || q == pEnd) return;
      ++q;
    }
  };

  mergePart();
  // Skipped only when neither text has a dot, so no dot is added then.
  if (!(nEnd == name.size() && pEnd == pattern.size())) {
    // nEnd is the last character before the dot, so two further on is the first one after it. The
    // clamp below holds s within a name that has no extension.
    s = nEnd + 2;
    nEnd = name.size();
    if (s > nEnd) s = nEnd;
    q = pEnd + 2;
    pEnd = pattern.size();
    if (q > pEnd) q = pEnd;
    result += '.';
    limit = rules.ExtPart;
    mergePart();
  }
  return result.substr(0, rules.FoundName);
}

std::string NumberText(int32_t value) { return std::to_string(value); }
