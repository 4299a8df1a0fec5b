#pragma once
// The DOS-name file layer: names inside the program are upper case with
// backslashes; here they are matched case-insensitively against host paths.
#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

// Opens for reading; on failure the stream carries an error status.
std::unique_ptr<DataStream> OpenInputFile(const std::string& dosName, bool buffered);
// Creates (truncating) through a 16384-byte buffer; error status on failure.
std::unique_ptr<DataStream> CreateOutputFile(const std::string& dosName, bool buffered = true);
// Existing file or directory.
bool FileExists(const std::string& dosName);
// Regular files (and links to them) matching the name part's wildcards,
// as upper-cased names without directory, sorted.
std::vector<std::string> SearchFiles(const std::string& dosPattern);
// Canonical absolute path, upper-cased, in DOS form.
std::string FullPathName(const std::string& dosName);
// Replaces `target` by `source` (both DOS names), for saves that must not
// leave a half-written file behind; false on failure.
bool ReplaceFile(const std::string& sourceDosName, const std::string& targetDosName);
bool RemoveFile(const std::string& dosName);
// The host path a DOS name is found or created under; empty when its
// directory does not exist.
std::string HostPathOf(const std::string& dosName);
