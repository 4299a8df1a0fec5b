// --jobs: a batch on several workers gives the files, console text and exit
// code of the one-worker run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "../support/run_support.h"
#include "platform/stream.h"
#include "reduce/histogram.h"
#include "reduce/histogram_file.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// "p3.tga" for (3, ".tga").
std::string PictureName(int i, const char* extension) {
  std::string name = "p";
  name += static_cast<char>('0' + i);
  name += extension;
  return name;
}

// Six small true-colour pictures of different sizes and colours.
void WritePictures(const fs::path& dir) {
  uint32_t seed = 12345;
  for (int i = 0; i < 6; ++i) {
    uint16_t width = static_cast<uint16_t>(40 + 8 * i), height = static_cast<uint16_t>(30 + 3 * i);
    std::vector<uint8_t> data;
    for (uint32_t p = 0; p < uint32_t{width} * height; ++p) {
      seed = seed * 1103515245 + 12345;
      data.push_back(static_cast<uint8_t>(seed >> 16));
      data.push_back(static_cast<uint8_t>(p * 7 + i * 40));
      data.push_back(static_cast<uint8_t>((p / width) * 5 + i * 20));
    }
    WriteFileBytes(dir / PictureName(i, ".tga"), MakeTga(2, width, height, 24, 0x20, data));
  }
}

std::map<std::string, std::vector<uint8_t>> FilesUnder(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = ReadFileBytes(entry.path());
  return files;
}

std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9.]+ s\n"), "T s\n");
}

struct JobsCase {
  const char* Name;
  std::vector<std::string> Args;
  // Changes the pictures after they are written (a bad file, a paletted one).
  void (*Prepare)(const fs::path& dir);
  int ExitCode;
  size_t OutputFiles;
};

void NoChange(const fs::path&) {}

void HistogramOfAll(const fs::path& dir) {
  auto made = RunHuevat({"-ip*.tga", "-d", "-q", "-hnall"}, dir);
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
}

// A GIF cut off after its signature holds no picture: a bad format.
void BadFourthPicture(const fs::path& dir) {
  fs::remove(dir / "p3.tga");
  WriteFileBytes(dir / "p3.gif", {'G', 'I', 'F', '8', '9', 'a'});
}

// A paletted input turns pre-dithering off for the pictures after it: the
// carry changes in the middle of the batch.
void PalettedThirdPicture(const fs::path& dir) {
  auto made = RunHuevat({"-ip2.tga", "-o*.gif", "-d", "-q"}, dir);
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  fs::remove(dir / "p2.tga");
}

void FifthOutputExists(const fs::path& dir) { WriteFileBytes(dir / "out" / "p4.gif", {1, 2, 3}); }

// A histogram with room for exactly the first three pictures' pixels: the
// fourth fills it in the middle of the batch.
void RoomForThreePictures(const fs::path& dir) {
  Histogram h;
  HistogramAllocate(h);
  HistogramClear(h);
  // One cell holds it all: low bits in the plane, the rest in the escape tables.
  const uint32_t count = INT32_MAX - (40 * 30 + 48 * 33 + 56 * 36);
  h.Planes[10][7] = static_cast<uint8_t>(0x80 | (count & 0x7F));
  h.Overflow[0] = {7, static_cast<uint16_t>((count & 0xFF80) | 64 | 10)};
  h.OverflowCount = 1;
  h.HighCounts[0] = {6214, static_cast<uint16_t>(count >> 16)};
  h.HighCountCount = 1;
  h.HistogramTotal = static_cast<int32_t>(count);
  MemoryStream file;
  ASSERT_TRUE(WriteHistogramImage(file, h));
  HistogramRelease(h);
  WriteFileBytes(dir / "near.kvt", file.Bytes);
}

TEST(Jobs, ThreeWorkersGiveTheFilesTextAndExitCodeOfOne) {
  const std::vector<JobsCase> cases = {
      {"no histogram file, GIF", {"-ip*.*", "-oout/*.gif"}, NoChange, 0, 6},
      {"no histogram file, TGA", {"-ip*.*", "-oout/*.tga"}, NoChange, 0, 6},
      {"-hr", {"-ip*.tga", "-oout/*.gif", "-hrall"}, HistogramOfAll, 0, 6},
      {"bad fourth picture", {"-ip*.*", "-oout/*.gif"}, BadFourthPicture, 4, 3},
      {"paletted third picture", {"-ip*.*", "-oout/*.gif", "+vd"}, PalettedThirdPicture, 0, 6},
      {"output exists", {"-ip*.*", "-oout/*.gif"}, FifthOutputExists, 6, 6},
      {"-hn, GIF", {"-ip*.*", "-oout/*.gif", "-hnseries"}, NoChange, 0, 6},
      {"-hn, counting only", {"-ip*.*", "-hnseries"}, NoChange, 0, 0},
      {"-hn, true colour", {"-ip*.*", "-oout/*.tga", "-hnseries"}, NoChange, 0, 6},
      {"-ha onto a file, PCX", {"-ip*.tga", "-oout/*.pcx", "-haall", "-c17,64"}, HistogramOfAll, 0, 6},
      {"-hn, bad fourth picture", {"-ip*.*", "-oout/*.gif", "-hnseries"}, BadFourthPicture, 4, 3},
      {"-hn, paletted third picture", {"-ip*.*", "-oout/*.gif", "+vd", "-hnseries"}, PalettedThirdPicture, 0, 6},
      {"-hn, every save fails", {"-ip*.*", "-oout/*.gif", "-hnnowhere/series"}, NoChange, 5, 6},
      {"-ha, the fourth picture fills the histogram", {"-ip*.*", "-oout/*.gif", "-hanear"}, RoomForThreePictures, 7, 3},
      {"-ha, counting only fills", {"-ip*.*", "-hanear"}, RoomForThreePictures, 7, 0},
  };
  for (const JobsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir one, three;
    std::map<std::string, std::vector<uint8_t>> inputs;
    for (const TempDir* dir : {&one, &three}) {
      fs::create_directory(dir->Path() / "out");
      WritePictures(dir->Path());
      c.Prepare(dir->Path());
    }
    size_t before = FilesUnder(one.Path()).size();
    std::vector<std::string> oneArgs = c.Args, threeArgs = c.Args;
    oneArgs.push_back("-d");
    oneArgs.push_back("--jobs=1");
    threeArgs.push_back("--jobs=3");  // -d is implied
    auto byOne = RunHuevat(oneArgs, one.Path());
    auto byThree = RunHuevat(threeArgs, three.Path());
    EXPECT_EQ(byThree.ExitCode, c.ExitCode) << byThree.Err;
    EXPECT_EQ(byOne.ExitCode, c.ExitCode) << byOne.Err;
    EXPECT_EQ(WithoutTimes(byThree.Out), WithoutTimes(byOne.Out));
    EXPECT_EQ(byThree.Err, byOne.Err);
    auto filesOne = FilesUnder(one.Path());
    EXPECT_EQ(FilesUnder(three.Path()), filesOne);
    size_t outputs = 0;
    for (const auto& [name, bytes] : filesOne) outputs += name.rfind("out/", 0) == 0;
    EXPECT_EQ(outputs, c.OutputFiles);
    EXPECT_GE(filesOne.size(), before);
  }
}

// Pictures of random bytes (true colour does not shrink them): a large first
// one and two small ones, which workers finish first.
void WriteSlowFirstPicture(const fs::path& dir) {
  uint32_t seed = 777;
  const uint16_t sizes[] = {800, 200, 100};
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> data(3u * sizes[i] * sizes[i]);
    for (uint8_t& byte : data) {
      seed = seed * 1103515245 + 12345;
      byte = static_cast<uint8_t>(seed >> 16);
    }
    WriteFileBytes(dir / PictureName(i, ".tga"), MakeTga(2, sizes[i], sizes[i], 24, 0x20, data));
  }
}

TEST(Jobs, AFullDiskKeepsTheFilesOfOneWorker) {
  REQUIRE_TOOLS("unshare");
  // A file system of 1950 KB in a namespace of the test's own: the first
  // output (1,920,018 bytes) fits, the first two do not.
  auto onSmallDisk = [](const fs::path& dir, const std::string& jobs) {
    fs::create_directory(dir / "disk");
    fs::create_directory(dir / "kept");
    std::string command = "cd '" + dir.string() + "' && unshare -rm sh -c 'mount -t tmpfs -o size=1950k tmpfs disk";
    if (!jobs.empty()) {
      command += " && \"" + HuevatExe() + "\" -ip*.tga -odisk/*.tga " + jobs + " >out.txt 2>err.txt; echo $? >code.txt";
      command += "; cp -a disk/. kept/";
    }
    return RunCommand(command + "'");
  };
  {
    TempDir probe;
    auto mounted = onSmallDisk(probe.Path(), "");
    if (mounted.ExitCode != 0) {
      if (SkipAllowed()) GTEST_SKIP() << "no tmpfs mount in a user namespace: " << mounted.Err;
      FAIL() << "no tmpfs mount in a user namespace: " << mounted.Err;
    }
  }
  std::map<std::string, std::vector<uint8_t>> byOne;
  std::string outOne, errOne;
  for (std::string jobs : {"--jobs=1", "--jobs=2", "--jobs=3", "--jobs=2", "--jobs=3"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    WriteSlowFirstPicture(dir.Path());
    ASSERT_EQ(onSmallDisk(dir.Path(), jobs).ExitCode, 0);
    EXPECT_EQ(ReadFileText(dir / "code.txt"), "5\n");
    auto kept = FilesUnder(dir / "kept");
    std::string out = WithoutTimes(ReadFileText(dir / "out.txt")), err = ReadFileText(dir / "err.txt");
    if (jobs == "--jobs=1") {
      // One worker writes the first picture and stops at the second.
      ASSERT_EQ(kept.size(), 1u);
      ASSERT_EQ(RunHuevat({"-ip0.tga", "-owhole.tga"}, dir.Path()).ExitCode, 0);
      EXPECT_EQ(kept["p0.tga"], ReadFileBytes(dir / "whole.tga"));
      EXPECT_EQ(err, "Error: Error writing disk/p1.tga\n");
      byOne = kept;
      outOne = out;
      errOne = err;
    } else {
      EXPECT_EQ(kept, byOne);
      EXPECT_EQ(out, outOne);
      EXPECT_EQ(err, errOne);
    }
  }
}

TEST(Jobs, WorkersDecodeToTheSamePicturesAsAnIndependentReader) {
  REQUIRE_TOOLS("identify");
  TempDir dir;
  fs::create_directory(dir / "out");
  WritePictures(dir.Path());
  auto result = RunHuevat({"-ip*.tga", "-oout/*.gif", "--jobs=4"}, dir.Path());
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  for (int i = 0; i < 6; ++i) {
    std::string command = "identify -format '%m %w %h' ";
    command += (dir / "out" / PictureName(i, ".gif")).string();
    char want[32];
    std::snprintf(want, sizeof want, "GIF %d %d", 40 + 8 * i, 30 + 3 * i);
    EXPECT_EQ(RunCommand(command).Out, want);
  }
}

}  // namespace
