// A series counted in shares and merged: the palette of the merged
// histogram is the palette of counting the whole series at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/run_support.h"
#include "platform/stream.h"
#include "reduce/histogram.h"
#include "reduce/histogram_file.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// 256 x 192 pictures: a smooth field whose colours differ by picture, and a
// flat block of one colour that every picture shares, 30720 pixels each: the
// first share of two pictures does not reach 65536 of it, the series does.
std::vector<uint8_t> SeriesPicture(int k) {
  const uint16_t width = 256, height = 192;
  std::vector<uint8_t> data;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The block keeps its size and moves down 32 rows for odd k: rows 32 to 191 for pic1, rows 0
      // to 159 for pic2. That is 192 x 160 = 30720 pixels either way, so two pictures give 61440
      // of the shared colour and five give 153600.
      bool block = x < 192 && y >= 32 * (k % 2) && y < 160 + 32 * (k % 2);
      if (block) {
        data.insert(data.end(), {40, 140, 200});  // blue, green, red
      } else {
        // The sums leave the byte range and the casts wrap them modulo 256: x = 255 with k = 5
        // gives 850, stored as 82. The k terms shift blue and red, so the field's colours change
        // from picture to picture.
        data.push_back(static_cast<uint8_t>(x * 3 + k * 17));
        data.push_back(static_cast<uint8_t>(y * 2 + x / 8));
        data.push_back(static_cast<uint8_t>(255 - y - k * 29));
      }
    }
  return MakeTga(2, width, height, 24, 0x20, data);
}

// An existing directory is no error here, so this also serves for a TempDir's own path. The names
// carry k as one digit, which the name comparison in the series test depends on.
void WritePictures(const fs::path& dir, std::initializer_list<int> pictures) {
  fs::create_directories(dir);
  for (int k : pictures) WriteFileBytes(dir / ("pic" + std::to_string(k) + ".tga"), SeriesPicture(k));
}

// Takes args by value, so a caller can extend one base list several times without the additions
// piling up.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// HighCount only switches on an extra check of the whole run's histogram; false skips that check
// and does not claim that no high count exists.
struct SeriesCase {
  std::vector<std::string> Counting;  // options of both the counting and the conversion
  std::string Output;
  // Given to the conversion alone, so a histogram counted without these options has to serve for
  // it.
  std::vector<std::string> Converting;
  bool HighCount;  // the shared colour reaches 65536 only in the whole series
};

// Counts five pictures once as a whole and once as shares of two and three, merges the shares,
// then compares twice: first the histograms cell by cell, then the pictures converted with each.
// The order matters, as the merge needs both share files and the conversions need the merged one.
TEST(MergeHistograms, MergedSharesGiveTheOutputOfOneRunOverTheWholeSeries) {
  const std::vector<SeriesCase> cases = {
      {{}, "-oout/*.gif", {}, true},
      {{"-cb20", "+vd"}, "-o(8)out/*.tga", {"-pn"}, true},
      {{"-s2", "+m"}, "-oout/*.pcx", {"-c17,16", "-e4"}, false},
  };
  for (const SeriesCase& c : cases) {
    std::string label = ::testing::PrintToString(c.Counting) + " " + c.Output;
    TempDir dir;
    WritePictures(dir / "whole", {1, 2, 3, 4, 5});
    WritePictures(dir / "alpha", {1, 2});
    WritePictures(dir / "beta", {3, 4, 5});
    fs::create_directories(dir / "whole" / "out");
    fs::create_directories(dir / "alpha" / "out");
    fs::create_directories(dir / "beta" / "out");

    std::vector<std::string> count = With({"-i*.tga", "-d", "-q"}, c.Counting);
    ASSERT_EQ(RunHuevat(With(count, {"-hnseries"}), dir / "whole").ExitCode, 0) << label;
    ASSERT_EQ(RunHuevat(With(count, {"-hnalpha"}), dir / "alpha").ExitCode, 0) << label;
    ASSERT_EQ(RunHuevat(With(count, {"-hnbeta"}), dir / "beta").ExitCode, 0) << label;
    // Runs in the parent of the share directories, which puts sum.kvt there. One share is named
    // without its extension and the other by a pattern; the expected output shows both resolved to
    // full names, in argument order.
    auto merge = RunHuevat({"--merge-histograms=sum", "alpha/alpha", "beta/*.kvt"}, dir.Path());
    ASSERT_EQ(merge.ExitCode, 0) << label << merge.Out << merge.Err;
    EXPECT_EQ(AfterBanner(merge.Out),
              "Reading histogram alpha/alpha.kvt\nReading histogram beta/beta.kvt\nSaving histogram...Ok.\n");

    // The shares' escapes differ from the whole run's: the shared colour
    // reaches a high count only in the sum.
    Histogram whole, sum;
    HistogramAllocate(whole);
    HistogramAllocate(sum);
    MemoryStream wholeFile(ReadFileBytes(dir / "whole" / "series.kvt"));
    MemoryStream sumFile(ReadFileBytes(dir / "sum.kvt"));
    ASSERT_EQ(ReadHistogramImage(wholeFile, whole), HistogramImageResult::Ok);
    ASSERT_EQ(ReadHistogramImage(sumFile, sum), HistogramImageResult::Ok);
    EXPECT_EQ(sum.HistogramTotal, whole.HistogramTotal) << label;
    // The shared colour is the one expected to pass 65536 here, with 5 x 30720 = 153600 pixels.
    if (c.HighCount) {
      EXPECT_EQ(whole.HighCountCount, 1) << label;
    }
    // Compares through CellCount and not table by table, since equal counts may be held in
    // different escape entries. ASSERT stops at the first differing cell instead of reporting
    // thousands.
    for (int red = 0; red < HistogramPlanes; ++red)
      for (uint16_t cell = 0; cell < PlaneCells; ++cell)
        ASSERT_EQ(CellCount(sum, red, cell), CellCount(whole, red, cell)) << label << " red " << red;

    // The counting options are repeated here, so that the pictures are converted under the same
    // settings they were counted with.
    std::vector<std::string> convert = With(With({"-i*.tga", c.Output, "-d", "-q"}, c.Counting), c.Converting);
    ASSERT_EQ(RunHuevat(With(convert, {"-hrseries"}), dir / "whole").ExitCode, 0) << label;
    ASSERT_EQ(RunHuevat(With(convert, {"-hr../sum"}), dir / "alpha").ExitCode, 0) << label;
    ASSERT_EQ(RunHuevat(With(convert, {"-hr../sum"}), dir / "beta").ExitCode, 0) << label;
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(dir / "whole" / "out")) {
      std::string name = entry.path().filename().string();
      // A plain string comparison finds the share: "pic2.gif" sorts before "pic3", while
      // "pic3.gif" is longer than its prefix "pic3" and sorts after it, so it goes to beta.
      fs::path share = dir / (name < "pic3" ? "alpha" : "beta") / "out" / name;
      EXPECT_EQ(Mismatch(ReadFileBytes(share), ReadFileBytes(entry.path())), "") << label << " " << name;
      ++compared;
    }
    // Without this count an empty output directory would pass, as the loop would compare nothing.
    EXPECT_EQ(compared, 5) << label;
  }
}

// One cell of 32767 x 65536 + 511 x 128 pixels: a series 127 pixels short of
// the 2^31 - 1 limit.
void WriteNearLimitHistogram(const fs::path& path) {
  Histogram h;
  HistogramAllocate(h);
  HistogramClear(h);
  h.Planes[10][7] = 128;
  // 0xFF80 is 511 x 128 = 65408, the low part of the count; the 10 and the 7 repeat the plane and
  // cell set above.
  h.Overflow[0] = {7, 0xFF80 | 64 | 10};
  h.OverflowCount = 1;
  h.HighCounts[0] = {6214, 32767};
  h.HighCountCount = 1;
  // Set by hand to agree with the tables: 32767 x 65536 + 65408 = 2147483520, which is INT32_MAX -
  // 127.
  h.HistogramTotal = INT32_MAX - 127;
  MemoryStream file;
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not the
  // calling test.
  ASSERT_TRUE(WriteHistogramImage(file, h));
  WriteFileBytes(path, file.Bytes);
}

struct MergeRunCase {
  // More than a message: a label starting with "existing" makes the test look at old.kvt instead
  // of sum.kvt.
  std::string Label;
  std::vector<std::string> Args;
  int Code;
  std::string Out;  // after the banner
  std::string Err;
  bool SumWritten;
};

TEST(MergeHistograms, RefusalsAndLimits) {
  const std::string reading = "Reading histogram a.kvt\nReading histogram b.kvt\n";
  // Shares a and b hold 49152 pixels each, so with near the total is 2147483520 + 98304 =
  // 2147581824, past 2147483647. Version 1 must refuse that sum and version 2 must store it.
  const std::vector<MergeRunCase> cases = {
      {"existing sum", {"--merge-histograms=old", "a", "b"}, 6, "old.kvt exists, skipped.\n", "", false},
      {"existing sum, +o", {"--merge-histograms=old", "a", "+o", "b"}, 0, reading + "Saving histogram...Ok.\n", "",
       true},
      {"missing share", {"--merge-histograms=sum", "a", "nope"}, 4, "Reading histogram a.kvt\n",
       "Error: nope.kvt not found!\n", false},
      {"pattern finds nothing", {"--merge-histograms=sum", "z*"}, 4, "", "Error: z*.kvt not found!\n", false},
      {"damaged share", {"--merge-histograms=sum", "a", "bad.kvt"}, 4, "Reading histogram a.kvt\nReading histogram bad.kvt\n",
       "Error: Histogram file corrupt!\n", false},
      {"total past 2^31 - 1", {"--merge-histograms=sum", "a", "b", "near"}, 7,
       reading + "Reading histogram near.kvt\nHistogram filled 100%\n"
                 "The sum does not fit a version 1 histogram: add --histogram-version=2\n",
       "", false},
      {"total past 2^31 - 1, version 2", {"--merge-histograms=sum", "a", "b", "near", "--histogram-version=2"}, 0,
       reading + "Reading histogram near.kvt\nSaving histogram...Ok.\n", "", true},
      {"total past 2^31 - 1, quiet", {"--merge-histograms=sum", "-q", "a", "b", "near"}, 7, "", "", false},
      {"later version share", {"--merge-histograms=sum", "a", "later"}, 4,
       "Reading histogram a.kvt\nReading histogram later.kvt\n",
       "Error: Need later version of Huevat to read this histogram!\n", false},
      {"version 3", {"--merge-histograms=sum", "a", "--histogram-version=3"}, 2, "",
       "Error: Parameter out of range (1-2): '--histogram-version=3'\n", false},
      {"another long option", {"--merge-histograms=sum", "a", "--jobs=2"}, 2, "",
       "Error: Only -q, +o and --histogram-version go with --merge-histograms: \"--jobs=2\"\n", false},
      {"quiet", {"--merge-histograms=sum", "-q", "a", "b"}, 0, "", "", true},
      {"no shares", {"--merge-histograms=sum", "-q"}, 1, "", "", false},
  };
  for (const MergeRunCase& c : cases) {
    // Each case gets a fresh directory, so a sum.kvt written by one cannot look like an existing
    // target to the next.
    TempDir dir;
    WritePictures(dir.Path(), {1, 2});
    ASSERT_EQ(RunHuevat({"-ipic1", "-d", "-q", "-hna"}, dir.Path()).ExitCode, 0);
    ASSERT_EQ(RunHuevat({"-ipic2", "-d", "-q", "-hnb"}, dir.Path()).ExitCode, 0);
    WriteFileBytes(dir / "old.kvt", {'o', 'l', 'd'});
    // The two files differ in what they test: this one has an accepted version digit but ends
    // right after it, while later.kvt carries the digit 3.
    WriteFileBytes(dir / "bad.kvt", {'K', 'V', 'T', '1', 0});
    WriteFileBytes(dir / "later.kvt", {'K', 'V', 'T', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    WriteNearLimitHistogram(dir / "near.kvt");

    auto result = RunHuevat(c.Args, dir.Path());
    EXPECT_EQ(result.ExitCode, c.Code) << c.Label;
    EXPECT_EQ(AfterBanner(result.Out), c.Out) << c.Label;
    EXPECT_EQ(result.Err, c.Err) << c.Label;
    fs::path sum = c.Label.starts_with("existing") ? dir / "old.kvt" : dir / "sum.kvt";
    // The placeholder old.kvt is exactly 3 bytes long, so a larger size shows that it was replaced
    // and not merely left in place.
    bool written = fs::exists(sum) && ReadFileBytes(sum).size() > 3;
    EXPECT_EQ(written, c.SumWritten) << c.Label;
    for (const auto& entry : fs::directory_iterator(dir.Path()))  // nothing half-written left behind
      EXPECT_EQ(entry.path().filename().string().find("$"), std::string::npos) << c.Label;
  }
}

// The first picture has 16 x 8 = 128 pixels, one more than the 127 that near.kvt has room for, so
// adding it must fail and leave the histogram as it was.
TEST(MergeHistograms, CountingPastTwoToTheThirtyOneMinusOneEndsAsAFullHistogram) {
  TempDir dir;
  WriteFileBytes(dir / "big.tga", MakeTga(3, 16, 8, 8, 0x20, std::vector<uint8_t>(128, 9)));
  WriteNearLimitHistogram(dir / "near.kvt");
  std::vector<uint8_t> before = ReadFileBytes(dir / "near.kvt");
  auto result = RunHuevat({"-ibig", "-obig.gif", "-d", "-hanear"}, dir.Path());
  EXPECT_EQ(result.ExitCode, 7);
  EXPECT_EQ(AfterBanner(result.Out), "Reading histogram...\nHistogram filled 100%\n");
  EXPECT_EQ(ReadFileBytes(dir / "near.kvt"), before);
  EXPECT_FALSE(fs::exists(dir / "big.gif"));

  // A smaller picture still fits, up to the limit itself.
  WriteFileBytes(dir / "small.tga", MakeTga(3, 127, 1, 8, 0x20, std::vector<uint8_t>(127, 9)));
  // Relies on the refused run having left near.kvt unchanged: 127 x 1 pixels bring its total to
  // exactly INT32_MAX.
  result = RunHuevat({"-ismall", "-d", "-q", "-hanear"}, dir.Path());
  EXPECT_EQ(result.ExitCode, 0);
  Histogram h;
  HistogramAllocate(h);
  MemoryStream file(ReadFileBytes(dir / "near.kvt"));
  ASSERT_EQ(ReadHistogramImage(file, h), HistogramImageResult::Ok);
  EXPECT_EQ(h.HistogramTotal, INT32_MAX);
}

}  // namespace
