#include "cli/names.h"
// Placeholder until the name helpers land.
uint8_t UpperChar(uint8_t c, const NameRules&) { return c; }
std::string UpperCase(std::string_view t, const NameRules&) { return std::string(t); }
ExtensionDot FindExtensionDot(std::string_view, const NameRules&) { return {}; }
std::string DefaultExtension(std::string_view n, std::string_view, const NameRules&) { return std::string(n); }
std::string ExtensionOf(std::string_view, const NameRules&) { return {}; }
std::string KeepLastDot(std::string_view n, const NameRules&) { return std::string(n); }
std::string NameOf(std::string_view p, const NameRules&) { return std::string(p); }
std::string DirectoryOf(std::string_view) { return {}; }
std::string WithBackslash(std::string_view d) { return std::string(d); }
std::string ShortName83(std::string_view n, const NameRules&) { return std::string(n); }
std::string ShortPath83(std::string_view p, const NameRules&) { return std::string(p); }
std::string MergeWildcards(std::string_view n, std::string_view, const NameRules&) { return std::string(n); }
std::string NumberText(int32_t v) { return std::to_string(v); }
