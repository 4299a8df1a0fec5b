#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "huevat/huevat.h"
#include "formats/format_table.h"
#include "pipeline/linefetch.h"
#include "platform/file_stream.h"
#include "reduce/assign.h"
#include "reduce/palette.h"
#include "reduce/search.h"

namespace {

// The bytes as an in-memory file, so the program's own file streams (the
// buffered one with its block arithmetic included) read them.
std::unique_ptr<DataStream> StreamOver(const uint8_t* data, size_t size, bool buffered) {
  int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return std::make_unique<MemoryStream>(std::vector<uint8_t>(data, data + size));
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return std::make_unique<MemoryStream>(std::vector<uint8_t>(data, data + size));
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  if (buffered) return std::make_unique<BufferedFileStream>(fd);
  return std::make_unique<FileStream>(fd);
}

}  // namespace

std::unique_ptr<PictureReader> OpenPictureBytes(const uint8_t* data, size_t size, const char* extension, bool flip) {
  const std::string name = std::string("FUZZ.") + extension;
  return CreateReader(StreamOver(data, size, WantsBufferedInput(name)), name, flip);
}

namespace {

// The same bytes as a library caller hands them over: opened from memory by
// the public API and converted whole to true colour in memory, within the
// fuzz size limit (the palette's work is left to the histogram harness,
// so that a run stays fast).
void FuzzThroughApi(const uint8_t* data, size_t size, const char* extension, bool flip) {
  static const struct {
    const char* Extension;
    hv_format Format;
  } formats[] = {{"TGA", HV_FORMAT_TGA}, {"GIF", HV_FORMAT_GIF}, {"PCX", HV_FORMAT_PCX}, {"BMP", HV_FORMAT_BMP},
                 {"DIS", HV_FORMAT_DIS}, {"PNG", HV_FORMAT_PNG}, {"JPG", HV_FORMAT_JPEG}};
  hv_format format = HV_FORMAT_AUTO;
  for (const auto& row : formats)
    if (std::string(row.Extension) == extension) format = row.Format;
  int error = HV_OK;
  hv_image* image = hv_image_open_memory(data, size, format, &error);
  if (!image) return;
  hv_settings* settings = hv_settings_new();
  hv_settings_set_flip(settings, flip);
  hv_settings_set_max_pixels(settings, FuzzMaxPixels);
  hv_settings_set_kind(settings, HV_KIND_24);
  hv_convert* convert = hv_convert_new(settings);
  if (hv_convert_to_pixels(convert, image) == HV_OK) {
    hv_result result;
    hv_convert_result(convert, &result);
  }
  hv_convert_free(convert);
  hv_settings_free(settings);
  hv_image_free(image);
}

}  // namespace

void FuzzPicture(const uint8_t* data, size_t size, const char* extension, bool flip) {
  FuzzThroughApi(data, size, extension, flip);
  std::unique_ptr<PictureReader> reader = OpenPictureBytes(data, size, extension, flip);
  if (!reader || reader->Status != StatusOk) return;

  Palette inputPalette{};
  const bool paletted = !reader->Grey && reader->BitsPerPixel == 8;
  if (paletted) reader->ReadPalette(inputPalette);
  uint32_t width = static_cast<uint16_t>(reader->MaxX + 1);
  uint32_t height = static_cast<uint16_t>(reader->MaxY + 1);
  if (width == 0) {
    width = 320;
    height = 200;
    reader->SetSize(319, 199);
  }
  if (width * height > FuzzMaxPixels) return;

  LineContext line;
  line.Reader = reader.get();
  line.InWidth = line.OutWidth = static_cast<uint16_t>(width);
  line.InputPaletted = paletted;
  line.InputPalette = &inputPalette;
  // Exactly one line of pixels, so that a byte written past it is caught.
  std::vector<uint8_t> rgb(3 * width);

  // First pass: every line through the line fetch, as the counting pass
  // (or any pass without the input palette kept) takes it.
  reader->Restart();
  for (uint32_t y = 0; y < height; ++y) FetchInputLine(line, rgb.data(), static_cast<uint32_t>(rgb.size()));

  // Second pass, as the pass that re-reads the input takes it. A paletted
  // picture whose palette is kept has its raw lines read whole instead.
  reader->Restart();
  if (paletted) {
    // The reader fills exactly its raw line; the expansion then reads the
    // line pass's index line, which is at least 1280 bytes long.
    const size_t raw = size_t{reader->Planes} * reader->PlaneBytes;
    std::vector<uint8_t> rawLine(std::max<size_t>(raw, 1));
    std::vector<uint8_t> indexLine(std::max<size_t>(raw, 1280));
    for (uint32_t y = 0; y < height; ++y) {
      reader->ReadData(rawLine.data(), static_cast<uint32_t>(raw));
      std::copy_n(rawLine.begin(), raw, indexLine.begin());
      ExpandIndices(indexLine.data(), rgb.data(), width, inputPalette);
    }
  } else {
    for (uint32_t y = 0; y < height; ++y) FetchInputLine(line, rgb.data(), static_cast<uint32_t>(rgb.size()));
  }
}

void FuzzHistogramThroughApi(const uint8_t* data, size_t size) {
  hv_histogram* histogram = hv_histogram_new();
  if (!histogram) return;
  // What was loaded saves and loads again. (The palette from loaded counts
  // is the other half of the harness's work.)
  if (hv_histogram_load_memory(histogram, data, size) == HV_OK) {
    void* saved = nullptr;
    size_t savedSize = 0;
    if (hv_histogram_save_memory(histogram, &saved, &savedSize) == HV_OK &&
        hv_histogram_load_memory(histogram, saved, savedSize) != HV_OK)
      __builtin_trap();
    hv_free(saved);
  }
  hv_histogram_free(histogram);
}

HistogramImageResult LoadHistogramBytes(const uint8_t* data, size_t size, Histogram& histogram) {
  // Histogram files are read through the unbuffered file stream.
  std::unique_ptr<DataStream> stream = StreamOver(data, size, false);
  return ReadHistogramImage(*stream, histogram);
}

void FuzzPaletteAndAssign(Histogram& histogram, const PaletteChoices& choices) {
  static PaletteBuilder builder;
  static NearestSearch search;
  static ErrorRows errors;
  static InverseMapPlanes inverseMap;
  if (!inverseMap.Storage) InverseMapAllocate(inverseMap);
  Palette palette{};
  PaletteResult built = BuildPalette(builder, histogram, choices.MaxColors, choices.FirstEntry, palette, nullptr);
  GreatestBox(builder);

  // Two lines over the cube's corners and a walk through it, with every
  // assignment method, as the last pass assigns them.
  constexpr uint16_t Width = 300;
  uint8_t rgbLine[3 * Width];
  uint8_t indexLine[Width];
  PrepareSearch(search, palette, built.ColorCount);
  for (AssignMethodKind method : {AssignDither, AssignLightDither, AssignNearest}) {
    InverseMapClear(inverseMap);
    errors.Clear();
    AssignContext assign;
    assign.Method = method;
    assign.ErrorLimit = choices.ErrorLimit;
    assign.PaletteOffset = built.PaletteOffset;
    assign.OutputPalette = &palette;
    assign.Search = &search;
    assign.InverseMap = &inverseMap;
    assign.Errors = &errors;
    for (uint16_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < Width; ++x) {
        uint8_t* pixel = rgbLine + 3 * x;
        if (x < 8) {
          pixel[0] = (x & 1) ? 255 : 0;
          pixel[1] = (x & 2) ? 255 : 0;
          pixel[2] = (x & 4) ? 255 : 0;
        } else {
          pixel[0] = static_cast<uint8_t>(x * 7 + y * 91);
          pixel[1] = static_cast<uint8_t>(x * 13 + y * 37);
          pixel[2] = static_cast<uint8_t>(255 - x + y);
        }
      }
      AssignLine(assign, rgbLine, Width, y, indexLine);
    }
  }
}
