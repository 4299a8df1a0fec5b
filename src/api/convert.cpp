// A conversion through the program's own plan, passes and writers: the
// bytes are the command line's for the same options. Nothing here prints,
// exits, previews or reads the break flag; text goes to the log callback.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/handles.h"
#include "api/output.h"
#include "cli/names.h"
#include "display/display.h"
#include "formats/format_table.h"
#include "pipeline/linefetch.h"
#include "pipeline/transfer.h"
#include "platform/clock.h"
#include "platform/program_exit.h"
#include "reduce/histogram_merge.h"
#include "run/line_store.h"
#include "run/linepass.h"
#include "run/state.h"

namespace {

// Console text as the rows a terminal would finally show, one per call.
class LogSink : public TextSink {
 public:
  LogSink(hv_log_fn log, void* user) : Log(log), User(user) {}
  void WriteOut(std::string_view text) override { Pass(Rows.Add(text)); }
  void WriteErr(std::string_view text) override { Pass(Rows.Add(text)); }
  bool IsTerminal() const override { return false; }
  void Close() { Pass(Rows.Close()); }
  // The writer is not made by the line pass, which so leaves its name out
  // of the line that starts the writing pass; it is put back here.
  std::string WritingName;

 private:
  void Pass(const std::string& rows) {
    if (!Log) return;
    size_t start = 0;
    for (size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string row = rows.substr(start, end - start);
      if (!WritingName.empty() && row.size() >= 3 && row.compare(row.size() - 3, 3, "...") == 0) {
        row.resize(row.size() - 3);
        row += (row.empty() ? "Writing " : " and writing ") + WritingName + "...";
        WritingName.clear();
      }
      Log(User, row.c_str());
    }
  }
  hv_log_fn Log;
  void* User;
  FinalRows Rows;
};

class NoKeys : public Keyboard {
 public:
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};

struct Canceled {};

// The options of the command line that asks for this conversion.
int ShapeOptions(const hv_convert& convert, const OutputTarget& target, Settings& options, std::string& message) {
  const hv_kind kind = convert.Settings.Kind;
  options.Quiet = convert.Log == nullptr;
  options.DisplayWanted = false;
  options.OutputTypeFromExtension = false;
  switch (kind) {
    case HV_KIND_AUTO:
      if (target.Kind == TargetKind::Pixels) options.PalettedOutput = true;
      else if (target.Kind != TargetKind::Count) options.OutputTypeFromExtension = true;
      break;
    case HV_KIND_PALETTE: options.PalettedOutput = true; break;
    case HV_KIND_GREY: options.GrayOutput = true; break;
    case HV_KIND_16: options.OutputBits = 16; break;
    case HV_KIND_24: options.OutputBits = 24; break;
    case HV_KIND_32: options.OutputBits = 32; break;
  }
  if (target.Kind == TargetKind::Pixels && kind != HV_KIND_AUTO && kind != HV_KIND_PALETTE && kind != HV_KIND_24) {
    message = "The result in memory is a palette with indexes or 24-bit colour";
    return HV_EKIND;
  }
  if (target.Kind == TargetKind::Count) {
    // Counting alone: what the kind changes in the processed line stays.
    options.PalettedOutput = false;
    options.GrayOutput = false;
  }
  // A name only marks the histogram's role; no file is read or written.
  if (convert.SharedHistogram && convert.HistogramUse == HV_HISTOGRAM_READ) options.HistogramReadFile = "*";
  if ((convert.SharedHistogram && convert.HistogramUse == HV_HISTOGRAM_ADD) || target.Kind == TargetKind::Count)
    options.HistogramWriteFile = "*";
  return HV_OK;
}

// The palette as the files hold it: 8-bit components, the entries before
// the first built one as the output file has them, the unused ones 0.
void StoreResultPalette(hv_convert& convert, const RunState& state) {
  convert.ResultPalette.fill(0);
  const int offset = state.PaletteOffset;
  const int colors = state.ColorCount;
  for (int i = 0; i < 3 * offset && i < 768; ++i) convert.ResultPalette[i] = 63 << 2;
  for (int i = 0; i < 3 * colors && 3 * offset + i < 768; ++i)
    convert.ResultPalette[3 * offset + i] = static_cast<uint8_t>(state.OutputPalette[i] << 2);
  convert.ResultColors = colors;
  convert.ResultFirstEntry = offset;
}

class Conversion {
 public:
  Conversion(hv_convert& convert, const hv_image& image, OutputTarget& target)
      : Convert(convert), Image(image), Target(target), Sink(convert.Log, convert.LogUser),
        Display(MakeNullDisplay()),
        Environment{Sink, Keys, *Display, HostTimerClocks, true, HostNames},
        Con(Sink) {}

  int Run();

 private:
  int Fail(int code, const std::string& message) { return ::Fail(Convert.LastError, code, message); }
  int Prepare();
  int Passes();
  int RunPass(uint32_t& done, uint32_t total);
  int Finish();

  hv_convert& Convert;
  const hv_image& Image;
  OutputTarget& Target;
  LogSink Sink;
  NoKeys Keys;
  std::unique_ptr<PreviewDevice> Display;
  RunEnvironment Environment;
  Console Con;
  std::unique_ptr<RunState> State;
  std::unique_ptr<HostOutputFile> File;
  MemoryStream* Memory = nullptr;
  bool TotalFull = false;
};

int Conversion::Prepare() {
  State = std::make_unique<RunState>(Environment, Con);
  RunState& state = *State;
  state.Msg.BannerShown = true;
  std::string message;
  state.ParsedOptions = Convert.Settings.Options;
  if (int code = ShapeOptions(Convert, Target, state.ParsedOptions, message)) return Fail(code, message);
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;
  batch.InputFileName = batch.InputFileWritten =
      Image.Source == ImageSource::Path ? Image.Path : std::string("picture");
  batch.FilesFound = 1;
  BuildTransferTables(state.Transfer, options.Contrast, options.Brightness, options.Gamma);

  ApiError problem;
  std::unique_ptr<PictureReader> reader = OpenImageReader(Image, options.Flip, problem);
  if (!reader) return Fail(problem.Code, problem.Message);
  PictureFacts facts;
  if (!reader->Grey && reader->BitsPerPixel == 8) {
    facts.InputPaletted = true;
    reader->ReadPalette(state.InputPalette);
  }
  facts.BitsPerPixel = reader->BitsPerPixel;
  facts.InWidth = static_cast<uint16_t>(reader->MaxX + 1);
  facts.InHeight = static_cast<uint16_t>(reader->MaxY + 1);
  if (facts.InWidth == 0) {
    state.Msg.PrintMessage("File doesn't contain valid size information: Assuming 320x200");
    facts.InWidth = 320;
    facts.InHeight = 200;
    reader->SetSize(319, 199);
  }
  facts.TopMargin = reader->TopMargin;
  state.Reader = std::move(reader);
  if (facts.InWidth > Convert.Settings.MaxWidth ||
      uint64_t{facts.InWidth} * facts.InHeight > Convert.Settings.MaxPixels)
    return Fail(HV_ETOOLARGE, "Picture too large!");

  facts.HasOutput = Target.Kind != TargetKind::Count || options.OutputBits == 16;
  facts.OutputExtension = Target.Extension;
  state.Plan = PlanPicture(options, facts, StartingCarry(options));
  const PicturePlan& plan = state.Plan;
  if (plan.OutputTypeRefused) return Fail(HV_EKIND, "Output type not supported with this format");
  if (plan.TooLarge) return Fail(HV_ETOOLARGE, "Picture too large!");
  if (plan.TakesPreditherRows) state.PreditherErrors = std::make_unique<ErrorRows>(plan.Geometry.OutWidth);

  const uint32_t width = plan.Geometry.OutWidth;
  if (state.RgbLine.size() < RgbLineBytesFor(width)) state.RgbLine.resize(RgbLineBytesFor(width));
  if (state.IndexLine.size() < width + 1) state.IndexLine.resize(width + 1);
  state.AssignErrors = std::make_unique<ErrorRows>(width);
  if (state.Transfer.TransferActive && plan.Geometry.InputPaletted)
    ApplyTransferToPalette(state.Transfer, state.InputPalette);
  if (plan.KeepInputPalette) {
    state.OutputPalette = state.InputPalette;
    state.ColorCount = 256;
  }
  if (plan.NeedsPalette) InverseMapAllocate(state.InverseMap);
  if (plan.BuildHistogram) {
    HistogramAllocate(state.Hist);
    if (Convert.SharedHistogram) {
      if (Convert.HistogramUse == HV_HISTOGRAM_READ) state.Msg.PrintMessage("Reading histogram...");
      HistogramCopy(state.Hist, Convert.SharedHistogram->Counts);
    }
    if (plan.CountPicture)
      TotalFull = !HistogramAddTotal(
          state.Hist, uint64_t{plan.Geometry.OutWidth} * static_cast<uint16_t>(plan.Geometry.OutHeight - plan.Geometry.TopLines));
  }
  if (plan.TwoPass) {
    const uint64_t size = uint64_t{width} * 3 * plan.Geometry.OutHeight;
    try {
      if (size <= (uint64_t{1} << 30)) state.LineStore = std::make_unique<LineStore>(static_cast<uint32_t>(size));
    } catch (const std::bad_alloc&) {
      state.LineStore.reset();  // the second pass reads the input again
    }
  }
  if (Target.Kind == TargetKind::Pixels) {
    Convert.ResultWidth = plan.Geometry.OutWidth;
    Convert.ResultHeight = plan.Geometry.OutHeight;
    Convert.ResultIndexed = plan.PalettedOutput;
    Convert.ResultPixels.assign(size_t{Convert.ResultWidth} * Convert.ResultHeight * (plan.PalettedOutput ? 1 : 3), 0);
  }
  return HV_OK;
}

// The writer for the last pass, on the target's stream.
std::unique_ptr<PictureWriter> MakeWriter(const PicturePlan& plan, const std::string& extension,
                                          std::unique_ptr<DataStream> stream) {
  for (const PictureFormat& row : PictureFormats())
    if (row.MakeWriter && row.Extension == extension)
      return row.MakeWriter(std::move(stream), plan.Geometry.OutWidth, plan.Geometry.OutHeight, plan.WriterBits,
                            plan.GrayOutput);
  return nullptr;
}

int Conversion::RunPass(uint32_t& done, uint32_t total) {
  RunState& state = *State;
  const PictureGeometry& geometry = state.Plan.Geometry;
  if (state.Flags.LastPass && Target.Kind != TargetKind::Pixels && Target.Kind != TargetKind::Count) {
    std::unique_ptr<DataStream> stream;
    if (Target.Kind == TargetKind::File) {
      File = std::make_unique<HostOutputFile>(Target.Path);
      if (!File->Ok()) return Fail(HV_EWRITE, "Can't create " + Target.Path);
      stream = File->TakeStream();
    } else if (Target.Kind == TargetKind::Memory) {
      auto memory = std::make_unique<MemoryStream>();
      Memory = memory.get();
      stream = std::move(memory);
    } else {
      stream = std::make_unique<CallbackStream>(Target.Write, Target.WriteUser);
    }
    state.Writer = MakeWriter(state.Plan, Target.Extension, std::move(stream));
    if (!state.Options.Quiet)
      Sink.WritingName = Target.Kind == TargetKind::File ? Target.Path : std::string("the output");
    if (!state.Writer || state.Writer->Stream->Status != StreamOk) {
      state.Writer.reset();
      return Fail(HV_EWRITE, "Can't create the output");
    }
  }
  LinePass pass;
  StartLinePass(state, pass);
  const bool keepsPixels = Target.Kind == TargetKind::Pixels && state.Flags.LastPass;
  const uint32_t width = geometry.OutWidth;
  for (uint32_t y = geometry.TopLines; y < geometry.OutHeight; ++y) {
    if (Convert.Progress && Convert.Progress(Convert.ProgressUser, done, total) != 0) throw Canceled{};
    ++done;
    if (!RunLine(state, pass, static_cast<uint16_t>(y))) break;
    if (keepsPixels) {
      uint8_t* row = Convert.ResultPixels.data() + size_t{y} * width * (Convert.ResultIndexed ? 1 : 3);
      if (Convert.ResultIndexed) {
        std::memcpy(row, state.IndexLine.data(), width);
      } else {
        for (uint32_t x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c) row[3 * x + c] = state.RgbLine[3 * x + 2 - c];
      }
    }
  }
  EndLinePass(state, pass);
  // The histogram stays in memory: there is no file to save it to.
  state.Batch.HistogramSavePending = false;
  return HV_OK;
}

int Conversion::Passes() {
  RunState& state = *State;
  const PicturePlan& plan = state.Plan;
  BatchState& batch = state.Batch;
  batch.HistogramOverflow = TotalFull || (plan.BuildHistogram && HistogramFull(state.Hist));
  const int lastPass = plan.TwoPass ? 1 : 0;
  const uint32_t lines = plan.Geometry.OutHeight - plan.Geometry.TopLines;
  const uint32_t total = lines * static_cast<uint32_t>(lastPass + 1);
  uint32_t done = 0;
  for (int number = 0; number <= lastPass && !batch.HistogramOverflow; ++number) {
    state.Flags = PictureFlags{};
    state.Flags.PassNumber = number;
    state.Flags.FirstPass = number == 0;
    state.Flags.LastPass = number == lastPass;
    if (int code = RunPass(done, total)) return code;
  }
  if (batch.HistogramOverflow) return Fail(HV_EHISTFULL, "Histogram full");
  return HV_OK;
}

int Conversion::Finish() {
  RunState& state = *State;
  const PicturePlan& plan = state.Plan;
  if (state.Writer) {
    state.Writer->Finish();
    DataStream& stream = *state.Writer->Stream;
    stream.Flush();
    const bool failed = stream.Status != StreamOk;
    std::vector<uint8_t> bytes;
    if (Memory && !failed) bytes = std::move(Memory->Bytes);
    state.Writer.reset();
    if (failed) return Fail(HV_EWRITE, "Error writing the output");
    if (File && !File->Commit()) return Fail(HV_EWRITE, "Error writing " + Target.Path);
    Target.MemoryBytes = std::move(bytes);
  }
  if (Target.Kind == TargetKind::Pixels) {
    if (plan.PalettedOutput) StoreResultPalette(Convert, state);
    Convert.HasResult = true;
  }
  if (plan.BuildHistogram && Convert.SharedHistogram && Convert.HistogramUse == HV_HISTOGRAM_ADD)
    HistogramCopy(Convert.SharedHistogram->Counts, state.Hist);

  hv_stats& stats = Convert.Stats;
  stats = hv_stats{};
  stats.lines = plan.Geometry.OutHeight;
  stats.histogram_fill = plan.BuildHistogram ? HistogramFillPercent(state.Hist) : -1;
  if (plan.BuildHistogram) {
    state.Con.Write("Histogram filled " + NumberText(stats.histogram_fill) + "%");
    state.Con.EndLine();
  }
  if (plan.NeedsPalette && !plan.KeepInputPalette) {
    stats.colors = state.ColorCount;
    GreatestBoxResult box = GreatestBox(state.Builder);
    std::string line = "Greatest color volume (opt.=1): ";
    for (int c = 0; c < 3; ++c) {
      stats.volume[c] = box.High[c] - box.Low[c];
      if (c) line += "*";
      line += NumberText(stats.volume[c]);
    }
    stats.volume_product = static_cast<int32_t>(box.Volume);
    line += " = " + NumberText(stats.volume_product);
    state.Con.Write(line);
    state.Con.EndLine();
  } else if (plan.KeepInputPalette) {
    stats.colors = 256;
  }
  Convert.HasStats = true;
  return HV_OK;
}

int Conversion::Run() {
  Convert.HasResult = false;
  Convert.HasStats = false;
  Convert.ResultPixels.clear();
  int code = HV_OK;
  try {
    code = Prepare();
    if (code == HV_OK) code = Passes();
    if (code == HV_OK) code = Finish();
  } catch (const Canceled&) {
    code = Fail(HV_ECANCELED, "Canceled");
  } catch (const ProgramExit& exit) {
    code = exit.Code == ExitUserBreak ? Fail(HV_ECANCELED, "Canceled") : Fail(HV_EINTERNAL, "Internal error");
  } catch (const std::bad_alloc&) {
    code = Fail(HV_ENOMEM, "Out of memory");
  } catch (...) {
    code = Fail(HV_EINTERNAL, "Internal error");
  }
  if (State) {
    // Whatever the outcome: the writer's stream closes before the hidden file goes.
    State->Writer.reset();
    State->Reader.reset();
    State->LineStore.reset();
    if (State->Hist.Storage) HistogramRelease(State->Hist);
  }
  File.reset();
  try {
    Sink.Close();
  } catch (...) {
  }
  if (code != HV_OK) {
    Convert.HasResult = false;
    Convert.ResultPixels.clear();
    Convert.ResultPixels.shrink_to_fit();
  }
  return code;
}

int StartConversion(hv_convert* convert, hv_image* image, OutputTarget& target) {
  try {
    Conversion conversion(*convert, *image, target);
    return conversion.Run();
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
  for (const PictureFormat& row : PictureFormats())
    if (row.MakeWriter && row.Extension == extension) return HV_OK;
  return Fail(convert->LastError, HV_EFORMAT, "File format not supported: " + (extension.empty() ? path : extension));
}

}  // namespace

extern "C" {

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
    hv_convert convert;
    convert.Settings = *settings;
    convert.SharedHistogram = histogram;
    convert.HistogramUse = HV_HISTOGRAM_ADD;
    OutputTarget target;
    target.Kind = TargetKind::Count;
    Conversion conversion(convert, *image, target);
    int code = conversion.Run();
    if (code != HV_OK) return Fail(histogram->LastError, code, convert.LastError);
    return HV_OK;
  } catch (const std::bad_alloc&) {
    return Fail(histogram->LastError, HV_ENOMEM, "Out of memory");
  } catch (...) {
    return Fail(histogram->LastError, HV_EINTERNAL, "Internal error");
  }
}

}  // extern "C"
