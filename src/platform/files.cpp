#include "platform/files.h"
// Placeholder until the file layer lands.
std::unique_ptr<DataStream> OpenInputFile(const std::string&, bool) { auto s = std::make_unique<MemoryStream>(); s->Status = StreamError; return s; }
std::unique_ptr<DataStream> CreateOutputFile(const std::string&, bool) { auto s = std::make_unique<MemoryStream>(); s->Status = StreamError; return s; }
bool FileExists(const std::string&) { return false; }
std::vector<std::string> SearchFiles(const std::string&) { return {}; }
std::string FullPathName(const std::string& dosName) { return dosName; }
bool ReplaceFile(const std::string&, const std::string&) { return false; }
bool RemoveFile(const std::string&) { return false; }
