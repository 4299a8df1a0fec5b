// The batch loop over real files: names, refusals, summary and exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> SmallTga() {
  // 2 x 2, 24 bits, top line first.
  return MakeTga(2, 2, 2, 24, 0x20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

// GoogleTest builds a new fixture, and with it a new TempDir, for each test, so files do not carry
// over. The exit codes seen here are 0 for success, 2 for a refused request or format, 4 for input
// that is not found or cannot be opened, 5 for output that cannot be created and 6 when something
// was skipped.
class BatchTest : public ::testing::Test {
 protected:
  TempDir Dir;
};

TEST_F(BatchTest, WildcardBatchConvertsEveryFileAndSumsUp) {
  fs::create_directory(Dir / "out");
  WriteFileBytes(Dir / "b.tga", SmallTga());
  WriteFileBytes(Dir / "A.TGA", SmallTga());
  // Must not match the pattern; if it did, the summary would not say 2 files.
  WriteFileBytes(Dir / "notes.txt", {1});
  auto result = RunInProcess({"-i" + Arg(Dir / "*.tga"), "-o" + Arg(Dir / "out" / "*.tga")});
  EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  // The input is A.TGA, but the star in the output is filled with the name in lower case.
  EXPECT_TRUE(fs::exists(Dir / "out" / "a.tga"));
  EXPECT_TRUE(fs::exists(Dir / "out" / "b.tga"));
  std::string out = AfterBanner(result.Out);
  // Sorted by upper-cased name; no "Elapsed time" in a batch of two.
  EXPECT_LT(out.find(Shown(Dir / "A.TGA")), out.find(Shown(Dir / "b.tga")));  // each under its own name
  EXPECT_EQ(out.find("Elapsed time"), std::string::npos);
  EXPECT_NE(out.find("\n2 files processed in 0.0 s\n"), std::string::npos) << out;
}

TEST_F(BatchTest, ADirectoryOutputPutsEveryPictureIntoIt) {
  fs::create_directory(Dir / "out");
  fs::create_directory(Dir / "Mixed");
  WriteFileBytes(Dir / "face.tga", SmallTga());
  WriteFileBytes(Dir / "Hand.tga", SmallTga());
  struct Case {
    std::string Output;
    fs::path Where;
  } cases[] = {
      {Arg(Dir / "out") + "/", Dir / "out"},      // ends in "/"
      {Arg(Dir / "out"), Dir / "out"},            // an existing directory, a batch of two
      {"(8)" + Arg(Dir / "OUT"), Dir / "out"},    // with a type, the directory matched in any case
      {Arg(Dir / "mixed") + "/", Dir / "Mixed"},  // its own name kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Output);
    // Here -d switches the display off, and no output names an extension, so the pictures are
    // written as GIF.
    auto result = RunInProcess({"-i" + Arg(Dir / "*.tga"), "-o" + c.Output, "+o", "-d"});
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    EXPECT_TRUE(fs::exists(c.Where / "face.gif"));
    EXPECT_TRUE(fs::exists(c.Where / "hand.gif"));
    // Exactly two entries: nothing besides the two pictures may be left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(c.Where), fs::directory_iterator()), 2);
    // The first three cases share one directory. Without emptying it, files from an earlier case
    // would satisfy the checks of the next.
    fs::remove_all(c.Where);
    fs::create_directory(c.Where);
  }
  // This is the file that would appear if "out" were taken as a file name and given the default
  // extension.
  EXPECT_FALSE(fs::exists(Dir / "out.gif"));
  // A directory that is not there: nothing is made, and the picture cannot be written.
  auto missing = RunInProcess({"-i" + Arg(Dir / "face.tga"), "-o" + Arg(Dir / "none") + "/", "-d"});
  EXPECT_EQ(missing.ExitCode, 5);
  EXPECT_FALSE(fs::exists(Dir / "none"));
}

// Messages name files as the host has them: existing parts under their own
// names, the rest as written, a created file as it is created.
TEST_F(BatchTest, MessagesShowHostNames) {
  fs::create_directory(Dir / "Photos");
  fs::create_directory(Dir / "out");
  WriteFileBytes(Dir / "Photos" / "Land.tga", SmallTga());
  const std::string dir = Arg(Dir.Path());
  // The input has no extension and the wrong case, yet Land.tga is found. The run also creates
  // out/land.gif, which the next run needs in order to be skipped, hence the ASSERT.
  auto first = RunInProcess({"-i" + dir + "/PHOTOS/land", "-o" + dir + "/OUT/", "-d"});
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_NE(first.Out.find("\nReading " + dir + "/Photos/Land.tga...\n"), std::string::npos) << first.Out;
  EXPECT_NE(first.Out.find("\nWriting " + dir + "/out/land.gif...\n"), std::string::npos) << first.Out;
  auto again = RunInProcess({"-i" + dir + "/photos/LAND.TGA", "-o" + dir + "/Out/*.GIF", "-d"});
  EXPECT_EQ(again.ExitCode, 6);
  EXPECT_NE(again.Out.find(dir + "/out/land.gif exists, skipped.\n"), std::string::npos) << again.Out;
  // The directory New does not exist either, but the exit code is 4 and not 5: the missing
  // histogram file is reported before the output is created.
  auto series = RunInProcess({"-i" + dir + "/photos/land", "-o" + dir + "/New/x.gif", "-hr" + dir + "/Series"});
  EXPECT_EQ(series.ExitCode, 4);
  EXPECT_NE(series.Out.find(dir + "/Series.kvt not found!\n"), std::string::npos) << series.Out;
  auto create = RunInProcess({"-i" + dir + "/photos/land", "-o" + dir + "/New/X.GIF", "-d"});
  EXPECT_EQ(create.ExitCode, 5);
  // New keeps its spelling because nothing on disk matches it, while the name of the file to be
  // created turns to lower case.
  EXPECT_EQ(create.Err, "Error: Can't create " + dir + "/New/x.gif\n");
}

TEST_F(BatchTest, ExistingOutputIsSkippedWithExitCodeSix) {
  WriteFileBytes(Dir / "a.tga", SmallTga());
  WriteFileBytes(Dir / "b.tga", SmallTga());
  WriteFileBytes(Dir / "a.dis", {9});
  // Without +o an existing output is left alone. The batch goes on with b.tga, and one skipped
  // file is enough to make the exit code 6.
  auto result = RunInProcess({"-i" + Arg(Dir / "*.tga"), "-o" + Arg(Dir / "*.dis")});
  EXPECT_EQ(result.ExitCode, 6);
  std::string out = AfterBanner(result.Out);
  EXPECT_NE(out.find(Shown(Dir / "a.dis") + " exists, skipped.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1 file processed, 1 file skipped in 0.0 s\n"), std::string::npos) << out;
  // The single byte 9 is no picture, so any rewriting of the file would show.
  EXPECT_EQ(ReadFileBytes(Dir / "a.dis"), std::vector<uint8_t>{9});
  EXPECT_TRUE(fs::exists(Dir / "b.dis"));
}

TEST_F(BatchTest, AllSkippedStillSumsUpWithZeroProcessed) {
  WriteFileBytes(Dir / "a.tga", SmallTga());
  WriteFileBytes(Dir / "b.tga", SmallTga());
  WriteFileBytes(Dir / "a.dis", {9});
  WriteFileBytes(Dir / "b.dis", {9});
  auto result = RunInProcess({"-i" + Arg(Dir / "*.tga"), "-o" + Arg(Dir / "*.dis")});
  EXPECT_EQ(result.ExitCode, 6);
  // Zero takes the plural "files", unlike the count of one in the test above.
  EXPECT_NE(result.Out.find("0 files processed, 2 files skipped in 0.0 s\n"), std::string::npos) << result.Out;
}

TEST_F(BatchTest, MissingInputAndDirectoriesOnlyAreNotFound) {
  // A directory whose name fits "*.tga"; it must not count as an input picture.
  fs::create_directory(Dir / "pic.tga");
  for (std::string pattern : {"nothing*.tga", "*.tga"}) {
    auto result = RunInProcess({"-i" + Arg(Dir / pattern)});
    EXPECT_EQ(result.ExitCode, 4) << pattern;
    EXPECT_EQ(result.Err, "Error: " + Shown(Dir / pattern) + " not found!\n");
  }
}

TEST_F(BatchTest, IdenticalInputAndOutputAreRefusedWhateverTheirForm) {
  // Has to exist so that the path through "sub/.." leads back to pic.tga.
  fs::create_directory(Dir / "sub");
  WriteFileBytes(Dir / "pic.tga", SmallTga());
  for (std::string output : {Arg(Dir / "PIC.TGA"), Arg(Dir / "sub" / ".." / "pic.tga"), Arg(Dir / "." / "Pic.Tga")}) {
    // With +o the existing file is no reason to skip, so the refusal with code 2 comes from
    // comparing the two paths, not from the check that would give 6.
    auto result = RunInProcess({"-i" + Arg(Dir / "pic.tga"), "-o" + output, "+o"});
    EXPECT_EQ(result.ExitCode, 2) << output;
    EXPECT_EQ(result.Err, "Error: Input file and output file are identical!\n") << output;
  }
}

TEST_F(BatchTest, ReadAndWriteHistogramFilesCannotBeCombined) {
  WriteFileBytes(Dir / "pic.tga", SmallTga());
  // Neither histogram file exists, yet the code is 2 and not 4: the clash of options is found
  // before any file is looked for.
  auto result = RunInProcess({"-i" + Arg(Dir / "pic.tga"), "-hr" + Arg(Dir / "a"), "-hn" + Arg(Dir / "b")});
  EXPECT_EQ(result.ExitCode, 2);
  EXPECT_EQ(result.Err, "Error: Don't combine -hn or -hu with -hr!\n");
}

TEST_F(BatchTest, OutputTypesAFormatCannotHoldAreRefusedBeforeWriting) {
  WriteFileBytes(Dir / "pic.tga", SmallTga());
  // The type stands in parentheses between -o and the path. 24 bits is left out because .dis takes
  // it, just as (8) is left out of the GIF list below.
  for (std::string type : {"(8)", "(g)", "(16)", "(32)"}) {
    auto result = RunInProcess({"-i" + Arg(Dir / "pic.tga"), "-o" + type + Arg(Dir / "out.dis")});
    EXPECT_EQ(result.ExitCode, 2) << type;
    EXPECT_EQ(result.Err, "Error: Output type not supported with this format\n");
    EXPECT_FALSE(fs::exists(Dir / "out.dis"));
  }
  for (std::string type : {"(g)", "(16)", "(24)", "(32)"}) {
    auto result = RunInProcess({"-i" + Arg(Dir / "pic.tga"), "-o" + type + Arg(Dir / "out.gif")});
    EXPECT_EQ(result.ExitCode, 2) << type;
    EXPECT_FALSE(fs::exists(Dir / "out.gif"));
  }
}

TEST_F(BatchTest, UnreadableAndUnknownInputs) {
  WriteFileBytes(Dir / "pic.xyz", {1, 2, 3});
  auto unknown = RunInProcess({"-i" + Arg(Dir / "pic.xyz"), "-o" + Arg(Dir / "out.tga")});
  EXPECT_EQ(unknown.ExitCode, 2);
  EXPECT_EQ(unknown.Err, "Error: File format not supported: " + Shown(Dir / "pic.xyz") + "\n");

  WriteFileBytes(Dir / "locked.tga", SmallTga());
  fs::permissions(Dir / "locked.tga", fs::perms::none);
  // Tries the read for real instead of asking for the user id, and passes over the check where the
  // permissions do not stop it.
  if (RunCommand("cat " + Arg(Dir / "locked.tga")).ExitCode != 0) {  // root reads anything
    auto locked = RunInProcess({"-i" + Arg(Dir / "locked.tga"), "-o" + Arg(Dir / "out.tga")});
    EXPECT_EQ(locked.ExitCode, 4);
    EXPECT_EQ(locked.Err, "Error: Can't open " + Shown(Dir / "locked.tga") + "\n");
  }
}

TEST_F(BatchTest, NothingToDoCountsAsSkipped) {
  WriteFileBytes(Dir / "pic.tga", SmallTga());
  // With no -o there is nothing to save, and -d turns off the display, the one thing left to do.
  auto result = RunInProcess({"-i" + Arg(Dir / "pic.tga"), "-d"});
  EXPECT_EQ(result.ExitCode, 6);
  EXPECT_EQ(AfterBanner(result.Out), "Nothing to do (neither save nor display)!\n");
}

TEST_F(BatchTest, QuietRunPrintsNothingAndKeepsExitCodes) {
  WriteFileBytes(Dir / "pic.tga", SmallTga());
  auto ok = RunInProcess({"-q", "-i" + Arg(Dir / "pic.tga"), "-o" + Arg(Dir / "out.tga")});
  EXPECT_EQ(ok.ExitCode, 0);
  // Even the "not found" message is held back by -q, so the exit code is the one sign of failure.
  auto missing = RunInProcess({"-q", "-i" + Arg(Dir / "none.tga")});
  EXPECT_EQ(missing.ExitCode, 4);
  // Joining all four streams lets one comparison catch stray text in any of them.
  EXPECT_EQ(ok.Out + ok.Err + missing.Out + missing.Err, "");
}

}  // namespace
