#pragma once
// The file system's name limits and character set are properties of the
// platform; the name helpers take them from here.
#include <cstddef>

struct NameRules {
  size_t NamePart;     // a name part built by MergeWildcards
  size_t ExtPart;      // an extension part built by MergeWildcards
  size_t FoundName;    // a name found by the directory search
  size_t PathLength;   // a path, an argument, a stored file name
  size_t NameLength;   // the limit of NameOf and FindExtensionDot
  bool Shorten83;      // ShortName83 cuts names to 8.3
  bool Cp437Upper;     // UpperCase follows code page 437, else ASCII only
};

inline constexpr NameRules DosNames{8, 3, 12, 79, 64, true, true};
inline constexpr NameRules HostNames{255, 255, 255, 4095, 255, false, false};
