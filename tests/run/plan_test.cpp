// The per-picture plan: frozen settings, what the reader reports and what the
// batch carries in, to what the picture is to be.
#include "run/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

// Feeds PlanPicture from tables, each row a change to default Settings with the facts of one
// picture, and compares the plan with the values in the row. No picture is opened, as PictureFacts
// holds what a reader would report. The settings are changed first, StartingCarry derives the
// batch state from them, and only then may a row alter that state as an earlier picture would. The
// tests look in turn at the carried state, at the passes a picture needs, and at sizes, limits and
// refused types.
PictureFacts TrueColour(const std::string& extension = "TGA") {
  PictureFacts facts;
  facts.HasOutput = !extension.empty();
  facts.OutputExtension = extension;
  facts.BitsPerPixel = 24;
  facts.InWidth = 640;
  facts.InHeight = 480;
  return facts;
}

// Differs from TrueColour in the palette and the depth only, so rows that use one or the other
// show the effect of the input type alone.
PictureFacts Paletted(const std::string& extension = "TGA") {
  PictureFacts facts = TrueColour(extension);
  facts.InputPaletted = true;
  facts.BitsPerPixel = 8;
  return facts;
}

// What a row looks at: the output type, the line pipeline, the histogram start.
struct Outcome {
  bool PalettedOutput;
  // The bits the options or the batch ask for, which also choose the dither mask.
  uint8_t OutputBits;
  // The bits of the writer really used. They can differ from OutputBits: with (16) and then (g)
  // the first picture has 16 there and 8 here.
  uint8_t WriterBits;
  DepthReductionKind DepthReduction;
  uint8_t PreditherMask;  // only where DepthReduction is not none
  bool StartsNewHistogram;
  // Compares all members, the mask included, which is why the test evens out a mask that does not
  // matter.
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print both outcomes in words. The casts are needed because a uint8_t
// would be printed as a character.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "paletted " << o.PalettedOutput << ", bits " << int(o.OutputBits) << ", writer " << int(o.WriterBits)
             << ", depth " << int(o.DepthReduction) << ", mask " << int(o.PreditherMask) << ", new histogram "
             << o.StartsNewHistogram;
}

// One row: Options changes the settings, Carried then plays the part of the pictures before this
// one.
struct CarryCase {
  const char* Name;
  std::function<void(Settings&)> Options;
  PictureFacts Facts;
  std::function<void(BatchCarry&)> Carried;  // on top of the settings' own start
  Outcome Expected;
};

// Each row stands for one picture at some point of a batch. The masks show the bits kept: 0xF8
// keeps five per channel, for 16-bit output, and 0xFC six.
TEST(PlanPicture, EachCarryDecidesTheNextPicture) {
  // Takes any type, so that it can stand for both no options and no carried change.
  auto none = [](auto&) {};
  const CarryCase cases[] = {
      {"true colour as the options say", none, TrueColour(), none, {false, 24, 24, DepthNone, 0xFC, false}},
      // Depth reduction.
      {"+vd on a true-colour picture", [](Settings& s) { s.DepthReduction = DepthDither; }, TrueColour(), none,
       {false, 24, 24, DepthDither, 0xFC, false}},
      {"+vd on a paletted picture turns it off", [](Settings& s) { s.DepthReduction = DepthDither; }, Paletted(),
       none, {false, 24, 24, DepthNone, 0xFC, false}},
      {"+vd after a paletted picture stays off", [](Settings& s) { s.DepthReduction = DepthDither; }, TrueColour(),
       [](BatchCarry& c) { c.DepthReduction = DepthNone; }, {false, 24, 24, DepthNone, 0xFC, false}},
      {"+vc for 16 bits is dropped", [](Settings& s) { s.DepthReduction = DepthCutOff; s.OutputBits = 16; },
       TrueColour(), none, {false, 16, 16, DepthNone, 0xF8, false}},
      {"+vd for 16 bits keeps five bits", [](Settings& s) { s.DepthReduction = DepthDither; s.OutputBits = 16; },
       TrueColour(), none, {false, 16, 16, DepthDither, 0xF8, false}},
      // Output bits: -o(16)a.tga -o(g)b.tga +vd.
      {"(16) then (g): the first picture sees 16",
       [](Settings& s) { s.DepthReduction = DepthDither; s.OutputBits = 16; s.GrayOutput = true; }, TrueColour(),
       none, {false, 16, 8, DepthDither, 0xF8, false}},
      {"(16) then (g): after a grey writer the next sees 8",
       [](Settings& s) { s.DepthReduction = DepthDither; s.OutputBits = 16; s.GrayOutput = true; }, TrueColour(),
       [](BatchCarry& c) { c.OutputBits = 8; }, {false, 8, 8, DepthDither, 0xFC, false}},
      {"(16) and (8): a paletted input keeps dithering while the bits are 16",
       [](Settings& s) { s.DepthReduction = DepthDither; s.OutputBits = 16; s.PalettedOutput = true; }, Paletted(),
       none, {true, 16, 8, DepthDither, 0xF8, false}},
      {"(16) and (8): after the paletted writer a paletted input turns it off",
       [](Settings& s) { s.DepthReduction = DepthDither; s.OutputBits = 16; s.PalettedOutput = true; }, Paletted(),
       [](BatchCarry& c) { c.OutputBits = 8; }, {true, 8, 8, DepthNone, 0xFC, false}},
      {"a type from the name ignores the carried bits", [](Settings& s) { s.OutputTypeFromExtension = true; },
       TrueColour("GIF"), [](BatchCarry& c) { c.OutputBits = 8; }, {true, 24, 8, DepthNone, 0xFC, false}},
      // The -hn file.
      {"-hn: the first picture starts anew",
       [](Settings& s) { s.HistogramWriteFile = "S.KVT"; s.HistogramNew = true; }, TrueColour(), none,
       {false, 24, 24, DepthNone, 0xFC, true}},
      {"-hn: later pictures read the file", [](Settings& s) { s.HistogramWriteFile = "S.KVT"; s.HistogramNew = true; },
       TrueColour(), [](BatchCarry& c) { c.HistogramNew = false; }, {false, 24, 24, DepthNone, 0xFC, false}},
  };
  for (const CarryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // New for every row, so no option leaks into the next one.
    Settings settings;
    c.Options(settings);
    // Has to follow Options, since the start depends on the settings. With OutputBits 16 the carry
    // starts at 16; a row that sets it to 8 then gets 8 bits and the mask 0xFC.
    BatchCarry carry = StartingCarry(settings);
    c.Carried(carry);
    const PicturePlan plan = PlanPicture(settings, c.Facts, carry);
    // The values are given by position, so their order must match the members of Outcome.
    Outcome got = {plan.PalettedOutput,  plan.OutputBits,    plan.WriterBits,
                   plan.DepthReduction, plan.PreditherMask, plan.StartsNewHistogram};
    // Only when both sides have no depth reduction is the mask ignored. If just one has none, the
    // rows differ in DepthReduction anyway and the real mask is shown.
    if (got.DepthReduction == DepthNone && c.Expected.DepthReduction == DepthNone)
      got.PreditherMask = c.Expected.PreditherMask;  // unused then
    EXPECT_EQ(got, c.Expected);
  }
}

// One row for a picture at the start of a batch, with no carried change.
struct NeedsCase {
  const char* Name;
  std::function<void(Settings&)> Options;
  PictureFacts Facts;
  // The rows give these six values by position, in this order, so a new one belongs at the end or
  // in every row.
  bool NeedsPalette, KeepInputPalette, BuildHistogram, CountPicture, TwoPass, ShowPreview;
};

// A histogram is built for a palette that must be made or for -hn, but the picture is counted only
// if the histogram is not read from a file. A second pass is needed when the palette has to be
// known before writing, or when a kept palette is combined with counting.
TEST(PlanPicture, WhatThePictureNeedsDecidesThePasses) {
  auto none = [](Settings&) {};
  // Works on a copy and reduces it to 320 x 200, a size that is previewed. At their 640 x 480 the
  // plain facts are not.
  auto small = [](PictureFacts facts) {
    facts.InWidth = 320;
    facts.InHeight = 200;
    return facts;
  };
  const NeedsCase cases[] = {
      {"true colour, no preview", none, TrueColour(), false, false, false, false, false, false},
      {"true colour with -hn", [](Settings& s) { s.HistogramWriteFile = "S.KVT"; }, TrueColour(), false, false, true,
       true, false, false},
      {"256 colours", [](Settings& s) { s.PalettedOutput = true; }, TrueColour(), true, false, true, true, true,
       false},
      {"256 colours with -hr", [](Settings& s) { s.PalettedOutput = true; s.HistogramReadFile = "S.KVT"; },
       TrueColour(), true, false, true, false, false, false},
      {"a paletted input keeps its palette", [](Settings& s) { s.PalettedOutput = true; }, Paletted(), true, true,
       false, false, false, false},
      {"kept palette with -hn counts in a pass of its own",
       [](Settings& s) { s.PalettedOutput = true; s.HistogramWriteFile = "S.KVT"; }, Paletted(), true, true, true,
       true, true, false},
      {"shrunk, the palette is built", [](Settings& s) { s.PalettedOutput = true; s.ShrinkFactor = 2; }, Paletted(),
       true, false, true, true, true, false},
      {"fewer colours, the palette is built", [](Settings& s) { s.PalettedOutput = true; s.MaxColors = 255; },
       Paletted(), true, false, true, true, true, false},
      {"no output, small enough to show", none, small(TrueColour("")), true, false, true, true, true, true},
      {"no output, preview off", [](Settings& s) { s.DisplayWanted = false; }, small(TrueColour("")), false, false,
       false, false, false, false},
      {"a small paletted input is shown and keeps its palette", none, small(Paletted()), true, true, false, false,
       false, true},
  };
  for (const NeedsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Settings settings;
    c.Options(settings);
    // The unaltered start, as for the first picture of a batch.
    const PicturePlan plan = PlanPicture(settings, c.Facts, StartingCarry(settings));
    EXPECT_EQ(plan.NeedsPalette, c.NeedsPalette);
    // An input palette is kept only while it still fits: shrinking, or allowing 255 colours
    // instead of 256, means that a new one is built.
    EXPECT_EQ(plan.KeepInputPalette, c.KeepInputPalette);
    EXPECT_EQ(plan.BuildHistogram, c.BuildHistogram);
    // Differs from BuildHistogram with -hr, where a histogram is needed but comes from the file.
    EXPECT_EQ(plan.CountPicture, c.CountPicture);
    // Counting alone does not force a second pass: a true-colour output with -hn is counted while
    // it is written.
    EXPECT_EQ(plan.TwoPass, c.TwoPass);
    // A preview needs a palette even without an output, which is why the small pictures above have
    // NeedsPalette set and the one with the preview off does not.
    EXPECT_EQ(plan.Geometry.ShowPreview, c.ShowPreview);
  }
}

// The sizes are checked in the rows that are too large or refused as well, so the plan must fill
// in the geometry whatever it decides about the picture.
TEST(PlanPicture, GeometryAndRefusals) {
  struct Case {
    const char* Name;
    std::function<void(Settings&)> Options;
    PictureFacts Facts;
    // The rows go up to 65535, the largest value these types hold.
    uint16_t OutWidth, OutHeight, TopLines;
    // Two separate verdicts: TooLarge is about the size, Refused about an output type the format
    // cannot hold.
    bool TooLarge, Refused;
  };
  // Takes the facts by value, so each row changes a copy of its own.
  auto with = [](PictureFacts facts, uint16_t width, uint16_t height, uint16_t top) {
    facts.InWidth = width;
    facts.InHeight = height;
    facts.TopMargin = top;
    return facts;
  };
  auto none = [](Settings&) {};
  auto paletted = [](Settings& s) { s.PalettedOutput = true; };
  const Case cases[] = {
      {"a margin of 10 on 100 lines shrunk by 2", [](Settings& s) { s.ShrinkFactor = 2; }, with(TrueColour(), 64, 100, 10),
       32, 50, 5, false, false},
      {"a margin beyond the picture is cut", none, with(TrueColour(), 4, 3, 9), 4, 3, 3, false, false},
      {"1281 wide", none, with(TrueColour(), 1281, 2, 0), 1281, 2, 0, false, false},
      {"65535 wide", none, with(TrueColour(), 65535, 1, 0), 65535, 1, 0, false, false},
      {"2560 wide shrunk by 2", [](Settings& s) { s.ShrinkFactor = 2; }, with(TrueColour(), 2560, 2, 0), 1280, 1, 0,
       false, false},
      {"PCX holds 65534", none, with(TrueColour("PCX"), 65534, 1, 0), 65534, 1, 0, false, false},
      {"PCX cannot state 65535", none, with(TrueColour("PCX"), 65535, 1, 0), 65535, 1, 0, true, false},
      // The histogram's total counts below 2^31.
      {"counted, 65535 x 32768", paletted, with(TrueColour("GIF"), 65535, 32768, 0), 65535, 32768, 0, false, false},
      {"counted, 65535 x 32769", paletted, with(TrueColour("GIF"), 65535, 32769, 0), 65535, 32769, 0, true, false},
      {"counted lines below the margin only", paletted, with(TrueColour("GIF"), 65535, 32769, 1), 65535, 32769, 1, false,
       false},
      {"not counted, 65535 x 65535", none, with(TrueColour(), 65535, 65535, 0), 65535, 65535, 0, false, false},
      {"counted for -hn", [](Settings& s) { s.HistogramWriteFile = "S.KVT"; }, with(TrueColour(), 65535, 32769, 0),
       65535, 32769, 0, true, false},
      {"read from -hr, not counted", [](Settings& s) { s.PalettedOutput = true; s.HistogramReadFile = "S.KVT"; },
       with(TrueColour("GIF"), 65535, 32769, 0), 65535, 32769, 0, false, false},
      {"GIF needs 256 colours", [](Settings& s) { s.OutputBits = 24; }, TrueColour("GIF"), 640, 480, 0, false, true},
      {"DIS takes 24 bits only", [](Settings& s) { s.GrayOutput = true; }, TrueColour("DIS"), 640, 480, 0, false,
       true},
      {"DIS with 24 bits", none, TrueColour("DIS"), 640, 480, 0, false, false},
      {"no output name passes", [](Settings& s) { s.OutputBits = 16; }, TrueColour(""), 640, 480, 0, false, false},
      // The pixel budget: stated width times height, 2^28 unless set.
      {"16384 x 16384 in the default budget", [](Settings& s) { s.MaxPixels = DefaultMaxPixels; },
       with(TrueColour(), 16384, 16384, 0), 16384, 16384, 0, false, false},
      {"16385 x 16384 beyond it", [](Settings& s) { s.MaxPixels = DefaultMaxPixels; },
       with(TrueColour(), 16385, 16384, 0), 16385, 16384, 0, true, false},
      {"a budget of 10000 takes 100 x 100", [](Settings& s) { s.MaxPixels = 10000; }, with(TrueColour(), 100, 100, 0),
       100, 100, 0, false, false},
      {"but not 100 x 101, margin or not", [](Settings& s) { s.MaxPixels = 10000; }, with(TrueColour(), 100, 101, 50),
       100, 101, 50, true, false},
      {"shrinking does not count", [](Settings& s) { s.MaxPixels = 10000; s.ShrinkFactor = 2; },
       with(TrueColour(), 101, 100, 0), 50, 50, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The other limits are tested with the budget out of the way.
    Settings settings;
    // Set before Options, so that a row on the budget can still put its own limit in place of this
    // one.
    settings.MaxPixels = LargestMaxPixels;
    c.Options(settings);
    const PicturePlan plan = PlanPicture(settings, c.Facts, StartingCarry(settings));
    // Shrinking divides and drops the remainder: 101 wide shrunk by 2 gives 50.
    EXPECT_EQ(plan.Geometry.OutWidth, c.OutWidth);
    EXPECT_EQ(plan.Geometry.OutHeight, c.OutHeight);
    // The margin is given in input lines and compared here in output lines: 10 shrunk by 2 gives
    // 5. It never exceeds the picture, so 9 on three lines gives 3.
    EXPECT_EQ(plan.Geometry.TopLines, c.TopLines);
    // 65535 * 32768 is 2147450880, just below 2^31, and one more line goes beyond it; a margin of
    // one line takes that line out of the count again. The pixel budget works on the stated size
    // instead, so 101 x 100 breaks a budget of 10000 even when shrunk by 2, and a margin does not
    // help.
    EXPECT_EQ(plan.TooLarge, c.TooLarge);
    // With no output name there is no format to refuse the type, so 16 bits pass there.
    EXPECT_EQ(plan.OutputTypeRefused, c.Refused);
  }
}

}  // namespace
