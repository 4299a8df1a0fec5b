#pragma once
// The DOS-name file layer: names inside the program are upper case with
// backslashes; here they are matched case-insensitively against host paths.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

// Opens for reading; on failure the stream carries an error status.
std::unique_ptr<DataStream> OpenInputFile(const std::string& dosName, bool buffered);
// An output file (picture or histogram) is written to a new working file
// beside its target and appears under its name only through
// CommitOutputFile, so that a failed or broken-off file never looks like a
// result and an older file stays whole until then. The working file has no
// name where the file system allows (it then vanishes with a run killed
// outright) and gets the hidden name `.<name>.huevat-XXXXXX` at the commit;
// elsewhere it has that name from the start. A symbolic link is
// replaced where it points; a target that is not a regular file (a device, a
// pipe) is written directly. Error status on failure.
std::unique_ptr<DataStream> CreateOutputFile(const std::string& dosName, bool buffered = true);
// Renames the finished file over its target, once its stream is closed;
// false when that failed (the temporary file is then gone). True for a
// file written directly.
bool CommitOutputFile(const std::string& dosName);
// Removes the working file of an unfinished output (a conversion discards
// its own); DiscardOutputFiles all that are left, as the program ends.
void DiscardOutputFile(const std::string& dosName);
void DiscardOutputFiles();
// Whether working files may be unnamed (the default); tests turn it off to
// see the named kind where the file system allows both.
void AllowUnnamedWorkingFiles(bool allowed);
// Existing file or directory.
bool FileExists(const std::string& dosName);
// Existing directory (or a link to one).
bool DirectoryExists(const std::string& dosName);
// Regular files (and links to them) matching the name part's wildcards,
// as upper-cased names without directory, sorted. The program's own working
// files (hidden, with ".huevat-" in the name) are never found.
std::vector<std::string> SearchFiles(const std::string& dosPattern);
// The name a message shows for a DOS-form name: "/" separators, each
// component that exists under its real name, the rest as `written` has it
// (the same name as the user wrote it, split at the same separators; the DOS
// form serves when it is not), and with `created` a missing last component
// as a new file gets it.
std::string ShownName(const std::string& dosName, const std::string& written, bool created = false);
// Canonical absolute path, upper-cased, in DOS form.
std::string FullPathName(const std::string& dosName);
// The host path a DOS name is found or created under; empty when its
// directory does not exist.
std::string HostPathOf(const std::string& dosName);
