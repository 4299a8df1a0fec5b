#pragma once
// File-name and string helpers over DOS-form names (drive, backslashes).
// Limits and the upper-casing rule come from the platform's NameRules;
// positions are 1-based as in the names they describe.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/name_rules.h"

uint8_t UpperChar(uint8_t c, const NameRules& rules = HostNames);
std::string UpperCase(std::string_view text, const NameRules& rules = HostNames);

struct ExtensionDot {
  bool Found = false;    // a dot with no backslash after it
  size_t Position = 0;   // of the last dot, 1-based; 0 when there is none
};
ExtensionDot FindExtensionDot(std::string_view name, const NameRules& rules = HostNames);
std::string DefaultExtension(std::string_view name, std::string_view ext, const NameRules& rules = HostNames);
std::string ExtensionOf(std::string_view name, const NameRules& rules = HostNames);  // at most 3 characters
std::string KeepLastDot(std::string_view name, const NameRules& rules = HostNames);
std::string NameOf(std::string_view path, const NameRules& rules = HostNames);
std::string DirectoryOf(std::string_view path);
std::string WithBackslash(std::string_view directory);
std::string ShortName83(std::string_view name, const NameRules& rules = HostNames);
std::string ShortPath83(std::string_view path, const NameRules& rules = HostNames);
std::string MergeWildcards(std::string_view name, std::string_view pattern, const NameRules& rules = HostNames);
std::string NumberText(int32_t value);
