#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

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
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a test body in dir as the current directory.
class InDirectory {
 public:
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
    EXPECT_EQ(FileExists(c.Name), c.Content != "<not opened>" || c.Name == "PICS\\SUB");
  }
  EXPECT_EQ(OpenInputFile("NOFILE.TGA", false)->Status, StreamError);
}

TEST(Files, FileExistsForFilesAndDirectories) {
  TempDir dir;
  fs::create_directory(dir / "Out");
  WriteFileBytes(dir / "a.tga", {1});
  fs::create_symlink(dir / "a.tga", dir / "link.tga");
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
    std::unique_ptr<DataStream> stream = CreateOutputFile(name);
    ASSERT_EQ(stream->Status, StreamOk) << name;
    stream->Write("new", 3);
  }
  EXPECT_EQ(Names(dir / "Out"), (std::vector<std::string>{"Old.Gif", "new.gif", "ÉtÉ.tga"}));
  EXPECT_EQ(ReadFileBytes(dir / "Out" / "Old.Gif"), Bytes("new"));  // truncated, not appended to
  EXPECT_EQ(ReadFileBytes(dir / "Out" / "new.gif"), Bytes("new"));

  std::unique_ptr<DataStream> unbuffered = CreateOutputFile("OUT\\PLAIN.KVT", false);
  unbuffered->Write("kvt", 3);
  EXPECT_EQ(ReadFileBytes(dir / "Out" / "plain.kvt"), Bytes("kvt"));

  for (const std::string name : {"MISSING\\NEW.GIF", "OUT", "C:\\NEW.GIF", ""}) {
    std::unique_ptr<DataStream> stream = CreateOutputFile(name);
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(stream->Status, StreamOk) << name;
  }
}

TEST(Files, SearchFindsRegularFilesByWildcard) {
  TempDir dir;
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
  for (const Case& c : cases) EXPECT_EQ(SearchFiles(c.Pattern), c.Found) << c.Pattern;
}

TEST(Files, FullPathNameIsCanonical) {
  TempDir dir;
  fs::create_directory(dir / "Real");
  WriteFileBytes(dir / "Real" / "Photo.tga", {0});
  fs::create_directory_symlink(dir / "Real", dir / "alias");
  fs::create_symlink(dir / "Real" / "Photo.tga", dir / "Real" / "other.tga");
  InDirectory here(dir.Path());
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
  for (const Case& c : cases) EXPECT_EQ(FullPathName(c.Name), c.Full) << c.Name;
}

TEST(Files, ReplaceAndRemove) {
  TempDir dir;
  WriteFileBytes(dir / "Target.Kvt", Bytes("old"));
  WriteFileBytes(dir / "temp1", Bytes("first"));
  WriteFileBytes(dir / "temp2", Bytes("second"));
  InDirectory here(dir.Path());

  EXPECT_TRUE(ReplaceFile("TEMP1", "TARGET.KVT"));
  EXPECT_TRUE(ReplaceFile("TEMP2", "FRESH.KVT"));
  EXPECT_FALSE(ReplaceFile("TEMP1", "OTHER.KVT"));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"Target.Kvt", "fresh.kvt"}));
  EXPECT_EQ(ReadFileBytes(dir / "Target.Kvt"), Bytes("first"));
  EXPECT_EQ(ReadFileBytes(dir / "fresh.kvt"), Bytes("second"));

  EXPECT_TRUE(RemoveFile("FRESH.KVT"));
  EXPECT_FALSE(RemoveFile("FRESH.KVT"));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"Target.Kvt"}));
}
