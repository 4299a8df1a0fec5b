#pragma once
// What one picture's conversion is asked to do, apart from any command
// line: no file names, no batch, no console. The command line fills it from
// its own record; a library caller sets it field by field.
#include <cstdint>

#include "common/kinds.h"

// How a conversion uses the series' histogram.
enum class HistogramUse : uint8_t {
  None,       // the picture's own colours alone
  BuildFrom,  // the palette comes from the series' counts; the picture is not counted
  AddTo,      // the picture is counted into the series' counts (and its palette built from them)
};

constexpr uint32_t DefaultMaxPixels = uint32_t{1} << 28;  // 16384 x 16384
constexpr uint32_t LargestMaxPixels = 65535u * 65535u;

struct ConversionSettings {
  // The output type: from the output name's extension, or as asked.
  bool OutputTypeFromExtension = false;
  bool GrayOutput = false;
  bool PalettedOutput = false;
  uint8_t OutputBits = 24;
  bool PreviewWanted = true;  // shown when the picture allows and a device can
  uint16_t ShrinkFactor = 1;
  bool Mirror = false;
  bool Flip = false;
  int16_t Brightness = 0;
  int16_t Contrast = 0;
  long double Gamma[3] = {1.0L, 1.0L, 1.0L};  // red, green, blue
  DepthReductionKind DepthReduction = DepthNone;
  uint16_t FirstEntry = 1;
  uint16_t MaxColors = 256;
  AssignMethodKind AssignMethod = AssignDither;
  uint16_t ErrorLimit = 12;
  HistogramUse Histogram = HistogramUse::None;
  bool HistogramNew = false;  // with AddTo: the series starts at its first picture
  // Pixels with alpha are put over this colour (red, green, blue) before
  // anything else; without it alpha is ignored.
  bool HasBackground = false;
  uint8_t Background[3] = {0, 0, 0};
  // Threads one picture may use; 0: the processors the process may run on.
  // The output bytes are the same for every count.
  uint16_t Threads = 0;
  // The most pixels (stated width x height) a picture may have; a larger one
  // is refused before anything is written, as other image tools do.
  uint32_t MaxPixels = DefaultMaxPixels;
  // 1 or 2: the version of a histogram started anew; 2 also turns one read
  // to be added to into version 2. One read keeps its version otherwise.
  int HistogramVersion = 1;

  bool operator==(const ConversionSettings&) const = default;
};
