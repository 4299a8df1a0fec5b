// The GNU-style command line beside the letters: long options, pipes,
// --keep-going, --no-banner and the guard against one picture of a run
// replacing another's, each through the program as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A 48 x 40 true-colour picture with smooth ramps and a few hard edges, so
// that every option changes its result.
std::vector<uint8_t> Photo(uint8_t seed = 0) {
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 48; ++x)
      data.insert(data.end(), {uint8_t(x * 5 + seed), uint8_t(y * 6 + (x > 30 ? 40 : 0)), uint8_t((x * y + seed) % 256)});
  return MakeTga(2, 48, 40, 24, 0x20, data);
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Every file of dir, by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> Files(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFileBytes(entry.path());
  return files;
}

}  // namespace

// Each long option gives the files its letter gives, with its value after
// "=" or as the next argument.
TEST(LongOptions, EachGivesTheFilesOfItsLetter) {
  struct Case {
    std::vector<std::string> Long;
    std::vector<std::string> Letters;
  } cases[] = {
      {{"--input", "photo", "--output", "out.gif"}, {"-iphoto", "-oout.gif"}},
      {{"--input=photo", "--output=out.gif", "--colors", "16"}, {"-iphoto", "-oout.gif", "-c16"}},
      {{"--input", "photo", "--output", "out.gif", "--first-entry", "17", "--colors=16"},
       {"-iphoto", "-oout.gif", "-c17,16"}},
      {{"--input", "photo", "--output", "out.gif", "--method", "light"}, {"-iphoto", "-oout.gif", "-pl"}},
      {{"--input", "photo", "--output", "out.gif", "--method=nearest"}, {"-iphoto", "-oout.gif", "-pn"}},
      {{"--input", "photo", "--output", "out.gif", "--error-limit", "4"}, {"-iphoto", "-oout.gif", "-e4"}},
      {{"--input", "photo", "--output", "out.gif", "--shrink", "2", "--mirror", "--flip"},
       {"-iphoto", "-oout.gif", "-s2", "+m", "+f"}},
      {{"--input", "photo", "--output", "out.tga", "--brightness", "30", "--contrast", "-40"},
       {"-iphoto", "-oout.tga", "-cb30", "-cc-40"}},
      {{"--input", "photo", "--output", "out.tga", "--gamma", "0.6", "--gamma-red", "1.7"},
       {"-iphoto", "-oout.tga", "-cg0.6", "-cgr1.7"}},
      {{"--input", "photo", "--output", "out.gif", "--gamma-green=2", "--gamma-blue", "0.5"},
       {"-iphoto", "-oout.gif", "-cgg2", "-cgb0.5"}},
      {{"--input", "photo", "--type", "16", "--output", "out.tga", "--depth", "dither"},
       {"-iphoto", "-o(16)out.tga", "+vd"}},
      {{"--input", "photo", "--output", "out.tga", "--type=8", "--depth=cut"}, {"-iphoto", "-o(8)out.tga", "+vc"}},
      {{"--input", "photo", "--output", "out.tga", "--type", "g"}, {"-iphoto", "-o(g)out.tga"}},
      {{"--input", "photo", "--output", "out.gif", "--histogram-new", "series"}, {"-iphoto", "-oout.gif", "-hnseries"}},
      {{"--input", "photo", "--histogram-add", "series", "--quiet"}, {"-iphoto", "-haseries", "-q"}},
      {{"--input", "photo", "--output", "out.gif", "--force"}, {"-iphoto", "-oout.gif", "+o"}},
      {{"--output", "out/", "--", "photo.tga", "other.tga"}, {"-i*.tga", "-oout/"}},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.Long);
    std::map<std::string, std::vector<uint8_t>> results[2];
    std::string texts[2];
    for (int way = 0; way < 2; ++way) {
      TempDir dir;
      WriteFileBytes(dir / "photo.tga", Photo());
      WriteFileBytes(dir / "other.tga", Photo(77));
      WriteFileBytes(dir / "out.gif", {'o', 'l', 'd'});  // replaced with +o only
      fs::create_directory(dir / "out");
      std::vector<std::string> args = way == 0 ? c.Long : c.Letters;
      args.insert(args.begin(), "--no-preview");
      ProcessResult run = RunHuevat(args, dir.Path());
      ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 6) << label << run.Err;
      results[way] = Files(dir.Path());
      for (auto& [name, bytes] : Files(dir / "out")) results[way]["out/" + name] = bytes;
      texts[way] = std::to_string(run.ExitCode) + run.Err;
    }
    EXPECT_EQ(results[0], results[1]) << label;
    EXPECT_EQ(texts[0], texts[1]) << label;
    EXPECT_GE(results[0].size(), 3u) << label;
  }
}

// A picture piped through the program is the file conversion's, byte for
// byte; the console text goes to standard error then.
TEST(LongOptions, PipesGiveTheFileConversionsBytes) {
  TempDir dir;
  WriteFileBytes(dir / "photo.tga", Photo());
  ASSERT_EQ(RunHuevat({"-iphoto", "-opic.png", "-d", "-q"}, dir.Path()).ExitCode, 0);
  ASSERT_EQ(RunHuevat({"-iphoto", "-o(24)pic.bmp.tga", "-d", "-q"}, dir.Path()).ExitCode, 0);
  struct Case {
    std::string Input;        // fed to standard input
    std::string Options;      // after --input - --output -
    std::vector<std::string> FileWay;
    std::string Result;       // the file conversion's output
  } cases[] = {
      {"pic.png", "--output-format gif", {"-ipic.png", "-oref.gif"}, "ref.gif"},
      {"pic.png", "", {"-ipic.png", "-oref.gif"}, "ref.gif"},
      {"photo.tga", "--input-format tga --output-format=png --colors 32", {"-iphoto", "-oref.png", "-c32"}, "ref.png"},
      {"photo.tga", "--input-format=TGA --output-format tga --shrink 2", {"-iphoto", "-oref.tga", "-s2"}, "ref.tga"},
  };
  const std::string exe = HuevatExe();
  for (const Case& c : cases) {
    std::vector<std::string> fileWay = c.FileWay;
    fileWay.insert(fileWay.end(), {"-d", "+o"});
    ProcessResult file = RunHuevat(fileWay, dir.Path());
    ASSERT_EQ(file.ExitCode, 0) << c.Options << file.Err;
    ProcessResult piped = RunCommand("cd " + Quoted(dir.Path()) + " && cat " + c.Input + " | " + Quoted(exe) +
                                     " --input - --output - --no-preview " + c.Options + " > piped.out");
    EXPECT_EQ(piped.ExitCode, 0) << c.Options << piped.Err;
    EXPECT_EQ(Mismatch(ReadFileBytes(dir / "piped.out"), ReadFileBytes(dir / c.Result)), "") << c.Options;
    // The text that would have gone to standard output, with "-" for names.
    EXPECT_NE(piped.Err.find("Reading -"), std::string::npos) << piped.Err;
    EXPECT_EQ(piped.Out, "");
  }
  // A file named "-" stays what the letters name.
  ASSERT_EQ(RunHuevat({"-iphoto", "-o-", "-d"}, dir.Path()).ExitCode, 0);
  EXPECT_TRUE(fs::exists(dir / "-.gif"));
}

TEST(LongOptions, StandardOutputRefusesABatchAndUnknownInput) {
  TempDir dir;
  WriteFileBytes(dir / "a.tga", Photo());
  WriteFileBytes(dir / "b.tga", Photo(9));
  const std::string exe = HuevatExe();
  struct Case {
    std::string Command;
    int Code;
    std::string Error;
    bool QuietStandardOutput;  // the console text went to standard error
  } cases[] = {
      {Quoted(exe) + " -i'*.tga' --output - -d", 2, "Error: Only one picture can be written to standard output!\n", true},
      {Quoted(exe) + " --input a --input b.tga --output - -d", 2,
       "Error: Only one picture can be written to standard output!\n", true},
      // A TGA has no signature: without --input-format its format is unknown.
      {"cat a.tga | " + Quoted(exe) + " --input - -oout.gif -d", 2, "Error: File format not supported: -\n", false},
  };
  for (const Case& c : cases) {
    ProcessResult run = RunCommand("cd " + Quoted(dir.Path()) + " && " + c.Command + " > stdout.bin");
    EXPECT_EQ(run.ExitCode, c.Code) << c.Command;
    EXPECT_TRUE(run.Err.ends_with(c.Error)) << c.Command << "\n" << run.Err;
    EXPECT_EQ(fs::file_size(dir / "stdout.bin") == 0, c.QuietStandardOutput) << c.Command;
  }
  EXPECT_FALSE(fs::exists(dir / "out.gif"));
}

// With --keep-going a batch converts every picture it can read, reports
// the others on standard error, and ends with exit code 4.
TEST(LongOptions, KeepGoingConvertsEveryGoodPicture) {
  TempDir dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "one");
  WriteFileBytes(dir / "in" / "a.tga", Photo());
  WriteFileBytes(dir / "in" / "e.tga", Photo(200));
  ASSERT_EQ(RunHuevat({"-iin/a", "-oin/b.png", "-d", "-q", "-c64"}, dir.Path()).ExitCode, 0);
  std::vector<uint8_t> png = ReadFileBytes(dir / "in" / "b.png");
  WriteFileBytes(dir / "in" / "c.png", std::vector<uint8_t>(png.begin(), png.begin() + 40));  // damaged
  WriteFileBytes(dir / "in" / "d.tif", {'I', 'I', 42, 0, 8, 0, 0, 0});
  // Each good picture on its own, for its bytes.
  for (std::string name : {"a.tga", "b.png", "e.tga"})
    ASSERT_EQ(RunHuevat({"-iin/" + name, "-oone/*.gif", "-d", "-q"}, dir.Path()).ExitCode, 0);

  fs::create_directory(dir / "out");
  ProcessResult run = RunHuevat({"-iin/*.*", "-oout/", "-d", "--keep-going", "--no-banner"}, dir.Path());
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_EQ(run.Err, "Error: in/c.png: Bad format\nError: File format not supported: in/d.tif\n");
  EXPECT_NE(run.Out.find("3 files processed, 2 files skipped in "), std::string::npos) << run.Out;
  EXPECT_EQ(Files(dir / "out"), Files(dir / "one"));

  // A name of the list that matches nothing is one more skipped picture.
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  run = RunHuevat({"--input", "in/a", "--input", "in/missing", "--input", "in/e", "-oout/", "-d", "--keep-going"},
                  dir.Path());
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_EQ(run.Err, "Error: in/missing.tga not found!\n");
  EXPECT_EQ(Files(dir / "out").size(), 2u);
  EXPECT_EQ(ReadFileBytes(dir / "out" / "e.gif"), ReadFileBytes(dir / "one" / "e.gif"));

  // Without it the first unreadable picture ends the run, as designed.
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  run = RunHuevat({"-iin/*.*", "-oout/", "-d", "--no-banner"}, dir.Path());
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_EQ(run.Err, "Error: in/c.png: Bad format\n");
  EXPECT_EQ(Files(dir / "out").size(), 2u);
  // Nor does a missing name of the list let anything convert.
  run = RunHuevat({"--input", "in/a", "--input", "in/missing", "-oout/x*.gif", "-d", "--no-banner"}, dir.Path());
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_EQ(run.Err, "Error: in/missing.tga not found!\n");
  EXPECT_FALSE(fs::exists(dir / "out" / "xa.gif"));
}

// Within one run a picture never replaces a file another picture of the
// run wrote, even with +o; a device takes them all as designed.
TEST(LongOptions, OnePicturesResultIsNeverReplacedByAnothers) {
  TempDir dir;
  WriteFileBytes(dir / "a.tga", Photo());
  WriteFileBytes(dir / "b.tga", Photo(50));
  WriteFileBytes(dir / "c.tga", Photo(100));
  WriteFileBytes(dir / "small_.gif", {'o', 'l', 'd'});
  ASSERT_EQ(RunHuevat({"-ia", "-oalone.gif", "-d", "-q"}, dir.Path()).ExitCode, 0);
  // The output "*" is filled position by position: every name gives small_.gif.
  ProcessResult run = RunHuevat({"-i*.tga", "-osmall_*.gif", "+o", "-d", "--no-banner"}, dir.Path());
  EXPECT_EQ(run.ExitCode, 6);
  EXPECT_NE(run.Out.find("small_.gif exists, skipped.\nsmall_.gif exists, skipped.\n1 file processed, 2 files skipped"),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(ReadFileBytes(dir / "small_.gif"), ReadFileBytes(dir / "alone.gif"));

  fs::create_symlink("/dev/null", dir / "sink.gif");
  run = RunHuevat({"-i*.tga", "-osink.gif", "+o", "-d", "-q", "--jobs=2"}, dir.Path());
  EXPECT_EQ(run.ExitCode, 0);
  run = RunHuevat({"-i*.tga", "-osink.gif", "+o", "-d", "--no-banner"}, dir.Path());
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("3 files processed in "), std::string::npos) << run.Out;
}

TEST(LongOptions, NoBannerKeepsEveryMessage) {
  TempDir dir;
  WriteFileBytes(dir / "a.tga", Photo());
  ProcessResult plain = RunHuevat({"-ia", "-oa.gif", "-d"}, dir.Path());
  ProcessResult bare = RunHuevat({"-ia", "-oa.gif", "-d", "--no-banner"}, dir.Path());
  ProcessResult error = RunHuevat({"--no-banner", "-s0"}, dir.Path());
  EXPECT_EQ(plain.ExitCode, 0);
  EXPECT_EQ(bare.ExitCode, 6);
  EXPECT_EQ(bare.Out, "a.gif exists, skipped.\n");
  EXPECT_EQ(AfterBanner(plain.Out).substr(0, 13), "Reading a.tga");
  EXPECT_EQ(error.Out, "");
  EXPECT_EQ(error.Err, "Error: Parameter out of range (1-100): '-S0'\n");
}
