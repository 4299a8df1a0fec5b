/*
 * Checks the 256-entry lookup tables that turn contrast, brightness and gamma settings into a new
 * value per byte. Build fills a fresh set of tables for a case, and the tests compare entries with
 * values worked out by hand. With equal gammas one table serves all channels; when they differ,
 * ThreeTables is set and table 0 is red's own. Some tests also run the finished tables over pixel
 * lines and palettes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/transfer.h"

namespace {

struct Mapping {
  int In;
  int Out;
};

TransferTables Build(int16_t contrast, int16_t brightness, long double red = 1.0L, long double green = 1.0L,
                     long double blue = 1.0L) {
  const long double gamma[3] = {red, green, blue};
  TransferTables tables;
  BuildTransferTables(tables, contrast, brightness, gamma);
  return tables;
}

// Looks at table 0 only. That is red's table when there are three and the shared one otherwise, so
// the helper fits both kinds of result.
void ExpectRed(const TransferTables& tables, const std::vector<Mapping>& mappings, const char* what) {
  for (const Mapping& m : mappings) EXPECT_EQ(tables.Tables[0][m.In], m.Out) << what << ", value " << m.In;
}

}  // namespace

TEST(TransferTables, NoCorrectionLeavesTablesInactive) {
  TransferTables tables = Build(0, 0);
  EXPECT_FALSE(tables.TransferActive);
  EXPECT_FALSE(tables.ThreeTables);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(tables.Tables[0][v], v);
}

// Each value becomes (v - 127.5) * a + 127.5, rounded and held within 0 to 255. At contrast 50, 65
// gives -62.5 * 2 + 127.5 = 2.5 and goes to the even 2. For a positive contrast p the factor is
// 100 / (100 - p), so 100 would divide by zero and has a factor of its own.
TEST(TransferTables, ContrastRoundsHalvesToEven) {
  struct Case {
    int16_t Contrast;
    std::vector<Mapping> Mappings;
  };
  const Case cases[] = {
      // a = 2: 64 -> 0.5, 65 -> 2.5, 127 -> 126.5, 128 -> 128.5, 191 -> 254.5, 192 -> 256.5
      {50, {{64, 0}, {65, 2}, {127, 126}, {128, 128}, {191, 254}, {192, 255}, {0, 0}, {255, 255}}},
      // a = 0.5: 0 -> 63.75, 255 -> 191.25
      {-50, {{0, 64}, {255, 191}, {127, 127}, {128, 128}}},
      // a = 100: 126 -> -22.5, 127 -> 77.5, 128 -> 177.5, 129 -> 277.5
      {99, {{126, 0}, {127, 78}, {128, 178}, {129, 255}}},
      // a = 257: a threshold
      {100, {{0, 0}, {127, 0}, {128, 255}, {255, 255}}},
      // a = 0: everything at 127.5, which goes to the even 128
      {-100, {{0, 128}, {127, 128}, {128, 128}, {255, 128}}},
  };
  for (const Case& c : cases) {
    TransferTables tables = Build(c.Contrast, 0);
    EXPECT_TRUE(tables.TransferActive);
    EXPECT_FALSE(tables.ThreeTables);
    ExpectRed(tables, c.Mappings, ("contrast " + std::to_string(c.Contrast)).c_str());
  }
}

// In exact arithmetic each of these lands on a half. The factor 100 / (100 - p)
// is not exact in binary, and the extended-precision result falls on the
// other side of the half than the double-precision one would:
//   p 6,  v 10:  extended 2.5000000000000000069 -> 3   (double 2.5 -> 2)
//   p 15, v 34:  extended 17.499999999999999993 -> 17  (double 17.5 -> 18)
//   p 30, v 40:  extended 2.5000000000000000069 -> 3   (double 2.5 -> 2)
//   p 30, v 47:  extended 12.500000000000000007 -> 13  (double 12.5 -> 12)
//   p 38, v 50:  extended 2.5 -> 2                     (double 2.50000000000001 -> 3)
//   p 42, v 55:  extended 2.5 -> 2                     (double 2.50000000000001 -> 3)
//   p 94, v 120: extended 2.5000000000000000069 -> 3   (double 2.49999999999999 -> 2)
TEST(TransferTables, ContrastIsComputedInExtendedPrecision) {
  struct Case {
    int16_t Contrast;
    int In;
    int Out;
  };
  const Case cases[] = {{6, 10, 3},  {15, 34, 17}, {30, 40, 3}, {30, 47, 13},
                        {38, 50, 2}, {42, 55, 2},  {94, 120, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(Build(c.Contrast, 0).Tables[0][c.In], c.Out) << "contrast " << c.Contrast << ", value " << c.In;
}

// The shift is brightness * 256 / 100 in whole numbers, which C++ cuts toward zero. For -33 that
// is -8448 / 100 = -84, so 100 becomes 16; rounding down to -85 would give 15.
TEST(TransferTables, BrightnessAddsTruncatedShift) {
  struct Case {
    int16_t Brightness;
    std::vector<Mapping> Mappings;
  };
  const Case cases[] = {
      {50, {{0, 128}, {127, 255}, {200, 255}}},    // d = 128
      {-100, {{0, 0}, {128, 0}, {255, 0}}},        // d = -256
      {33, {{0, 84}, {100, 184}, {171, 255}}},     // 8448 / 100 = 84
      {-33, {{0, 0}, {84, 0}, {100, 16}, {255, 171}}},  // -84, cut toward zero
  };
  for (const Case& c : cases) {
    TransferTables tables = Build(0, c.Brightness);
    EXPECT_TRUE(tables.TransferActive);
    ExpectRed(tables, c.Mappings, ("brightness " + std::to_string(c.Brightness)).c_str());
  }
}

// A gamma g maps v to 255 * (v / 255)^(1 / g), rounded to the nearest value, so 0 and 255 stay
// where they are.
TEST(TransferTables, EqualGammasKeepOneTable) {
  struct Case {
    long double Gamma;
    std::vector<Mapping> Mappings;
  };
  const Case cases[] = {
      // 255 * sqrt(v / 255): 15.97, 127.75, 180.66
      {2.0L, {{0, 0}, {1, 16}, {64, 128}, {128, 181}, {255, 255}}},
      // 255^0.9 = 146.5
      {10.0L, {{0, 0}, {1, 147}}},
      // 255 * (250/255)^100 = 35.2, 255 * (254/255)^100 = 172.1
      {0.01L, {{0, 0}, {250, 35}, {254, 172}, {255, 255}}},
  };
  for (const Case& c : cases) {
    TransferTables tables = Build(0, 0, c.Gamma, c.Gamma, c.Gamma);
    EXPECT_TRUE(tables.TransferActive);
    EXPECT_FALSE(tables.ThreeTables);
    ExpectRed(tables, c.Mappings, "gamma");
  }
}

TEST(TransferTables, RedOnlyGammaSplitsTheTables) {
  TransferTables tables = Build(0, 0, 2.0L);
  EXPECT_TRUE(tables.ThreeTables);
  ExpectRed(tables, {{1, 16}, {64, 128}, {128, 181}}, "red");
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(tables.Tables[1][v], v);
    EXPECT_EQ(tables.Tables[2][v], v);
  }

  // Pixels are stored blue first, so table 0 belongs to the third byte of each. The red 64 becomes
  // 128 and the red 128 becomes 181; the other four bytes pass unchanged.
  uint8_t line[] = {64, 64, 64, 128, 128, 128};  // blue, green, red
  ApplyTransfer(tables, line, 2);
  EXPECT_EQ(std::vector<uint8_t>(line, line + 6), (std::vector<uint8_t>{64, 64, 128, 128, 128, 181}));

  // A palette runs red first, the reverse of a pixel line, so here table 0 applies to entry 0.
  Palette palette{};
  palette[0] = 16;  // red 16 -> table entry 64 -> 128 -> 32
  palette[1] = 16;
  palette[2] = 16;
  ApplyTransferToPalette(tables, palette);
  EXPECT_EQ(palette[0], 32);
  EXPECT_EQ(palette[1], 16);
  EXPECT_EQ(palette[2], 16);
}

// The order matters: 65 goes to 2 by contrast and then to 23 by gamma. Gamma first would give 129,
// and contrast would turn that into 130.
TEST(TransferTables, ContrastThenRedGamma) {
  TransferTables tables = Build(50, 0, 2.0L);
  ASSERT_TRUE(tables.ThreeTables);
  // contrast 50 gives 65 -> 2, 128 -> 128, 64 -> 0; red then goes through gamma 2
  for (int table = 1; table <= 2; ++table) {
    EXPECT_EQ(tables.Tables[table][65], 2);
    EXPECT_EQ(tables.Tables[table][128], 128);
  }
  ExpectRed(tables, {{64, 0}, {65, 23}, {128, 181}}, "red");  // sqrt(2 * 255) = 22.6
}

// Building into used tables has to start afresh. If a build worked on the entries left by the last
// one, the second call would apply the correction twice.
TEST(TransferTables, RebuildGivesIdenticalTables) {
  const long double gamma[3] = {1.5L, 1.0L, 1.0L};
  TransferTables tables;
  BuildTransferTables(tables, 30, -10, gamma);
  TransferTables first = tables;
  BuildTransferTables(tables, 30, -10, gamma);
  for (int t = 0; t < 3; ++t)
    for (int v = 0; v < 256; ++v) EXPECT_EQ(tables.Tables[t][v], first.Tables[t][v]);
  EXPECT_TRUE(tables.ThreeTables);
}

TEST(TransferTables, OneTableServesEveryByteOfALine) {
  TransferTables tables = Build(0, 50);
  uint8_t line[] = {0, 10, 200};
  ApplyTransfer(tables, line, 1);
  EXPECT_EQ(std::vector<uint8_t>(line, line + 3), (std::vector<uint8_t>{128, 138, 255}));
}

TEST(TransferTables, PaletteGoesThroughTheSixBitTable) {
  TransferTables tables = Build(0, 50);
  Palette palette{};
  palette[0] = 63;  // 252 -> 255 -> 63
  palette[1] = 10;  // 40 -> 168 -> 42
  palette[2] = 0;   // 0 -> 128 -> 32
  ApplyTransferToPalette(tables, palette);
  EXPECT_EQ(palette[0], 63);
  EXPECT_EQ(palette[1], 42);
  EXPECT_EQ(palette[2], 32);
  // The last of the 256 * 3 entries was 0 too, so a 32 here shows that the pass reaches the end of
  // the palette.
  EXPECT_EQ(palette[767], 32);
}
