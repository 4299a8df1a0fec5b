#pragma once
// One picture's conversion: the core under the command line. It takes the
// picture's settings, its reader, where its output goes, the series'
// histogram (if any), a sink for what it has to tell and a cancel request,
// and returns a report. It prints nothing, ends no process, installs no
// signal handler and keeps no process-wide state: the command line renders
// the events and the report as its console text and exit codes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/conversion_settings.h"
#include "formats/palette.h"
#include "platform/cancel.h"
#include "formats/picture.h"
#include "reduce/histogram.h"
#include "reduce/palette.h"
#include "run/plan.h"
#include "run/timer.h"

// What conversions on one thread may share, so that a batch takes its
// tables and buffers once (run/conversion_state.h).
struct ConversionWorkspace;

// A conversion polls its cancel request (platform/cancel.h) between lines
// and before everything it tells, and ends with ConversionError::Canceled.

// Why a conversion failed or left its picture out. Message carries the text
// the program shows for it (without "Error: ").
enum class ConversionError : uint8_t {
  None = 0,
  // The picture is left out (skipped), not failed:
  NothingToDo,           // no output, no preview, no histogram to gather
  HistogramUnavailable,  // the series' histogram to build from could not be had
  // Failures:
  UnsupportedInput,   // "File format not supported: <input>"
  CantOpenInput,      // "Can't open <input>"
  BadInput,           // "<input>: Bad format"
  PictureTooLarge,    // "Picture too large!"
  UnsupportedOutput,  // "File format not supported: <output>"
  OutputTypeRefused,  // "Output type not supported with this format"
  CantCreateOutput,   // "Can't create <output>"
  WriteError,         // "Error writing <output>"
  HistogramFull,      // the counts reached their limit; no output is left
  OutOfMemory,
  Canceled,
  BadSettings,  // a setting out of its range (callers that do not check)
};

enum class ConversionOutcome : uint8_t { Converted, Skipped, Failed };

// The kinds of text a conversion tells, in the order it tells them.
enum class ConversionText : uint8_t {
  Message,    // a line of its own ("Reading histogram...", "VGA not detected!")
  LinePiece,  // a piece of a pass's header line ("Reading", " and predithering", " NAME", ...)
  LineEnd,    // ends the header line
};

// Where a pass stands.
struct LineProgress {
  uint8_t Pass = 0;       // 0, or 1 for the second pass of a picture that counts first
  bool Counter = false;   // the pass shows a line counter (it shows no preview)
  uint16_t Done = 0;      // output lines done, the blank top lines included; 0 at the counter's start
  uint16_t Lines = 0;     // the picture's output lines
};

// What a conversion tells while it runs. Every call may be left to the
// default; a cancel request is polled before each.
class ConversionEvents {
 public:
  virtual ~ConversionEvents() = default;
  virtual void Text(ConversionText /*kind*/, std::string_view /*text*/) {}
  // At the counter's start and after every line; false cancels.
  virtual bool Progress(const LineProgress& /*progress*/) { return true; }
  // The pass's last line is done (the counter line ends).
  virtual void PassEnded(const LineProgress& /*progress*/) {}
  // The palette construction: its start, each split, a stop, its end.
  virtual void PaletteStep(PaletteEvent /*event*/, int /*steps*/, int /*colors*/) {}
  // The 320 x 200 preview of the last pass. False: no device ("VGA not detected!").
  virtual bool EnterPreview() { return false; }
  virtual void PreviewPalette(const Palette& /*palette*/) {}  // 6-bit levels
  virtual void PreviewLine(const uint8_t* /*indexes*/, uint16_t /*count*/, uint16_t /*y*/) {}
  virtual void WaitAfterPreview() {}  // the time spent here is reported apart
  virtual void LeavePreview() {}
};

// The histogram of a series of pictures, kept by the caller: the command
// line keeps it in .KVT files, a library caller in memory.
class HistogramSeries {
 public:
  virtual ~HistogramSeries() = default;
  // The counts the picture builds its palette from (and adds to).
  virtual Histogram& Counts() = 0;
  // Before the picture uses the counts: brings them to where the series
  // stands. With BuildFrom, false when they cannot be had (the picture is
  // then skipped). With AddTo, startsNew tells that the series begins with
  // this picture; loaded is set when the counts were filled here (they are
  // cleared otherwise, unless the series still holds counts of its own).
  virtual bool Load(HistogramUse use, bool startsNew, bool& loaded) = 0;
  // Whether the series holds counts not yet kept (then Load keeps them).
  virtual bool HoldsUnkeptCounts() const { return false; }
  // The picture's counts are complete.
  virtual void Counted() {}
  // Before the palette is built from the counts, in a second pass.
  virtual void BeforePalette() {}

  // A series that pictures converted at once share hands its counts from
  // picture to picture in batch order, one turn a picture; the carry's
  // HistogramNew goes with the counts.
  virtual bool Shared() const { return false; }
  virtual bool TurnHeld() const { return false; }
  // Whether the picture may count its first pass aside and take its turn
  // after it.
  virtual bool MayCountLater() const { return false; }
  virtual void TakeTurn(BatchCarry& /*carry*/) {}
  virtual void ReleaseTurn(const BatchCarry& /*carry*/) {}
  // What the load tells in a turn taken after the first pass belongs where
  // the picture would have loaded: marked there, told between Begin and End.
  virtual void MarkLoadText() {}
  virtual void BeginLoadText() {}
  virtual void EndLoadText() {}
};

// Where the output goes. Without Create (and MakeWriter) there is no output.
struct ConversionOutput {
  // Its extension, in either case, chooses the format (and, with
  // OutputTypeFromExtension, the type); messages name the output by it
  // unless ShownOutputName says otherwise.
  std::string Name;
  // The extension the output's type is chosen by, when the caller's name
  // rules find it otherwise than the format choice does; empty: from Name.
  std::string TypeExtension;
  // The stream the format's writer writes to, made once the format is known;
  // a failed stream is "Can't create".
  std::function<std::unique_ptr<DataStream>()> Create;
  // Instead of a format's writer: a caller's own (pictures in memory).
  std::function<std::unique_ptr<PictureWriter>(uint16_t width, uint16_t height, uint8_t bits, bool grey)> MakeWriter;
  // After the last line, with the stream flushed, sound and closed: makes the
  // output appear; false is "Error writing".
  std::function<bool()> Commit;
  // The conversion ended without a finished output: it must leave nothing.
  std::function<void()> Discard;
  bool Wanted() const { return static_cast<bool>(Create) || static_cast<bool>(MakeWriter); }
};

struct ConversionRequest {
  ConversionSettings Settings;
  // The carry of the pictures before this one in a batch; a lone picture
  // takes StartingCarry(Settings).
  std::optional<BatchCarry> Carry;
  // The opened input; null when no format reads it ("File format not
  // supported"). Its status is checked here. Not owned; restarted per pass.
  PictureReader* Reader = nullptr;
  std::string InputName;  // for messages
  ConversionOutput Output;
  HistogramSeries* Series = nullptr;  // needed unless Settings.Histogram is None
  // The names messages show, asked for when a message is made (the command
  // line shows host names as they stand at that moment). Empty: the names above.
  std::function<std::string()> ShownInputName;
  std::function<std::string()> ShownOutputName;
  // Times in the report; null: none. StartTicks: when the picture began, if
  // earlier than the call.
  PrecisionTimer* Timer = nullptr;
  std::optional<uint32_t> StartTicks;
  // False: the second pass reads the input again instead of keeping the lines.
  bool AllowLineStore = true;
  // Tables and buffers kept from earlier conversions on the same thread;
  // null: the conversion takes its own.
  ConversionWorkspace* Workspace = nullptr;
};

// The figures the program prints after a picture.
struct ConversionStatistics {
  uint16_t InWidth = 0;
  uint16_t InHeight = 0;
  uint16_t OutWidth = 0;
  uint16_t OutHeight = 0;
  uint8_t Passes = 0;
  bool HistogramBuilt = false;  // "Histogram filled N%"
  int HistogramFill = 0;        // percent; 100 when the picture would take the total past its limit
  bool PaletteBuilt = false;    // built from the histogram: "Greatest color volume"
  bool Previewed = false;       // the colour count is shown after a preview
  uint16_t Colors = 0;
  uint16_t PaletteOffset = 0;
  uint8_t GreatestLow[3] = {0, 0, 0};  // the greatest box of the palette, red, green, blue
  uint8_t GreatestHigh[3] = {0, 0, 0};
  int64_t GreatestVolume = 0;
  double ElapsedMilliseconds = 0;  // from the start to the last line
  double PausedMilliseconds = 0;   // waited after the preview
};

struct ConversionReport {
  ConversionOutcome Outcome = ConversionOutcome::Converted;
  ConversionError Error = ConversionError::None;
  std::string Message;  // with an error: the text the program shows
  ConversionStatistics Statistics;
  // The palette as built or kept (6-bit levels, entries from PaletteOffset
  // on as the paletted files hold them), with Statistics.Colors entries.
  Palette OutputPalette{};
  BatchCarry Carry;  // what the picture leaves to the next one of a batch
};

// Converts one picture. Never throws; a failure is in the report, and the
// output is then discarded.
ConversionReport ConvertPicture(const ConversionRequest& request, ConversionEvents& events,
                                const CancelRequest& cancel);
