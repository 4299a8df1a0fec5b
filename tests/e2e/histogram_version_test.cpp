// --histogram-version=2: a series of any length under one palette. Its
// files hold what counting every pixel gives, every path reads them, and
// the same counts give the same outputs in either version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/run_support.h"
#include "platform/stream.h"
#include "reduce/histogram.h"
#include "reduce/histogram_file.h"
#include "reduce/palette.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Bytes Tag(const Bytes& file) { return Bytes(file.begin(), file.begin() + std::min<size_t>(4, file.size())); }
const Bytes NarrowTag = {'K', 'V', 'T', '1'};
const Bytes WideTag = {'K', 'V', 'T', '2'};

// 256 x 192 pictures: a smooth field whose colours differ by picture and a
// flat block that every picture shares, so that cells pass 128 and 65536.
Bytes SmallPicture(int k) {
  const uint16_t width = 256, height = 192;
  Bytes data;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (x < 192 && y >= 32 * (k % 2) && y < 160 + 32 * (k % 2)) {
        data.insert(data.end(), {40, 140, 200});
      } else {
        data.push_back(static_cast<uint8_t>(x * 3 + k * 17));
        data.push_back(static_cast<uint8_t>(y * 2 + x / 8));
        data.push_back(static_cast<uint8_t>(255 - y - k * 29));
      }
    }
  return MakeTga(2, width, height, 24, 0x20, data);
}

// a1, b2, b3: "-ia1" and "-ib*.tga" count the series in two runs.
void WriteSmallSeries(const fs::path& folder) {
  WriteFileBytes(folder / "a1.tga", SmallPicture(1));
  WriteFileBytes(folder / "b2.tga", SmallPicture(2));
  WriteFileBytes(folder / "b3.tga", SmallPicture(3));
}

Histogram Loaded(const fs::path& path) {
  Histogram h;
  HistogramAllocate(h);
  MemoryStream file(ReadFileBytes(path));
  EXPECT_EQ(ReadHistogramImage(file, h), HistogramImageResult::Ok) << path;
  return h;
}

struct CountingCase {
  const char* Label;
  std::vector<std::vector<std::string>> Runs;  // one after the other in the series' folder
  Bytes Tag;
};

// A series that fits version 1 gives the same outputs from either file,
// however the file was counted.
TEST(HistogramVersion, ASeriesThatFitsVersionOneGivesTheSameOutputsFromEitherFile) {
  const std::string v2 = "--histogram-version=2";
  const std::vector<CountingCase> cases = {
      {"version 1", {{"-i*.tga", "-hnseries"}}, NarrowTag},
      {"version 2", {{"-i*.tga", "-hnseries", v2}}, WideTag},
      {"version 2 on two workers", {{"-i*.tga", "-hnseries", v2, "--jobs=2"}}, WideTag},
      {"version 1 added to with the option", {{"-ia1", "-hnseries"}, {"-ib*.tga", "-haseries", v2}}, WideTag},
      {"version 2 added to without it", {{"-ia1", "-hnseries", v2}, {"-ib*.tga", "-haseries"}}, WideTag},
      {"version 2 added to on two workers", {{"-ia1", "-hnseries", v2}, {"-ib*.tga", "-haseries", "--jobs=2"}},
       WideTag},
  };
  TempDir dir;
  std::vector<fs::path> folders;
  for (size_t i = 0; i < cases.size(); ++i) {
    const CountingCase& c = cases[i];
    const fs::path folder = dir / ("case" + std::to_string(i));
    fs::create_directories(folder / "out");
    folders.push_back(folder);
    WriteSmallSeries(folder);
    for (const auto& run : c.Runs) {
      auto result = RunHuevat(With({"-d", "-q"}, run), folder);
      ASSERT_EQ(result.ExitCode, 0) << c.Label << result.Out << result.Err;
    }
    EXPECT_EQ(Tag(ReadFileBytes(folder / "series.kvt")), c.Tag) << c.Label;
  }

  // Every version 2 file is the same, and holds the version 1 file's counts.
  const Bytes wide = ReadFileBytes(folders[1] / "series.kvt");
  for (size_t i = 2; i < cases.size(); ++i)
    EXPECT_EQ(Mismatch(ReadFileBytes(folders[i] / "series.kvt"), wide), "") << cases[i].Label;
  Histogram narrow = Loaded(folders[0] / "series.kvt");
  Histogram widened = Loaded(folders[1] / "series.kvt");
  ASSERT_EQ(widened.Version, 2);
  EXPECT_EQ(widened.HistogramTotal, narrow.HistogramTotal);
  EXPECT_EQ(narrow.HistogramTotal, 3 * 256 * 192);
  for (int red = 0; red < HistogramPlanes; ++red)
    for (uint16_t cell = 0; cell < PlaneCells; ++cell)
      ASSERT_EQ(CellCount(widened, red, cell), CellCount(narrow, red, cell)) << red << " " << cell;
  ASSERT_GT(narrow.HighCountCount, 0);  // the shared block passed 65536
  HistogramRelease(narrow);
  HistogramRelease(widened);

  // The conversions with -hr, and a conversion counting its own pictures
  // in either version, give the same bytes.
  const std::vector<std::vector<std::string>> conversions = {
      {"-i*.tga", "-oout/*.gif", "-hrseries"},
      {"-i*.tga", "-oout/*.pcx", "-hrseries", "-c17,16", "-pn"},
      {"-ib2", "-oout/self.gif"},
  };
  for (const auto& conversion : conversions) {
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> args = With({"-d", "-q", "+o"}, conversion);
      if (i % 2 == 1 && conversion.size() == 2) args.push_back(v2);
      ASSERT_EQ(RunHuevat(args, folders[i]).ExitCode, 0) << cases[i].Label;
    }
  }
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(folders[0] / "out")) {
    const Bytes want = ReadFileBytes(entry.path());
    for (size_t i = 1; i < cases.size(); ++i) {
      EXPECT_EQ(Mismatch(ReadFileBytes(folders[i] / "out" / entry.path().filename()), want), "")
          << cases[i].Label << " " << entry.path().filename();
      ++compared;
    }
  }
  EXPECT_EQ(compared, 7 * static_cast<int>(cases.size() - 1));
}

struct MergeVersionCase {
  const char* Label;
  std::vector<std::string> Alpha, Beta, Merge;
};

// A version 2 share, or the option, gives a version 2 sum: the file that
// counting the whole series into version 2 gives.
TEST(HistogramVersion, MergesWithAVersionTwoSideGiveTheWholeSeriesVersionTwoFile) {
  const std::string v2 = "--histogram-version=2";
  const std::vector<MergeVersionCase> cases = {
      {"version 1 and version 2 shares", {}, {v2}, {}},
      {"version 2 and version 1 shares", {v2}, {}, {}},
      {"version 1 shares with the option", {}, {}, {v2}},
      {"the option before -q", {}, {}, {v2, "-q"}},
  };
  for (const MergeVersionCase& c : cases) {
    TempDir dir;
    WriteSmallSeries(dir.Path());
    ASSERT_EQ(RunHuevat({"-i*.tga", "-d", "-q", "-hnwhole", v2}, dir.Path()).ExitCode, 0);
    ASSERT_EQ(RunHuevat(With({"-ia1", "-d", "-q", "-hnalpha"}, c.Alpha), dir.Path()).ExitCode, 0);
    ASSERT_EQ(RunHuevat(With({"-ib*.tga", "-d", "-q", "-hnbeta"}, c.Beta), dir.Path()).ExitCode, 0);
    auto merged = RunHuevat(With(With({"--merge-histograms=sum"}, c.Merge), {"alpha", "beta"}), dir.Path());
    ASSERT_EQ(merged.ExitCode, 0) << c.Label << merged.Out << merged.Err;
    EXPECT_EQ(Mismatch(ReadFileBytes(dir / "sum.kvt"), ReadFileBytes(dir / "whole.kvt")), "") << c.Label;
  }
}

// The 40 pictures of a series, 1280 x 960, made from the sample: each
// scaled by its own factor (4 to 4.875, bilinear), shifted across the
// sample (tiled) and tinted. Counted here as well, independently of the
// program, into the exact count of each cell.
class LongSeries : public ::testing::Test {
 protected:
  static constexpr int Pictures = 40;
  static constexpr int Width = 1280, Height = 960;

  static void SetUpTestSuite() {
    Dir = new TempDir;
    Counts = new std::vector<uint64_t>(CubeCells);
    const Bytes sample = ReadFileBytes(fs::path(SourceDir()) / "samples" / "astronaut.tga");
    ASSERT_EQ(sample.size(), 18u + 320 * 200 * 3);
    const int sw = 320, sh = 200;
    const uint8_t* source = sample.data() + 18;  // top-down, blue green red
    fs::create_directories(Dir->Path() / "series");
    Bytes data(size_t{Width} * Height * 3);
    for (int k = 0; k < Pictures; ++k) {
      const int eighths = 32 + k % 8;  // scale factor in eighths
      const int dx = 53 * k, dy = 31 * k;
      int gain[3], offset[3];
      for (int c = 0; c < 3; ++c) {
        gain[c] = 100 + 4 * ((k * (c + 1)) % 5 - 2);
        offset[c] = (k * 7 * (c + 1)) % 21 - 10;
      }
      uint8_t* out = data.data();
      for (int y = 0; y < Height; ++y) {
        const int64_t syFixed = int64_t{y + dy} * 8 * 256 / eighths;
        const int sy0 = static_cast<int>(syFixed >> 8) % sh, sy1 = (sy0 + 1) % sh;
        const int fy = static_cast<int>(syFixed & 255);
        for (int x = 0; x < Width; ++x, out += 3) {
          const int64_t sxFixed = int64_t{x + dx} * 8 * 256 / eighths;
          const int sx0 = static_cast<int>(sxFixed >> 8) % sw, sx1 = (sx0 + 1) % sw;
          const int fx = static_cast<int>(sxFixed & 255);
          int level[3];
          for (int c = 0; c < 3; ++c) {
            auto at = [&](int sx, int sy) { return int{source[(sy * sw + sx) * 3 + c]}; };
            const int top = at(sx0, sy0) * (256 - fx) + at(sx1, sy0) * fx;
            const int bottom = at(sx0, sy1) * (256 - fx) + at(sx1, sy1) * fx;
            const int value = (top * (256 - fy) + bottom * fy + 32768) >> 16;
            out[c] = static_cast<uint8_t>(std::clamp(value * gain[c] / 100 + offset[c], 0, 255));
            level[c] = std::min((out[c] + 2) / 4, 63);
          }
          ++(*Counts)[CubeIndex(level[2], static_cast<uint32_t>(level[1] * 64 + level[0]))];
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "%c%02d.tga", k < Pictures / 2 ? 'a' : 'b', k);
      WriteFileBytes(Dir->Path() / "series" / name, MakeTga(2, Width, Height, 24, 0x20, data));
    }
  }
  static void TearDownTestSuite() {
    delete Dir;
    delete Counts;
  }

  // The version 2 file of the counts above, and the palette built from them.
  static Bytes ExpectedFile(Histogram& h) {
    HistogramAllocate(h);
    HistogramStart(h, 2);
    std::copy(Counts->begin(), Counts->end(), h.WideCounts.get());
    h.HistogramTotal = int64_t{Pictures} * Width * Height;
    MemoryStream file;
    EXPECT_TRUE(WriteHistogramImage(file, h));
    return file.Bytes;
  }

  static TempDir* Dir;
  static std::vector<uint64_t>* Counts;
};
TempDir* LongSeries::Dir = nullptr;
std::vector<uint64_t>* LongSeries::Counts = nullptr;

TEST_F(LongSeries, FillsVersionOneAndCountsIntoOneVersionTwoFile) {
  const fs::path& dir = Dir->Path();
  // Version 1 fills up on the way.
  auto narrow = RunHuevat({"-iseries/*.tga", "-d", "-hnnarrow"}, dir);
  EXPECT_EQ(narrow.ExitCode, 7) << narrow.Err;
  EXPECT_NE(narrow.Out.find("Histogram filled 100%\n"), std::string::npos);

  Histogram h;
  const Bytes expected = ExpectedFile(h);
  ASSERT_EQ(Tag(expected), WideTag);
  auto wide = RunHuevat({"-iseries/*.tga", "-d", "-hnwide", "--histogram-version=2"}, dir);
  ASSERT_EQ(wide.ExitCode, 0) << wide.Out << wide.Err;
  // 49,152,000 pixels are 0% of 2^44.
  EXPECT_NE(wide.Out.find("Histogram filled 0%\n\nSaving histogram...Ok.\n40 files processed"), std::string::npos)
      << wide.Out;
  EXPECT_EQ(wide.Out.find("100%"), std::string::npos);
  EXPECT_EQ(Mismatch(ReadFileBytes(dir / "wide.kvt"), expected), "");

  // Two workers, and two shares merged, give the same file.
  ASSERT_EQ(RunHuevat({"-iseries/*.tga", "-d", "-q", "-hnjobs", "--histogram-version=2", "--jobs=2"}, dir).ExitCode,
            0);
  EXPECT_EQ(Mismatch(ReadFileBytes(dir / "jobs.kvt"), expected), "");
  ASSERT_EQ(RunHuevat({"-iseries/a*.tga", "-d", "-q", "-hnfirst", "--histogram-version=2"}, dir).ExitCode, 0);
  ASSERT_EQ(RunHuevat({"-iseries/b*.tga", "-d", "-q", "-hnsecond", "--histogram-version=2"}, dir).ExitCode, 0);
  ASSERT_EQ(RunHuevat({"--merge-histograms=sum", "-q", "first", "second"}, dir).ExitCode, 0);
  EXPECT_EQ(Mismatch(ReadFileBytes(dir / "sum.kvt"), expected), "");

  // Converting with -hr: each GIF carries the palette built from the counts.
  PaletteBuilder builder;
  Palette palette{};
  const PaletteResult built = BuildPalette(builder, h, 256, 1, palette, nullptr);
  EXPECT_GT(built.ColorCount, 200);
  HistogramRelease(h);
  for (const char* picture : {"a00", "b39"}) {
    auto converted = RunHuevat({"-iseries/" + std::string(picture), "-o" + std::string(picture) + ".gif", "-d", "-q",
                                "-hrwide"},
                               dir);
    ASSERT_EQ(converted.ExitCode, 0) << picture << converted.Err;
    const Bytes gif = ReadFileBytes(dir / (std::string(picture) + ".gif"));
    ASSERT_GT(gif.size(), 13u + 768);
    EXPECT_EQ(Bytes(gif.begin(), gif.begin() + 6), (Bytes{'G', 'I', 'F', '8', '7', 'a'}));
    EXPECT_EQ(gif[6] | gif[7] << 8, Width);
    EXPECT_EQ(gif[10] & 0x87, 0x87) << "a global table of 256 entries";
    for (int i = 0; i < 768; ++i) ASSERT_EQ(gif[13 + i], palette[i] << 2) << picture << " byte " << i;
  }
}

}  // namespace
