// --threads: one picture on several threads gives the files and console
// text of one thread, for every output kind and assignment method.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The same 24-bit pixels as a run-length TGA of raw packets: a picture the
// reader decodes, so that its first pass counts on a thread of its own.
std::vector<uint8_t> RunLengthTga(uint16_t width, uint16_t height, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> packets;
  for (size_t pixel = 0; pixel < data.size() / 3; pixel += 128) {
    const size_t count = std::min<size_t>(128, data.size() / 3 - pixel);
    packets.push_back(static_cast<uint8_t>(count - 1));
    packets.insert(packets.end(), data.begin() + 3 * pixel, data.begin() + 3 * (pixel + count));
  }
  return MakeTga(10, width, height, 24, 0x20, packets);
}

// A photograph-like picture large enough for the writer's thread: smooth
// gradients, a few edges and noise, so the GIF codes span several tables.
void WritePicture(const fs::path& path, uint16_t width, uint16_t height, uint32_t seed, bool runLength = false) {
  std::vector<uint8_t> data;
  data.reserve(3u * width * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      const uint32_t noise = (seed >> 16) & 15;
      const bool edge = ((x / 97) + (y / 61)) & 1;
      data.push_back(static_cast<uint8_t>((x * 255 / width + noise) & 0xFF));             // blue
      data.push_back(static_cast<uint8_t>(edge ? 200 - y * 150 / height : y * 255 / height));  // green
      data.push_back(static_cast<uint8_t>(((x + y) * 3 + noise * (edge ? 4 : 1)) & 0xFF));       // red
    }
  WriteFileBytes(path, runLength ? RunLengthTga(width, height, data) : MakeTga(2, width, height, 24, 0x20, data));
}

// Paths are stored relative to the directory and sorted by the map, so two temporary directories
// compare equal whatever their names and the order in which they are walked.
std::map<std::string, std::vector<uint8_t>> FilesUnder(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = ReadFileBytes(entry.path());
  return files;
}

// Run times differ from run to run, so "0.52 s" at a line end becomes "T s" before two console
// texts are compared.
std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9.]+ s\n"), "T s\n");
}

}  // namespace

TEST(Threads, EveryCountGivesTheFilesAndTextOfOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "pictures this large are for the plain build";
#endif
  const std::vector<std::vector<std::string>> cases = {
      {"-ia.tga", "-oa.gif"},
      {"-ia.tga", "-oa.gif", "-pl"},
      {"-ia.tga", "-oa.gif", "-pn"},
      {"-ia.tga", "-oa.gif", "-c16", "-e40"},
      {"-ia.tga", "-oa.gif", "-c17,64", "+m"},
      {"-ia.tga", "-oa.gif", "+vd"},
      {"-ia.tga", "-oa.pcx"},
      {"-ia.tga", "-oa.pcx", "-c2", "-pn"},
      {"-ia.tga", "-oa.dis"},
      {"-ia.tga", "-o(8)o.tga"},
      {"-ia.tga", "-o(24)o.tga"},
      {"-ia.tga", "-o(16)o.tga"},
      {"-ia.tga", "-o(g)o.tga"},
      {"-ia.tga", "-o(24)a.pcx"},
      {"-ib.tga", "-ob.gif", "-s2"},
      {"-i*.tga", "-o*.gif", "-hnseries"},
      {"-i*.tga", "-o*.gif", "-hnseries", "--histogram-version=2"},
      {"-ic.tga", "-oc.gif"},
      {"-id.tga", "-od.gif"},
      {"-id.tga", "-od.gif", "-pl"},
      {"-ic.tga", "-oc.gif", "-pl", "+vd"},
      {"-ic.tga", "-oc.gif", "-hnrle", "--histogram-version=2"},
      {"-i*.tga", "-o*.gif", "--jobs=2"},
      {"-i*.tga", "-o*.gif", "-hrfirst"},
  };
  for (const auto& args : cases) {
    std::string name;
    for (const std::string& a : args) name += a + " ";
    SCOPED_TRACE(name);
    std::map<std::string, std::vector<uint8_t>> filesOne;
    std::string outOne, errOne;
    int exitOne = -1;
    for (const char* threads : {"--threads=1", "--threads=2", "--threads=3"}) {
      TempDir dir;
      WritePicture(dir.Path() / "a.tga", 640, 240, 1);
      WritePicture(dir.Path() / "b.tga", 1000, 600, 2);
      WritePicture(dir.Path() / "c.tga", 800, 300, 3, true);
      WritePicture(dir.Path() / "d.tga", 700, 401, 4);  // a line after the last group of four
      auto first = RunHuevat({"-ia.tga", "-d", "-q", "-hnfirst"}, dir.Path());
      ASSERT_EQ(first.ExitCode, 0) << first.Err;
      std::vector<std::string> run = args;
      run.push_back("-d");
      run.push_back(threads);
      auto made = RunHuevat(run, dir.Path());
      EXPECT_EQ(made.ExitCode, 0) << made.Err;
      if (threads == std::string("--threads=1")) {
        filesOne = FilesUnder(dir.Path());
        outOne = WithoutTimes(made.Out);
        errOne = made.Err;
        exitOne = made.ExitCode;
        EXPECT_GT(filesOne.size(), 3u);
        continue;
      }
      EXPECT_EQ(made.ExitCode, exitOne);
      EXPECT_EQ(WithoutTimes(made.Out), outOne);
      EXPECT_EQ(made.Err, errOne);
      EXPECT_TRUE(FilesUnder(dir.Path()) == filesOne) << threads;
    }
  }
}

// A pass that ends early on another thread's watch ends as on one thread:
// the same text, the same exit code, the same files (a partial histogram,
// no picture). The first pass counts on a thread of its own; the pass that
// assigns from a saved histogram assigns four lines at a time.
TEST(Threads, APassThatEndsEarlyEndsAsOnOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "pictures this large are for the plain build";
#endif
  // 2048 x 1024 pixels, runs of 130 pixels of 16384 colours, run-length
  // coded so that the first pass counts on the second thread: the escape
  // table fills about two thirds of the way down.
  std::vector<uint8_t> data;
  data.reserve(3u * 2048 * 1024);
  for (uint32_t i = 0; i < 2048u * 1024; ++i) {
    const uint32_t colour = (i / 130) % 16384;
    data.push_back(static_cast<uint8_t>((colour & 63) << 2));
    data.push_back(static_cast<uint8_t>(((colour >> 6) & 63) << 2));
    data.push_back(static_cast<uint8_t>((colour >> 12) << 4));
  }
  // A GIF whose data ends a twentieth of the way: its reader finds that only
  // when the data ends (64 colours, so that its own palette is not kept and
  // the first pass counts).
  TempDir made;
  WritePicture(made.Path() / "b.tga", 1000, 600, 2);
  ASSERT_EQ(RunHuevat({"-ib.tga", "-ob.gif", "-d", "-q"}, made.Path()).ExitCode, 0);
  std::vector<uint8_t> cut = ReadFileBytes(made.Path() / "b.gif");
  cut.resize(cut.size() / 20);
  // With a saved histogram the picture is read once, in the pass that
  // assigns: four lines at a time, with the writer on a thread of its own.
  ASSERT_EQ(RunHuevat({"-ib.tga", "-d", "-q", "-hnfirst"}, made.Path()).ExitCode, 0);
  const std::vector<uint8_t> histogram = ReadFileBytes(made.Path() / "first.kvt");

  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    std::string Output;
    std::vector<std::string> Args;
    int ExitCode;
    const char* Told;
  };
  const Case cases[] = {
      {"full.tga", RunLengthTga(2048, 1024, data), "full.gif", {"-hnfull"}, 7, "Histogram filled 100%"},
      {"cut.gif", cut, "cut.pcx", {"-c64"}, 4, "cut.gif: Bad format"},
      {"cut.gif", cut, "once.gif", {"-hrfirst"}, 4, "cut.gif: Bad format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, std::vector<uint8_t>> filesOne;
    std::string textOne;
    for (const char* threads : {"--threads=1", "--threads=2", "--threads=3"}) {
      SCOPED_TRACE(threads);
      TempDir dir;
      WriteFileBytes(dir.Path() / c.Name, c.Bytes);
      WriteFileBytes(dir.Path() / "first.kvt", histogram);
      std::vector<std::string> args = c.Args;
      args.insert(args.begin(), {std::string("-i") + c.Name, "-o" + c.Output});
      args.push_back("-d");
      args.push_back(threads);
      auto run = RunHuevat(args, dir.Path());
      EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
      const std::string text = WithoutTimes(run.Out + run.Err);
      if (threads == std::string("--threads=1")) {
        filesOne = FilesUnder(dir.Path());
        textOne = text;
        EXPECT_NE(text.find(c.Told), std::string::npos) << text;
        EXPECT_EQ(filesOne.count(c.Output), 0u);
        continue;
      }
      EXPECT_EQ(text, textOne);
      EXPECT_TRUE(FilesUnder(dir.Path()) == filesOne);
    }
  }
}

TEST(Threads, TheCountIsChecked) {
  TempDir dir;
  for (const char* bad : {"--threads=0", "--threads=257", "--threads=x", "--threads"}) {
    SCOPED_TRACE(bad);
    auto made = RunHuevat({"-ia.tga", bad}, dir.Path());
    EXPECT_NE(made.ExitCode, 0);
  }
}
