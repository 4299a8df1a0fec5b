// A conversion is the program's own core (run/conversion.h) with the
// caller's picture, output, histogram and callbacks: the bytes are the
// command line's for the same options. Nothing here prints, exits, previews
// or reads process-wide state; text goes to the log function.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/handles.h"
#include "api/output.h"
#include "cli/names.h"
#include "formats/format_table.h"
#include "platform/console.h"
#include "reduce/histogram_merge.h"
#include "run/conversion.h"

namespace {

// The caller's log function gets the rows a terminal would finally show.
class LogEvents : public ConversionEvents {
 public:
  // Both references must outlive the object. Convert holds the caller's callbacks, and Cancel is
  // the same request that ConvertPicture is given.
  LogEvents(const hv_convert& convert, CancelRequest& cancel) : Convert(convert), Cancel(cancel) {}

  void Text(ConversionText kind, std::string_view text) override {
    switch (kind) {
      case ConversionText::Message:
        // A message stands on a row of its own, so a row still open is closed first. Line pieces
        // collect in Rows until their end arrives.
        Put(Rows.Close());
        Put(std::string(text) + "\n");
        break;
      case ConversionText::LinePiece:
        Put(Rows.Add(text));
        break;
      case ConversionText::LineEnd:
        Put(Rows.Add("\n"));
        break;
    }
  }
  // Shown takes the values 0, 5, 13, 21 and so on, then the final count: a pass of 20 lines leaves
  // 0, 5, 13, 20. A null callback lets the conversion go on; a non-zero answer cancels it.
  bool Progress(const LineProgress& progress) override {
    // The counter as the console last showed it: every eighth line and the last.
    if (progress.Counter && (progress.Done == 0 || (progress.Done - 1) % 8 == 4 || progress.Done == progress.Lines))
      Shown = progress.Done;
    if (Convert.Progress &&
        Convert.Progress(Convert.ProgressUser, progress.Pass, progress.Done, progress.Lines) != 0) {
      Cancel.Request();
      return false;
    }
    return true;
  }
  void PassEnded(const LineProgress& progress) override {
    if (!progress.Counter) return;
    char text[32];
    std::snprintf(text, sizeof text, "%4u Lines\n", unsigned{Shown});
    Put(Rows.Add(text));
  }
  void PaletteStep(PaletteEvent event, int steps, int colors) override {
    switch (event) {
      case PaletteEvent::Step: {
        char text[48];
        // The carriage return leaves the row open for the next step to overwrite, so a run of
        // steps ends as one row, such as "  12 Steps ==>  13 Colors".
        std::snprintf(text, sizeof text, "%4d Steps ==> %3d Colors\r", steps, colors);
        Put(Rows.Add(text));
        break;
      }
      case PaletteEvent::NoBoxLeft:
        Put(Rows.Add("Break!\n"));
        break;
      case PaletteEvent::Finished:
        Put(Rows.Add("\n"));
        break;
    }
  }
  void Line(const std::string& text) { Put(Rows.Close() + text + "\n"); }
  void Close() { Put(Rows.Close()); }

 private:
  // The text is cut at its newlines and each row goes out without one: "a\nb\n" makes two calls,
  // "a" and "b". Text with no closing newline is not passed on. The pointer is valid for that one
  // call, so a log function that keeps the row must copy it.
  void Put(const std::string& rows) {
    if (!Convert.Log) return;
    size_t start = 0;
    for (size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1)
      Convert.Log(Convert.LogUser, rows.substr(start, end - start).c_str());
  }
  const hv_convert& Convert;
  CancelRequest& Cancel;
  FinalRows Rows;
  uint32_t Shown = 0;
};

// The caller's histogram, worked on in a copy so that a failed conversion
// leaves it as it was.
class MemorySeries : public HistogramSeries {
 public:
  explicit MemorySeries(const hv_histogram* source) {
    HistogramAllocate(Work);
    if (source) HistogramCopy(Work, source->Counts);
  }
  ~MemorySeries() override { HistogramRelease(Work); }
  Histogram& Counts() override { return Work; }
  // Reports success at once, because the constructor has already filled Work and there is no file
  // to read.
  bool Load(HistogramUse, bool, bool& loaded) override {
    loaded = true;
    return true;
  }
  Histogram Work;
};

// The result in memory: the lines as the writer would get them, and the
// palette as the file would hold it.
class PixelWriter : public PictureWriter {
 public:
  // The base class takes a stream, so it gets an empty MemoryStream, while both overrides write to
  // the result buffers in Convert. ResultHeight and ResultPixels must be set before the first line
  // arrives; MakeWriter sees to that.
  PixelWriter(hv_convert& convert, uint16_t width, bool indexed)
      : PictureWriter(std::make_unique<MemoryStream>()), Convert(convert), Width(width), Indexed(indexed) {}
  void WritePalette(const Palette& palette) override {
    // Palette levels are scaled by 4: 63 becomes 252 and 1 becomes 4.
    for (size_t i = 0; i < 768; ++i) Convert.ResultPalette[i] = static_cast<uint8_t>(palette[i] << 2);
  }
  void WriteLine(const uint8_t* line) override {
    // Lines past the height are ignored, as ResultPixels has no room for them.
    if (Row >= Convert.ResultHeight) return;
    // The offset is worked out in size_t so that a large picture does not overflow 32 bits. Row 2
    // of a 320-pixel colour picture starts at 2 * 320 * 3 = 1920. Row moves on by one with each
    // call, so lines must arrive in order.
    uint8_t* target = Convert.ResultPixels.data() + size_t{Row++} * Width * (Indexed ? 1 : 3);
    if (Indexed) {
      std::memcpy(target, line, Width);
    } else {
      // The colour bytes are reversed, from blue first to red first: for x = 1, target[3] takes
      // line[5] and target[5] takes line[3].
      for (uint32_t x = 0; x < Width; ++x)
        for (int c = 0; c < 3; ++c) target[3 * x + c] = line[3 * x + 2 - c];
    }
  }

 private:
  hv_convert& Convert;
  uint32_t Width;
  bool Indexed;
  uint32_t Row = 0;
};

// Appends to the caller's vector, which outlives the stream.
class VectorStream : public DataStream {
 public:
  explicit VectorStream(std::vector<uint8_t>& bytes) : Bytes(bytes) { Bytes.clear(); }

 protected:
  bool DoRead(void*, uint32_t) override { return false; }
  bool DoWrite(const void* buffer, uint32_t count) override {
    // Writes go to Position, so a seek back overwrites in place and a seek past the end leaves
    // zeros: with 10 bytes held and Position at 20, writing 4 makes 24 bytes, of which 10 to 19
    // are zero.
    if (Position + count > Bytes.size()) Bytes.resize(Position + count, 0);
    std::memcpy(Bytes.data() + Position, buffer, count);
    Position += count;
    return true;
  }
  int64_t DoGetPos() override { return static_cast<int64_t>(Position); }
  int64_t DoGetSize() override { return static_cast<int64_t>(Bytes.size()); }
  bool DoSeek(uint64_t position) override {
    Position = position;
    return true;
  }

 private:
  std::vector<uint8_t>& Bytes;
  uint64_t Position = 0;
};

// Several core errors share one public code, so the report's message has to tell them apart. A
// value outside the list falls through to HV_EINTERNAL.
int CodeOf(ConversionError error) {
  switch (error) {
    case ConversionError::None: return HV_OK;
    case ConversionError::NothingToDo: return HV_EINVAL;
    case ConversionError::HistogramUnavailable: return HV_EINVAL;
    case ConversionError::UnsupportedInput: return HV_EFORMAT;
    case ConversionError::CantOpenInput: return HV_EOPEN;
    case ConversionError::BadInput: return HV_EBADFORMAT;
    case ConversionError::PictureTooLarge: return HV_ETOOLARGE;
    case ConversionError::UnsupportedOutput: return HV_EFORMAT;
    case ConversionError::OutputTypeRefused: return HV_EKIND;
    case ConversionError::CantCreateOutput: return HV_EWRITE;
    case ConversionError::WriteError: return HV_EWRITE;
    case ConversionError::HistogramFull: return HV_EHISTFULL;
    case ConversionError::OutOfMemory: return HV_ENOMEM;
    case ConversionError::Canceled: return HV_ECANCELED;
    case ConversionError::BadSettings: return HV_EINVAL;
  }
  return HV_EINTERNAL;
}

// The settings of the command line that asks for this conversion.
int ShapeSettings(const hv_convert& convert, const OutputTarget& target, ConversionSettings& settings,
                  std::string& message) {
  const hv_kind kind = convert.Settings.Kind;
  // Works on a copy, so the handle's own settings survive and the same handle can run again with
  // another target.
  settings = convert.Settings.Options;
  settings.PreviewWanted = false;
  settings.OutputTypeFromExtension = false;
  switch (kind) {
    // Auto means a palette for pixels; for a file, memory or callback the type follows the
    // extension. Counting takes neither.
    case HV_KIND_AUTO:
      if (target.Kind == TargetKind::Pixels) settings.PalettedOutput = true;
      else if (target.Kind != TargetKind::Count) settings.OutputTypeFromExtension = true;
      break;
    case HV_KIND_PALETTE: settings.PalettedOutput = true; break;
    case HV_KIND_GREY: settings.GrayOutput = true; break;
    case HV_KIND_16: settings.OutputBits = 16; break;
    case HV_KIND_24: settings.OutputBits = 24; break;
    case HV_KIND_32: settings.OutputBits = 32; break;
  }
  // The result structure holds either indexes or three bytes per pixel, so grey, 16-bit and 32-bit
  // kinds are refused before a reader is opened.
  if (target.Kind == TargetKind::Pixels && kind != HV_KIND_AUTO && kind != HV_KIND_PALETTE && kind != HV_KIND_24) {
    message = "The result in memory is a palette with indexes or 24-bit colour";
    return HV_EKIND;
  }
  if (target.Kind == TargetKind::Count) {
    // Counting alone: what the kind changes in the processed line stays.
    settings.PalettedOutput = false;
    settings.GrayOutput = false;
  }
  // Histogram use comes from the handle alone, so whatever the options held is cleared. READ gives
  // BuildFrom, ADD gives AddTo, and counting forces AddTo whatever was chosen.
  settings.Histogram = HistogramUse::None;
  settings.HistogramNew = false;
  if (convert.SharedHistogram)
    settings.Histogram = convert.HistogramUse == HV_HISTOGRAM_READ ? HistogramUse::BuildFrom : HistogramUse::AddTo;
  if (target.Kind == TargetKind::Count) settings.Histogram = HistogramUse::AddTo;
  return HV_OK;
}

// Runs in stages: shape the settings, open a reader, check the size, wire the output for the
// target kind, convert, then publish statistics and results. A refused stage returns early with
// LastError set. Exceptions are left to the callers, which turn them into codes.
int Convert(hv_convert& convert, const hv_image& image, OutputTarget& target) {
  // Cleared first, so that after a failed run hv_convert_result and hv_convert_stats return
  // HV_EINVAL and not the figures of an earlier run. Pixel pointers handed out for that earlier
  // run end here.
  convert.HasResult = false;
  convert.HasStats = false;
  convert.ResultPixels.clear();
  ConversionRequest request;
  std::string message;
  if (int code = ShapeSettings(convert, target, request.Settings, message))
    return Fail(convert.LastError, code, message);

  ApiError problem;
  std::unique_ptr<PictureReader> reader = OpenImageReader(image, request.Settings.Flip, problem);
  if (!reader) return Fail(convert.LastError, problem.Code, problem.Message);
  // MaxX and MaxY are the last indexes, so 319 and 199 mean 320 x 200. Widening before adding
  // keeps 65535 + 1 at 65536.
  uint32_t width = uint32_t{reader->MaxX} + 1, height = uint32_t{reader->MaxY} + 1;
  // 65536 becomes 0 in 16 bits; the limit check below then measures 320 x 200. Only these locals
  // change, not the reader.
  if (static_cast<uint16_t>(width) == 0) {
    width = 320;
    height = 200;
  }
  // The product is taken in 64 bits so that it cannot wrap round to a small number. The check
  // comes before the output is wired, so a refused picture creates no file.
  if (width > convert.Settings.MaxWidth || uint64_t{width} * height > convert.Settings.MaxPixels)
    return Fail(convert.LastError, HV_ETOOLARGE, "Picture too large!");

  CancelRequest cancel;
  LogEvents events(convert, cancel);
  const std::string inputName = image.Source == ImageSource::Path ? image.Path : std::string("the picture");
  request.Reader = reader.get();
  request.InputName = inputName;

  // file and bytes are declared outside the switch because the lambdas hold references to them and
  // run later, from ConvertPicture.
  std::unique_ptr<HostOutputFile> file;
  std::vector<uint8_t> bytes;
  ConversionOutput& output = request.Output;
  output.Name = "OUTPUT." + target.Extension;
  switch (target.Kind) {
    case TargetKind::File:
      // The file object is kept here after its stream is handed over, since Commit needs it.
      // Commit returns false if Create never ran, and Discard destroys the object uncommitted.
      output.Create = [&] {
        file = std::make_unique<HostOutputFile>(target.Path);
        return file->TakeStream();
      };
      output.Commit = [&] { return file && file->Commit(); };
      output.Discard = [&] { file.reset(); };
      request.ShownOutputName = [&] { return target.Path; };
      break;
    case TargetKind::Memory:
      output.Create = [&]() -> std::unique_ptr<DataStream> { return std::make_unique<VectorStream>(bytes); };
      output.Commit = [] { return true; };
      output.Discard = [&] { bytes.clear(); };
      request.ShownOutputName = [] { return std::string("the output"); };
      break;
    case TargetKind::Callback:
      output.Create = [&]() -> std::unique_ptr<DataStream> {
        return std::make_unique<CallbackStream>(target.Write, target.WriteUser);
      };
      output.Commit = [] { return true; };
      // What the caller's function has already been given cannot be taken back, so there is
      // nothing to undo.
      output.Discard = [] {};
      request.ShownOutputName = [] { return std::string("the output"); };
      break;
    case TargetKind::Pixels:
      output.Name.clear();
      // Supplies a writer in place of a stream. The output size arrives only with this call, so
      // the buffers are prepared here, ahead of the first line: 320 x 200 takes 64000 bytes
      // indexed or 192000 in colour.
      output.MakeWriter = [&](uint16_t outWidth, uint16_t outHeight, uint8_t, bool) -> std::unique_ptr<PictureWriter> {
        const bool indexed = request.Settings.PalettedOutput;
        convert.ResultWidth = outWidth;
        convert.ResultHeight = outHeight;
        convert.ResultIndexed = indexed;
        convert.ResultPalette.fill(0);
        convert.ResultPixels.assign(size_t{outWidth} * outHeight * (indexed ? 1 : 3), 0);
        return std::make_unique<PixelWriter>(convert, outWidth, indexed);
      };
      output.Commit = [] { return true; };
      output.Discard = [] {};
      request.ShownOutputName = [] { return std::string("the result"); };
      break;
    case TargetKind::Count:
      // Neither Create nor MakeWriter is set, so a counting run has nowhere to write; its product
      // is the histogram.
      output.Name.clear();
      break;
  }

  std::unique_ptr<MemorySeries> series;
  if (request.Settings.Histogram != HistogramUse::None) {
    series = std::make_unique<MemorySeries>(convert.SharedHistogram);
    request.Series = series.get();
    if (request.Settings.Histogram == HistogramUse::BuildFrom) events.Line("Reading histogram...");
  }

  ConversionReport report = ConvertPicture(request, events, cancel);
  // Both are let go before the outcome is judged, so input and output are released on failure as
  // well as on success.
  reader.reset();
  file.reset();
  if (report.Outcome != ConversionOutcome::Converted) {
    events.Close();
    convert.ResultPixels.clear();
    convert.ResultPixels.shrink_to_fit();
    // A picture left unconverted without an error is a contradiction and becomes HV_EINTERNAL.
    int code = report.Error == ConversionError::None ? HV_EINTERNAL : CodeOf(report.Error);
    return Fail(convert.LastError, code, report.Message.empty() ? hv_strerror(code) : report.Message);
  }

  const ConversionStatistics& statistics = report.Statistics;
  hv_stats& stats = convert.Stats;
  stats = hv_stats{};
  stats.lines = statistics.OutHeight;
  // -1 means no histogram was built, which keeps that case apart from a fill of 0 percent. The
  // volume fields stay 0 when no palette was built.
  stats.histogram_fill = statistics.HistogramBuilt ? statistics.HistogramFill : -1;
  stats.colors = statistics.Colors;
  if (statistics.HistogramBuilt) events.Line("Histogram filled " + NumberText(statistics.HistogramFill) + "%");
  if (statistics.PaletteBuilt) {
    std::string line = "Greatest color volume (opt.=1): ";
    for (int c = 0; c < 3; ++c) {
      // Each span is high minus low: 10 to 14, 3 to 7 and 5 to 7 give "4*4*2". The product after
      // the equals sign comes from the core's statistics and is not multiplied again here.
      stats.volume[c] = statistics.GreatestHigh[c] - statistics.GreatestLow[c];
      if (c) line += "*";
      line += NumberText(stats.volume[c]);
    }
    stats.volume_product = static_cast<int32_t>(statistics.GreatestVolume);
    events.Line(line + " = " + NumberText(stats.volume_product));
  }
  events.Close();
  convert.HasStats = true;

  if (target.Kind == TargetKind::Pixels) {
    // Entries past the picture's own are not the caller's concern: 0.
    const int used = std::min(256, statistics.PaletteOffset + statistics.Colors);
    // With 16 colours at offset 0, used is 16 and bytes 48 to 767 are cleared; at offset 240 it is
    // 256 and nothing is. Entries before the offset keep what the writer stored.
    if (convert.ResultIndexed)
      std::fill(convert.ResultPalette.begin() + 3 * used, convert.ResultPalette.end(), uint8_t{0});
    convert.ResultColors = convert.ResultIndexed ? statistics.Colors : 0;
    convert.ResultFirstEntry = convert.ResultIndexed ? statistics.PaletteOffset : 0;
    convert.HasResult = true;
  }
  if (target.Kind == TargetKind::Memory) target.MemoryBytes = std::move(bytes);
  // The working copy goes back only now, after success and only when adding, so a failed,
  // cancelled or reading run leaves the shared counts untouched.
  if (series && request.Settings.Histogram == HistogramUse::AddTo && convert.SharedHistogram)
    HistogramCopy(convert.SharedHistogram->Counts, series->Work);
  return HV_OK;
}

// Turns exceptions into codes, since none may cross into C callers. The pointers are used
// unchecked, so each entry point tests them first.
int StartConversion(hv_convert* convert, hv_image* image, OutputTarget& target) {
  try {
    return Convert(*convert, *image, target);
  } catch (const std::bad_alloc&) {
    return Fail(convert->LastError, HV_ENOMEM, "Out of memory");
  } catch (...) {
    return Fail(convert->LastError, HV_EINTERNAL, "Internal error");
  }
}

// The writer's extension for a format, or for a path's own extension.
int WriterExtension(hv_convert* convert, hv_format format, const std::string& path, std::string& extension) {
  if (format < HV_FORMAT_AUTO || format > HV_FORMAT_JPEG) return Fail(convert->LastError, HV_EINVAL, "Bad format");
  extension = format == HV_FORMAT_AUTO ? HostPathExtension(path) : FormatExtensionOf(format);
  // A format without a writer is refused here, before an output is touched. When there is no
  // extension at all, the message names the path.
  for (const PictureFormat& row : PictureFormats())
    if (row.MakeWriter && row.Extension == extension) return HV_OK;
  return Fail(convert->LastError, HV_EFORMAT, "File format not supported: " + (extension.empty() ? path : extension));
}

}  // namespace

extern "C" {

// Takes a copy, so the settings may be changed or freed afterwards. Null stands for both missing
// settings and lack of memory, as there is no handle yet to hold a text.
hv_convert* hv_convert_new(const hv_settings* settings) {
  if (!settings) return nullptr;
  try {
    auto convert = std::make_unique<hv_convert>();
    convert->Settings = *settings;
    return convert.release();
  } catch (...) {
    return nullptr;
  }
}

void hv_convert_free(hv_convert* convert) { delete convert; }

// The pointer goes into LastError and is good until the next failure on this handle or until the
// handle is freed.
const char* hv_convert_last_error(const hv_convert* convert) { return convert ? convert->LastError.c_str() : ""; }

int hv_convert_set_progress(hv_convert* convert, hv_progress_fn progress, void* user) {
  if (!convert) return HV_EINVAL;
  convert->Progress = progress;
  convert->ProgressUser = user;
  return HV_OK;
}

int hv_convert_set_log(hv_convert* convert, hv_log_fn log, void* user) {
  if (!convert) return HV_EINVAL;
  convert->Log = log;
  convert->LogUser = user;
  return HV_OK;
}

// The histogram is borrowed, so it must live through the conversions that use it. Null detaches
// it, though use is still checked, and a bad use leaves the earlier choice in place.
int hv_convert_set_histogram(hv_convert* convert, hv_histogram* histogram, hv_histogram_use use) {
  if (!convert) return HV_EINVAL;
  if (use != HV_HISTOGRAM_ADD && use != HV_HISTOGRAM_READ)
    return Fail(convert->LastError, HV_EINVAL, "Histogram use must be HV_HISTOGRAM_ADD or HV_HISTOGRAM_READ");
  convert->SharedHistogram = histogram;
  convert->HistogramUse = use;
  return HV_OK;
}

int hv_convert_to_path(hv_convert* convert, hv_image* image, const char* path, hv_format format) {
  if (!convert) return HV_EINVAL;
  if (!image || !path) return Fail(convert->LastError, HV_EINVAL, "No image or no path");
  try {
    OutputTarget target;
    target.Kind = TargetKind::File;
    target.Path = path;
    if (int code = WriterExtension(convert, format, target.Path, target.Extension)) return code;
    return StartConversion(convert, image, target);
  } catch (...) {
    return Fail(convert->LastError, HV_ENOMEM, "Out of memory");
  }
}

int hv_convert_to_memory(hv_convert* convert, hv_image* image, hv_format format, void** data, size_t* size) {
  if (!convert) return HV_EINVAL;
  if (!image || !data || !size) return Fail(convert->LastError, HV_EINVAL, "No image or no place for the bytes");
  try {
    OutputTarget target;
    target.Kind = TargetKind::Memory;
    if (format == HV_FORMAT_AUTO) return Fail(convert->LastError, HV_EINVAL, "Memory output needs a format");
    if (int code = WriterExtension(convert, format, "", target.Extension)) return code;
    if (int code = StartConversion(convert, image, target)) return code;
    // At least 1 byte is asked for, so that a null pointer means failure even for an empty output.
    // The block is the caller's to free, and data and size are written only once nothing more can
    // fail.
    void* copy = std::malloc(target.MemoryBytes.empty() ? 1 : target.MemoryBytes.size());
    if (!copy) return Fail(convert->LastError, HV_ENOMEM, "Out of memory");
    if (!target.MemoryBytes.empty()) std::memcpy(copy, target.MemoryBytes.data(), target.MemoryBytes.size());
    *data = copy;
    *size = target.MemoryBytes.size();
    return HV_OK;
  } catch (...) {
    return Fail(convert->LastError, HV_ENOMEM, "Out of memory");
  }
}

int hv_convert_to_callback(hv_convert* convert, hv_image* image, hv_format format, hv_write_fn write, void* user) {
  if (!convert) return HV_EINVAL;
  if (!image || !write) return Fail(convert->LastError, HV_EINVAL, "No image or no write function");
  try {
    OutputTarget target;
    target.Kind = TargetKind::Callback;
    target.Write = write;
    target.WriteUser = user;
    if (format == HV_FORMAT_AUTO) return Fail(convert->LastError, HV_EINVAL, "Callback output needs a format");
    if (int code = WriterExtension(convert, format, "", target.Extension)) return code;
    return StartConversion(convert, image, target);
  } catch (...) {
    return Fail(convert->LastError, HV_ENOMEM, "Out of memory");
  }
}

int hv_convert_to_pixels(hv_convert* convert, hv_image* image) {
  if (!convert) return HV_EINVAL;
  if (!image) return Fail(convert->LastError, HV_EINVAL, "No image");
  try {
    OutputTarget target;
    target.Kind = TargetKind::Pixels;
    // No extension is checked, as no file format is involved. The pixels stay in the handle for
    // hv_convert_result.
    return StartConversion(convert, image, target);
  } catch (...) {
    return Fail(convert->LastError, HV_ENOMEM, "Out of memory");
  }
}

int hv_convert_result(const hv_convert* convert, hv_result* result) {
  if (!convert || !result || !convert->HasResult) return HV_EINVAL;
  result->width = convert->ResultWidth;
  result->height = convert->ResultHeight;
  result->indexed = convert->ResultIndexed ? 1 : 0;
  // Borrowed pointers into the handle: the next conversion or hv_convert_free ends them, so the
  // caller copies what it wants to keep.
  result->pixels = convert->ResultPixels.data();
  result->palette = convert->ResultIndexed ? convert->ResultPalette.data() : nullptr;
  result->colors = convert->ResultIndexed ? convert->ResultColors : 0;
  result->first_entry = convert->ResultIndexed ? convert->ResultFirstEntry : 0;
  return HV_OK;
}

int hv_convert_stats(const hv_convert* convert, hv_stats* stats) {
  if (!convert || !stats || !convert->HasStats) return HV_EINVAL;
  *stats = convert->Stats;
  return HV_OK;
}

int hv_histogram_add(hv_histogram* histogram, hv_image* image, const hv_settings* settings) {
  if (!histogram) return HV_EINVAL;
  if (!image || !settings) return Fail(histogram->LastError, HV_EINVAL, "No image or no settings");
  try {
    // A temporary handle carries the run, with the caller's histogram attached for AddTo. Convert
    // is called directly, not through StartConversion, so that exceptions as well as error texts
    // end in the histogram's LastError and not in a handle about to vanish.
    hv_convert convert;
    convert.Settings = *settings;
    convert.SharedHistogram = histogram;
    convert.HistogramUse = HV_HISTOGRAM_ADD;
    OutputTarget target;
    target.Kind = TargetKind::Count;
    int code = Convert(convert, *image, target);
    if (code != HV_OK) return Fail(histogram->LastError, code, convert.LastError);
    return HV_OK;
  } catch (const std::bad_alloc&) {
    return Fail(histogram->LastError, HV_ENOMEM, "Out of memory");
  } catch (...) {
    return Fail(histogram->LastError, HV_EINTERNAL, "Internal error");
  }
}

}  // extern "C"
