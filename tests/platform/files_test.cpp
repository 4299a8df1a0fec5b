/*
 * Checks how program names, with backslashes and upper case letters, are mapped to files on disk,
 * and how output reaches its place. Lookups ignore the case of ASCII letters and prefer an exact
 * match. CreateOutputFile writes to a working file beside a regular target; CommitOutputFile moves
 * it into place, and DiscardOutputFile or DiscardOutputFiles drops it, so the old file stays whole
 * until a commit. Pending outputs are found by name and outlive their streams, which have to be
 * flushed or gone before the commit. Pipes and devices are written directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "../support/test_support.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

// A host path as the program holds it: backslashes, ASCII upper case.
std::string DosName(const fs::path& path) {
  std::string name = path.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
    // Only a to z change; the bytes of a UTF-8 character lie from 80h up and are kept.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string ReadAll(const std::string& dosName) {
  std::unique_ptr<DataStream> stream = OpenInputFile(dosName, true);
  if (stream->Status != StreamOk) return "<not opened>";
  std::string text(static_cast<size_t>(stream->GetSize()), '\0');
  stream->Read(text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is read in no fixed order. Sorting by bytes puts hidden names first, then upper
  // case, lower case and UTF-8 letters.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a test body in dir as the current directory.
class InDirectory {
 public:
  // The current directory belongs to the whole process, so the old one is saved. The tests declare
  // this object after their TempDir, so it is destroyed first and the process has left the
  // directory by then.
  explicit InDirectory(const fs::path& dir) : Saved(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(Saved); }

 private:
  fs::path Saved;
};

}  // namespace

TEST(Files, NamesAreMatchedWithoutRegardToCase) {
  TempDir dir;
  fs::create_directories(dir / "Pics" / "sub");
  WriteFileBytes(dir / "Pics" / "sub" / "Photo.Tga", Bytes("photo"));
  WriteFileBytes(dir / "Français.tga", Bytes("utf8"));
  WriteFileBytes(dir / "Same.tga", Bytes("mixed"));
  WriteFileBytes(dir / "SAME.TGA", Bytes("exact"));
  InDirectory here(dir.Path());

  struct Case {
    std::string Name;
    std::string Content;
  } cases[] = {
      {DosName(dir / "Pics" / "sub" / "Photo.Tga"), "photo"},
      {"PICS\\SUB\\PHOTO.TGA", "photo"},
      {"pics/Sub\\photo.tga", "photo"},
      {".\\PICS\\..\\PICS\\SUB\\PHOTO.TGA", "photo"},
      {"FRANçAIS.TGA", "utf8"},  // bytes from 80h up are left as they are
      {"FRANÇAIS.TGA", "<not opened>"},
      {"SAME.TGA", "exact"},  // the exact name wins
      {"C:\\PICS\\SUB\\PHOTO.TGA", "<not opened>"},
      {"PICS\\PHOTO.TGA", "<not opened>"},
      {"PICS\\SUB", "<not opened>"},  // a directory is no input file
      {"", "<not opened>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReadAll(c.Name), c.Content);
    // A directory exists but cannot be opened as input, so PICS\SUB is the one name where the two
    // answers differ.
    EXPECT_EQ(FileExists(c.Name), c.Content != "<not opened>" || c.Name == "PICS\\SUB");
  }
  EXPECT_EQ(OpenInputFile("NOFILE.TGA", false)->Status, StreamError);
}

TEST(Files, FileExistsForFilesAndDirectories) {
  TempDir dir;
  fs::create_directory(dir / "Out");
  WriteFileBytes(dir / "a.tga", {1});
  fs::create_symlink(dir / "a.tga", dir / "link.tga");
  // Links are followed, so one whose target is missing counts as absent.
  fs::create_symlink(dir / "gone.tga", dir / "dangling.tga");
  EXPECT_TRUE(FileExists(DosName(dir / "OUT")));
  EXPECT_TRUE(FileExists(DosName(dir / "A.TGA")));
  EXPECT_TRUE(FileExists(DosName(dir / "LINK.TGA")));
  EXPECT_FALSE(FileExists(DosName(dir / "DANGLING.TGA")));
  EXPECT_FALSE(FileExists(DosName(dir / "B.TGA")));
  EXPECT_FALSE(FileExists(""));
}

TEST(Files, NewFilesAreLowerCaseAndExistingOnesKeepTheirName) {
  TempDir dir;
  fs::create_directory(dir / "Out");
  WriteFileBytes(dir / "Out" / "Old.Gif", Bytes("a much longer old content"));
  InDirectory here(dir.Path());

  for (const std::string name : {"OUT\\NEW.GIF", "OUT\\OLD.GIF", "OUT\\ÉTÉ.TGA"}) {
    {
      // The inner block ends the stream before the commit, so bytes still in its buffer are in the
      // working file by then.
      std::unique_ptr<DataStream> stream = CreateOutputFile(name);
      ASSERT_EQ(stream->Status, StreamOk) << name;
      stream->Write("new", 3);
    }
    EXPECT_TRUE(CommitOutputFile(name));
  }
  // The É keeps its case because only ASCII letters are lowered, and its first byte, C3h, sorts it
  // last.
  EXPECT_EQ(Names(dir / "Out"), (std::vector<std::string>{"Old.Gif", "new.gif", "ÉtÉ.tga"}));
  EXPECT_EQ(ReadFileBytes(dir / "Out" / "Old.Gif"), Bytes("new"));  // truncated, not appended to
  EXPECT_EQ(ReadFileBytes(dir / "Out" / "new.gif"), Bytes("new"));

  {
    std::unique_ptr<DataStream> unbuffered = CreateOutputFile("OUT\\PLAIN.KVT", false);
    unbuffered->Write("kvt", 3);
  }
  EXPECT_TRUE(CommitOutputFile("OUT\\PLAIN.KVT"));
  EXPECT_EQ(ReadFileBytes(dir / "Out" / "plain.kvt"), Bytes("kvt"));

  for (const std::string name : {"MISSING\\NEW.GIF", "OUT", "C:\\NEW.GIF", ""}) {
    // Each failure here gives a stream with an error status and not a null pointer, so a caller
    // can ask for Status straight away.
    std::unique_ptr<DataStream> stream = CreateOutputFile(name);
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(stream->Status, StreamOk) << name;
  }
}

TEST(Files, SearchFindsRegularFilesByWildcard) {
  TempDir dir;
  // Dup.tga and DUP.TGA become the same name in upper case and are reported once. The name
  // k.huevat-lock does not start with a dot, so it counts as an ordinary file.
  for (const char* name : {"b.tga", "A.TGA", ".hidden.tga", "noext", "x.tgax", "c.tga.bak", "é.tga", "ab.tga",
                           "Dup.tga", "DUP.TGA", ".b.tga.huevat-lock", ".x.tga.huevat-Ab12Cd", "k.huevat-lock"})
    WriteFileBytes(dir / name, {0});
  fs::create_directory(dir / "Folder.tga");
  fs::create_symlink(dir / "b.tga", dir / "link.tga");
  fs::create_symlink(dir / "gone", dir / "dangling.tga");
  fs::create_directories(dir / "Pics");
  WriteFileBytes(dir / "Pics" / "one.pcx", {0});
  InDirectory here(dir.Path());

  using List = std::vector<std::string>;
  struct Case {
    std::string Pattern;
    List Found;
  } cases[] = {
      {"*.TGA", {".HIDDEN.TGA", "A.TGA", "AB.TGA", "B.TGA", "DUP.TGA", "LINK.TGA", "é.TGA"}},
      // Hidden names with ".huevat-" are the program's working files; others are found.
      {"*.*", {".HIDDEN.TGA", "A.TGA", "AB.TGA", "B.TGA", "C.TGA.BAK", "DUP.TGA", "K.HUEVAT-LOCK", "LINK.TGA",
               "NOEXT", "X.TGAX", "é.TGA"}},
      {"*", {".HIDDEN.TGA", "A.TGA", "AB.TGA", "B.TGA", "C.TGA.BAK", "DUP.TGA", "K.HUEVAT-LOCK", "LINK.TGA", "NOEXT",
             "X.TGAX", "é.TGA"}},
      {".*", {".HIDDEN.TGA"}},
      {"?.TGA", {"A.TGA", "B.TGA", "é.TGA"}},
      {"*.TGA*", {".HIDDEN.TGA", "A.TGA", "AB.TGA", "B.TGA", "C.TGA.BAK", "DUP.TGA", "LINK.TGA", "X.TGAX", "é.TGA"}},
      {"*.", {}},
      {"*B*", {"AB.TGA", "B.TGA", "C.TGA.BAK"}},
      {"a*.t?a", {"A.TGA", "AB.TGA"}},
      {"NOEXT", {"NOEXT"}},
      {"FOLDER.TGA", {}},
      {"PICS\\*.*", {"ONE.PCX"}},
      {"pics/ONE.PCX", {"ONE.PCX"}},
      {DosName(dir / "PICS" / "*.PCX"), {"ONE.PCX"}},
      {"NOWHERE\\*.*", {}},
      {"C:*.*", {}},
      {"PICS\\", {}},
  };
  // Results carry no directory, are in upper case and are sorted by bytes. The pattern *.* also
  // finds NOEXT, although it has no dot, while *. finds nothing.
  for (const Case& c : cases) EXPECT_EQ(SearchFiles(c.Pattern), c.Found) << c.Pattern;
}

TEST(Files, FullPathNameIsCanonical) {
  TempDir dir;
  fs::create_directory(dir / "Real");
  WriteFileBytes(dir / "Real" / "Photo.tga", {0});
  fs::create_directory_symlink(dir / "Real", dir / "alias");
  fs::create_symlink(dir / "Real" / "Photo.tga", dir / "Real" / "other.tga");
  InDirectory here(dir.Path());
  // The temporary directory may itself be reached through a link, so the expected path starts from
  // its canonical form.
  std::string real = DosName(fs::canonical(dir.Path()) / "Real");

  struct Case {
    std::string Name;
    std::string Full;
  } cases[] = {
      {"REAL\\PHOTO.TGA", real + "\\PHOTO.TGA"},
      {"ALIAS\\PHOTO.TGA", real + "\\PHOTO.TGA"},
      {"REAL\\OTHER.TGA", real + "\\PHOTO.TGA"},
      {".\\ALIAS\\..\\REAL\\PHOTO.TGA", real + "\\PHOTO.TGA"},
      {DosName(dir / "alias" / "photo.tga"), real + "\\PHOTO.TGA"},
      {"ALIAS\\NEW.GIF", real + "\\NEW.GIF"},  // not there yet
  };
  // Links are resolved in the last part too, so REAL\OTHER.TGA and REAL\PHOTO.TGA give one and the
  // same name. For a file that does not exist yet, the directory is resolved and the name is
  // added.
  for (const Case& c : cases) EXPECT_EQ(FullPathName(c.Name), c.Full) << c.Name;
}

// The working files in a directory: hidden ones by name, unnamed ones (which
// only this process holds open) as "#unnamed".
std::vector<std::string> WorkingFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : Names(dir))
    if (name.find(".huevat-") != std::string::npos) found.push_back(name);
  // In /proc/self/fd, Linux shows an open file that has no name as its directory, then /#, a
  // number and (deleted).
  const std::string unnamed = fs::canonical(dir).string() + "/#";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // The list also holds the descriptor used to read it, and entries can vanish meanwhile. With
    // an error code, one that cannot be read is passed over instead of throwing.
    std::error_code error;
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(unnamed) && target.ends_with(" (deleted)")) found.push_back("#unnamed");
  }
  return found;
}

// Working files of the named kind for the test's lifetime.
struct NamedWorkingFiles {
  // The switch outlasts this object unless it is reset. The destructor turns it back on even when
  // an ASSERT leaves the test early.
  NamedWorkingFiles() { AllowUnnamedWorkingFiles(false); }
  ~NamedWorkingFiles() { AllowUnnamedWorkingFiles(true); }
};

void WriteThrough(const std::string& dosName, const std::string& text, bool buffered = true) {
  std::unique_ptr<DataStream> stream = CreateOutputFile(dosName, buffered);
  ASSERT_EQ(stream->Status, StreamOk) << dosName;
  stream->Write(text.data(), static_cast<uint32_t>(text.size()));
  // A buffered write may fail only when its block goes out, so the status is checked again after
  // the flush. The stream ends on return, but the output stays pending until it is committed or
  // discarded.
  stream->Flush();
  ASSERT_EQ(stream->Status, StreamOk) << dosName;
}

TEST(Files, AnOutputFileAppearsOnlyWhenCommitted) {
  TempDir dir;
  WriteFileBytes(dir / "Old.Gif", Bytes("old content"));
  fs::permissions(dir / "Old.Gif", fs::perms(0640));
  InDirectory here(dir.Path());

  for (bool unnamed : {false, true})
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::optional<NamedWorkingFiles> named;
    if (!unnamed) named.emplace();
    WriteThrough("OLD.GIF", "replaced", buffered);
    WriteThrough("NEW.GIF", "fresh", buffered);
    // Until then the old file is whole and the new name does not exist; the
    // bytes sit in working files beside their targets, hidden or unnamed.
    EXPECT_EQ(ReadFileBytes(dir / "Old.Gif"), Bytes("old content"));
    EXPECT_FALSE(fs::exists(dir / "new.gif"));
    std::vector<std::string> working = WorkingFiles(dir.Path());
    // The checks below index both entries, so a wrong count has to end the test here.
    ASSERT_EQ(working.size(), 2u);
    if (unnamed) {
      EXPECT_EQ(working, (std::vector<std::string>{"#unnamed", "#unnamed"}));
      EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"Old.Gif"});
    } else {
      // Upper case sorts before lower case, so entry 0 belongs to Old.Gif.
      EXPECT_TRUE(std::regex_match(working[0], std::regex(R"(\.Old\.Gif\.huevat-[A-Za-z0-9]{6})"))) << working[0];
      EXPECT_TRUE(std::regex_match(working[1], std::regex(R"(\.new\.gif\.huevat-[A-Za-z0-9]{6})"))) << working[1];
    }

    EXPECT_TRUE(CommitOutputFile("OLD.GIF"));
    EXPECT_TRUE(CommitOutputFile("NEW.GIF"));
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"Old.Gif", "new.gif"}));
    EXPECT_EQ(ReadFileBytes(dir / "Old.Gif"), Bytes("replaced"));
    EXPECT_EQ(ReadFileBytes(dir / "new.gif"), Bytes("fresh"));
    // The replaced file keeps its permissions; a new one gets the usual ones.
    EXPECT_EQ(fs::status(dir / "Old.Gif").permissions(), fs::perms(0640));
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022, 0666 becomes 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(dir / "new.gif").permissions(), fs::perms(0666 & ~mask));
    fs::remove(dir / "new.gif");
    WriteFileBytes(dir / "Old.Gif", Bytes("old content"));
  }
}

TEST(Files, AnUnfinishedOutputLeavesNothingAndTheOldFileWhole) {
  TempDir dir;
  WriteFileBytes(dir / "old.tga", Bytes("old content"));
  InDirectory here(dir.Path());

  WriteThrough("OLD.TGA", "half");
  WriteThrough("NEW.TGA", "half");
  WriteThrough("OTHER.KVT", "half", false);
  // Drops one of the three pending outputs; the call without a name drops the other two.
  DiscardOutputFile("NEW.TGA");
  EXPECT_EQ(WorkingFiles(dir.Path()).size(), 2u);
  DiscardOutputFiles();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"old.tga"});
  EXPECT_EQ(ReadFileBytes(dir / "old.tga"), Bytes("old content"));
  // Nothing is pending any more: committing changes nothing.
  EXPECT_TRUE(CommitOutputFile("OLD.TGA"));
  EXPECT_EQ(ReadFileBytes(dir / "old.tga"), Bytes("old content"));

  // Creating the same name again starts over; the first attempt is gone.
  WriteThrough("OLD.TGA", "first");
  WriteThrough("OLD.TGA", "second");
  EXPECT_EQ(WorkingFiles(dir.Path()).size(), 1u);
  EXPECT_TRUE(CommitOutputFile("OLD.TGA"));
  EXPECT_EQ(ReadFileBytes(dir / "old.tga"), Bytes("second"));
}

TEST(Files, ALinkIsReplacedWhereItPoints) {
  TempDir dir;
  fs::create_directories(dir / "real");
  WriteFileBytes(dir / "real" / "target.gif", Bytes("old"));
  // A relative link target counts from the directory of the link. TWICE.GIF therefore leads over
  // link.gif to real/target.gif.
  fs::create_symlink("real/target.gif", dir / "link.gif");
  fs::create_symlink("link.gif", dir / "twice.gif");
  fs::create_symlink("real/missing.gif", dir / "dangling.gif");
  InDirectory here(dir.Path());

  WriteThrough("TWICE.GIF", "new");
  // The working file lies beside the final target, so the rename stays on its file system.
  EXPECT_EQ(WorkingFiles(dir / "real").size(), 1u);
  EXPECT_TRUE(WorkingFiles(dir.Path()).empty());
  EXPECT_TRUE(CommitOutputFile("TWICE.GIF"));
  WriteThrough("DANGLING.GIF", "made");
  // The commit creates the file the link points to, real/missing.gif, and the link no longer
  // dangles.
  EXPECT_TRUE(CommitOutputFile("DANGLING.GIF"));

  // A rename onto the link's own name would have replaced the link by a plain file.
  EXPECT_TRUE(fs::is_symlink(dir / "link.gif"));
  EXPECT_TRUE(fs::is_symlink(dir / "twice.gif"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.gif"));
  EXPECT_EQ(ReadFileBytes(dir / "real" / "target.gif"), Bytes("new"));
  EXPECT_EQ(ReadFileBytes(dir / "real" / "missing.gif"), Bytes("made"));
  EXPECT_EQ(Names(dir / "real"), (std::vector<std::string>{"missing.gif", "target.gif"}));

  // A link to itself has no final target, so the creation has to give up with an error instead of
  // following it for ever.
  fs::create_symlink("loop.gif", dir / "loop.gif");
  EXPECT_NE(CreateOutputFile("LOOP.GIF")->Status, StreamOk);
}

TEST(Files, WhatIsNotARegularFileIsWrittenDirectly) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  // The reader is opened first, since opening a pipe for writing waits for one. O_NONBLOCK keeps
  // this open from waiting for a writer in turn.
  int reader = open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::create_symlink("/dev/null", dir / "null.gif");
  InDirectory here(dir.Path());

  // Unbuffered, as histogram files are: the buffered stream writes at offsets, which a pipe has not.
  WriteThrough("PIPE", "through", false);
  char got[16] = {};
  // The 7 bytes arrive before any commit, so they went straight into the pipe.
  EXPECT_EQ(read(reader, got, sizeof got), 7);
  EXPECT_EQ(std::string(got), "through");
  close(reader);
  WriteThrough("NULL.GIF", "gone");
  // Nothing is pending for these two names, and a commit then reports success.
  EXPECT_TRUE(CommitOutputFile("PIPE"));
  EXPECT_TRUE(CommitOutputFile("NULL.GIF"));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"null.gif", "pipe"}));
  EXPECT_TRUE(fs::is_symlink(dir / "null.gif"));
}

TEST(Files, TheLongestNameStillGetsAWorkingFile) {
  TempDir dir;
  InDirectory here(dir.Path());
  // 255 bytes, ending in two-byte characters that the working name must not split.
  std::string name = std::string(245, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9.gif";
  // 245 + 3 * 2 + 4 = 255, the longest name that common Linux file systems take. The dot in front,
  // .huevat- and six more characters add 15, so the working name has to shorten the original.
  ASSERT_EQ(name.size(), 255u);
  std::string dosName = std::string(245, 'A') + "\xC3\xA9\xC3\xA9\xC3\xA9.GIF";
  // An unnamed file gets its hidden name at the commit.
  for (bool unnamed : {false, true}) {
    std::optional<NamedWorkingFiles> named;
    if (!unnamed) named.emplace();
    WriteThrough(dosName, "long");
    std::vector<std::string> working = WorkingFiles(dir.Path());
    ASSERT_EQ(working.size(), 1u);
    EXPECT_LE(working[0].size(), 255u);
    EXPECT_TRUE(CommitOutputFile(dosName));
    // The shortening touches the working name only; the commit gives the file its full name.
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{name});
    fs::remove(dir / name);
  }
}
