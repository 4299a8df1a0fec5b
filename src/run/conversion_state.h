#pragma once
// The inside of one conversion: what its stages share while it runs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/transfer.h"
#include "platform/stream.h"
#include "reduce/assign.h"
#include "reduce/histogram.h"
#include "reduce/kernels.h"
#include "reduce/palette.h"
#include "reduce/search.h"
#include "run/conversion.h"

// Tables and line buffers that only grow, kept from picture to picture.
struct ConversionWorkspace {
  ConversionWorkspace();
  ~ConversionWorkspace();
  ConversionWorkspace(const ConversionWorkspace&) = delete;
  ConversionWorkspace& operator=(const ConversionWorkspace&) = delete;

  PaletteBuilder Builder;
  NearestSearch Search;
  InverseMapPlanes InverseMap;
  TransferTables Transfer;
  std::unique_ptr<ErrorRows> AssignErrors;
  std::unique_ptr<AssignGroup> Group;      // made for the first pass that assigns several lines at a time
  // The processed line: three bytes a pixel in the order blue, green, red,
  // as TGA and BMP files hold them.
  std::vector<uint8_t> RgbLine;
  std::vector<uint8_t> IndexLine;
  // The lines after the first of several assigned together.
  std::vector<uint8_t> RgbGroup[GroupLines - 1];
  std::vector<uint8_t> IndexGroup[GroupLines - 1];
  std::vector<uint8_t> WideLine;  // 32-bit output lines
  // The counts of a picture that belongs to no series.
  Histogram OwnCounts;
};

// The state of the pass that runs; what the picture needs is in its plan.
struct PictureFlags {
  int PassNumber = 0;
  bool FirstPass = false;
  bool LastPass = false;
  uint16_t CurrentLine = 0;
};

// Thrown on a worker whose picture cannot be counted from its kept lines
// as one worker would count it (the histogram fills up, the load ends the
// run): the picture runs again in its turn, as one worker runs it. It goes
// through the conversion to its caller.
struct RunPictureAgainInTurn {};

// How a conversion ends early inside; the report is made of it.
struct ConversionFailure {
  ConversionError Error;
  std::string Message;
};

struct ConversionState {
  ConversionState(const ConversionRequest& request, ConversionEvents& events, const CancelRequest& cancel,
                  ConversionWorkspace& workspace);

  const ConversionRequest& Request;
  const ConversionSettings& Options;
  ConversionEvents& Events;
  const CancelRequest& Cancel;
  ConversionWorkspace& Work;
  HistogramSeries* Series;  // null: the picture's own counts alone

  ConversionReport Report;  // its Carry is the batch carry as the picture goes on
  PicturePlan Plan;
  PictureFlags Flags;
  bool HistogramOverflow = false;
  bool PreviewOn = false;
  uint32_t StartTicks = 0;

  std::unique_ptr<ErrorRows> PreditherErrors;
  Palette InputPalette{};
  Palette OutputPalette{};
  uint16_t ColorCount = 0;
  uint16_t PaletteOffset = 0;

  PictureReader* Reader = nullptr;
  std::unique_ptr<PictureWriter> Writer;
  std::unique_ptr<DataStream> LineStore;
  std::unique_ptr<DataStream> CountedLines;  // the first pass's lines, until the series' turn

  Histogram& Counts() { return Series ? Series->Counts() : Work.OwnCounts; }
  std::string InputName() const;
  std::string OutputName() const;
  // The output's name as the format choice reads it: the command line's
  // names are upper case, a library caller's need not be.
  std::string OutputFormatName() const;
};

// Polls the cancel request; throws the failure it makes.
void CheckCancel(const ConversionState& state);
// Tells a text, after a poll of the cancel request.
void Tell(ConversionState& state, ConversionText kind, std::string_view text);
[[noreturn]] void Fail(ConversionError error, std::string message);
