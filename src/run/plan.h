#pragma once
// What one picture is to be, worked out before its passes from the frozen
// settings, what its reader reports and what the earlier pictures of the
// batch left behind. Plain data in, plain data out.
#include <cstdint>
#include <string>

#include "cli/settings.h"
#include "common/conversion_settings.h"

// What a picture leaves to the pictures after it in the same batch. A batch
// starts from the settings.
struct BatchCarry {
  // Once a picture turns pre-dithering off (a paletted or 16-bit input), or
  // drops cut-off for 16-bit output, it stays so.
  DepthReductionKind DepthReduction = DepthNone;
  // 8 after a picture made a paletted or grey writer: the next picture's mask
  // and depth rule see 8, not the 16 of the option. Unused when the output
  // type comes from each name.
  uint8_t OutputBits = 24;
  // Only the first picture that gathers a histogram starts the -hn file anew.
  bool HistogramNew = false;
};
BatchCarry StartingCarry(const ConversionSettings& settings);
BatchCarry StartingCarry(const Settings& settings);

// What the batch loop and the reader know before the picture is planned.
struct PictureFacts {
  bool HasOutput = false;       // an OutputFileName was derived
  std::string OutputExtension;  // of OutputFileName, empty without one
  bool InputPaletted = false;   // 8 bits a pixel, not grey
  uint8_t BitsPerPixel = 0;     // as the reader reports it
  uint16_t InWidth = 0;         // after the 320 x 200 fallback
  uint16_t InHeight = 0;
  uint16_t TopMargin = 0;
};

struct PictureGeometry {
  uint16_t InWidth = 0;
  uint16_t InHeight = 0;
  uint16_t OutWidth = 0;
  uint16_t OutHeight = 0;
  uint16_t TopLines = 0;
  uint16_t ShrinkArea = 1;
  bool InputPaletted = false;
  // Wanted by the plan; the last pass turns it off when there is no display.
  bool ShowPreview = false;
};

struct PicturePlan {
  // The output type.
  bool PalettedOutput = false;
  bool GrayOutput = false;
  uint8_t OutputBits = 24;   // as the picture starts
  uint8_t WriterBits = 24;   // what the writer is made for: 8 for paletted and grey output
  bool OutputTypeRefused = false;  // the output name's format cannot take the type

  // The line pipeline.
  DepthReductionKind DepthReduction = DepthNone;
  uint8_t PreditherMask = 0xFC;
  bool TakesPreditherRows = false;

  PictureGeometry Geometry;
  bool TooLarge = false;

  // What the picture needs, and so how many passes.
  bool NeedsPalette = false;
  bool KeepInputPalette = false;
  bool BuildHistogram = false;
  bool CountPicture = false;
  bool TwoPass = false;
  bool StartsNewHistogram = false;  // gathers a histogram without reading the write file first
};

PicturePlan PlanPicture(const ConversionSettings& settings, const PictureFacts& facts, const BatchCarry& carry);
// The command line's record, through the conversion's settings it holds.
PicturePlan PlanPicture(const Settings& settings, const PictureFacts& facts, const BatchCarry& carry);
