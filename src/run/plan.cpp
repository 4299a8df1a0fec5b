/*
 * Turns the settings, one picture's facts and the batch's carry into a plan: output type first,
 * then depth reduction, geometry, and last the palette and histogram passes. Later steps read
 * fields that earlier ones set, so their order matters. The carry is only read here, so passing
 * changes on to the next picture is left to the caller. A refused output type or an oversized
 * picture is flagged, and the plan is still filled in.
 */
#include "run/plan.h"

#include "formats/format_table.h"
#include "pipeline/linefetch.h"

// PlanPicture reads these three values from the carry, not from the settings, so a change made by
// one picture can reach the next.
BatchCarry StartingCarry(const ConversionSettings& settings) {
  BatchCarry carry;
  carry.DepthReduction = settings.DepthReduction;
  carry.OutputBits = settings.OutputBits;
  carry.HistogramNew = settings.HistogramNew;
  return carry;
}

PicturePlan PlanPicture(const ConversionSettings& settings, const PictureFacts& facts, const BatchCarry& carry) {
  PicturePlan plan;
  const std::string& extension = facts.OutputExtension;
  plan.GrayOutput = settings.GrayOutput;
  if (settings.OutputTypeFromExtension) {
    // Re-derived for every name, so a wildcard output can mix types.
    plan.OutputBits = 24;
    plan.PalettedOutput = OutputPalettedByDefault(extension);
  } else {
    plan.OutputBits = carry.OutputBits;
    plan.PalettedOutput = settings.PalettedOutput;
  }
  // Grey output leaves OutputBits alone: with 16 carried in, WriterBits is 8 while the depth rules
  // below still see 16.
  plan.WriterBits = plan.PalettedOutput || plan.GrayOutput ? 8 : plan.OutputBits;
  plan.OutputTypeRefused =
      !OutputTakesKind(extension, OutputKindOf(plan.PalettedOutput, plan.GrayOutput, plan.OutputBits));

  // The rows are taken by what the batch carried in, before this picture's own rule.
  plan.TakesPreditherRows = carry.DepthReduction == DepthDither || settings.AssignMethod != AssignNearest;
  plan.DepthReduction = carry.DepthReduction;
  // 16-bit output cancels only the paletted case; 16-bit input loses its reduction either way. Any
  // shrink factor other than 1 keeps the carried reduction.
  if (((facts.InputPaletted && settings.MaxColors == 256 && plan.OutputBits != 16) || facts.BitsPerPixel == 16) &&
      settings.ShrinkFactor == 1)
    plan.DepthReduction = DepthNone;
  if (plan.DepthReduction != DepthNone && facts.HasOutput && plan.OutputBits == 16) {
    // Keeps the top five bits of a byte: 0xFF becomes 0xF8.
    plan.PreditherMask = 0xF8;
    if (plan.DepthReduction == DepthCutOff) plan.DepthReduction = DepthNone;
  }

  PictureGeometry& geometry = plan.Geometry;
  geometry.InWidth = facts.InWidth;
  geometry.InHeight = facts.InHeight;
  geometry.InputPaletted = facts.InputPaletted;
  geometry.OutWidth = static_cast<uint16_t>(facts.InWidth / settings.ShrinkFactor);
  geometry.OutHeight = static_cast<uint16_t>(facts.InHeight / settings.ShrinkFactor);
  // A margin beyond the picture would make blank lines the header does not count.
  geometry.TopLines =
      facts.InHeight == 0 ? 0
                          : static_cast<uint16_t>(uint32_t{facts.TopMargin} * geometry.OutHeight / facts.InHeight);
  // With 200 input and 100 output rows, a margin of 50 gives 25 lines; one of 300 gives 150, cut
  // to 100.
  if (geometry.TopLines > geometry.OutHeight) geometry.TopLines = geometry.OutHeight;
  geometry.ShrinkArea = static_cast<uint16_t>(settings.ShrinkFactor * settings.ShrinkFactor);
  plan.TooLarge = facts.InWidth > MaxInWidth || geometry.OutWidth > MaxOutWidth ||
                  geometry.OutWidth > OutputWidthLimit(extension) ||
                  uint64_t{facts.InWidth} * facts.InHeight > settings.MaxPixels;
  // A true-colour picture written to a true-colour file is not previewed.
  geometry.ShowPreview = settings.PreviewWanted && (facts.InputPaletted || plan.PalettedOutput || !facts.HasOutput) &&
                         geometry.OutWidth <= 320 && geometry.OutHeight <= 200;

  plan.NeedsPalette = plan.PalettedOutput || geometry.ShowPreview;
  plan.KeepInputPalette = plan.NeedsPalette && facts.InputPaletted && settings.ShrinkFactor == 1 &&
                          settings.MaxColors == 256 && settings.Histogram != HistogramUse::BuildFrom;
  plan.BuildHistogram = (plan.NeedsPalette && !plan.KeepInputPalette) || settings.Histogram == HistogramUse::AddTo;
  // BuildFrom still needs a histogram for its palette but adds no counts from this picture, so it
  // takes one pass. AddTo with 24-bit output and no preview counts without needing a palette: also
  // one pass.
  plan.CountPicture = plan.BuildHistogram && settings.Histogram != HistogramUse::BuildFrom;
  plan.TwoPass = plan.CountPicture && plan.NeedsPalette;
  plan.StartsNewHistogram = plan.BuildHistogram && carry.HistogramNew;
  // The histogram's total is a signed 32-bit count.
  if (plan.CountPicture && uint64_t{geometry.OutWidth} * (geometry.OutHeight - geometry.TopLines) >= uint64_t{1} << 31)
    plan.TooLarge = true;
  return plan;
}

BatchCarry StartingCarry(const Settings& settings) { return StartingCarry(ConversionSettingsOf(settings)); }

PicturePlan PlanPicture(const Settings& settings, const PictureFacts& facts, const BatchCarry& carry) {
  return PlanPicture(ConversionSettingsOf(settings), facts, carry);
}
