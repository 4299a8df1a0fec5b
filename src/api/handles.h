#pragma once
// What the C API's opaque handles hold, and the helpers its files share.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/conversion_settings.h"
#include "formats/palette.h"
#include "formats/picture.h"
#include "huevat/huevat.h"
#include "reduce/histogram.h"

// The program's own limits on an input picture.
constexpr uint32_t HardMaxWidth = 65535;
constexpr uint64_t HardMaxPixels = uint64_t{65535} * 65535;

struct hv_settings {
  ConversionSettings Options;  // the command line's defaults, without a preview
  hv_kind Kind = HV_KIND_AUTO;
  uint32_t MaxWidth = HardMaxWidth;
  uint64_t MaxPixels = DefaultMaxPixels;  // the command line's --max-pixels
  std::string LastError;
};

enum class ImageSource { Path, Memory, Wrapped };

struct hv_image {
  ImageSource Source = ImageSource::Path;
  hv_format Format = HV_FORMAT_AUTO;  // what reads it (not AUTO once open)
  std::string Path;
  std::shared_ptr<const std::vector<uint8_t>> Bytes;
  // A caller's buffer.
  const uint8_t* Pixels = nullptr;
  size_t Stride = 0;
  hv_layout Layout = HV_LAYOUT_RGB;
  Palette WrappedPalette{};  // 6-bit levels, as readers deliver them
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool Indexed = false;
  std::string LastError;
};

struct hv_histogram {
  Histogram Counts;  // its Version is the histogram's
  std::string LastError;
};

struct hv_convert {
  hv_settings Settings;
  hv_progress_fn Progress = nullptr;
  void* ProgressUser = nullptr;
  hv_log_fn Log = nullptr;
  void* LogUser = nullptr;
  hv_histogram* SharedHistogram = nullptr;
  hv_histogram_use HistogramUse = HV_HISTOGRAM_ADD;
  std::string LastError;

  bool HasResult = false;
  uint32_t ResultWidth = 0;
  uint32_t ResultHeight = 0;
  bool ResultIndexed = false;
  std::vector<uint8_t> ResultPixels;
  std::array<uint8_t, 768> ResultPalette{};
  int ResultColors = 0;
  int ResultFirstEntry = 0;

  bool HasStats = false;
  hv_stats Stats{};
};

// An error code with its message, kept in the handle that failed.
struct ApiError {
  int Code = HV_OK;
  std::string Message;
};

// The table row's extension of a format ("TGA", "JPG"); empty for AUTO.
std::string FormatExtensionOf(hv_format format);
// The extension of a host path's last component, upper-cased, up to three
// characters as the program compares them.
std::string HostPathExtension(const std::string& path);

// A reader on the image, positioned as the program opens an input: error
// tells why there is none. Readers of files see a stream of their own.
std::unique_ptr<PictureReader> OpenImageReader(const hv_image& image, bool flip, ApiError& error);

// Copies the message into the handle's last error and returns the code.
int Fail(std::string& lastError, int code, const std::string& message);
