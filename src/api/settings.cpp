// Settings: the command line's options that shape a conversion, each
// checked against the range the command line allows.
#include <charconv>
#include <cstdlib>
#include <new>
#include <string>

#include "api/handles.h"

namespace {

// Checks a value against both limits, which are themselves allowed, and words the refusal: 300
// colours gives "Colours out of range (1-256): 300". Setters use the result as a condition, so
// HV_OK has to be zero for them to go on. A refused value leaves the setting as it was.
int Range(hv_settings* settings, const char* what, long value, long low, long high) {
  if (value >= low && value <= high) return HV_OK;
  return Fail(settings->LastError, HV_EINVAL,
              std::string(what) + " out of range (" + std::to_string(low) + "-" + std::to_string(high) + "): " +
                  std::to_string(value));
}

}  // namespace

// Storing the message may itself run out of memory. The message is then dropped and the code still
// returned, so an old message never stands beside a new failure.
int Fail(std::string& lastError, int code, const std::string& message) {
  try {
    lastError = message;
  } catch (...) {
    lastError.clear();
  }
  return code;
}

extern "C" {

// The texts are constants, so the caller must not free them. They are general; the last error of a
// handle has the particulars, such as a path or a range.
const char* hv_strerror(int code) {
  switch (code) {
    case HV_OK: return "Success";
    case HV_EINVAL: return "Invalid argument";
    case HV_ENOMEM: return "Out of memory";
    case HV_EOPEN: return "Can't open the input";
    case HV_EFORMAT: return "File format not supported";
    case HV_EBADFORMAT: return "Bad format";
    case HV_ETOOLARGE: return "Picture too large";
    case HV_EKIND: return "Output type not supported with this format";
    case HV_EWRITE: return "Error writing the output";
    case HV_EHISTFULL: return "Histogram full";
    case HV_EHISTCORRUPT: return "Histogram file corrupt";
    case HV_EHISTVERSION: return "Histogram file of a later version";
    case HV_ECANCELED: return "Canceled";
    case HV_EINTERNAL: return "Internal error";
    default: return "Unknown error";
  }
}

const char* hv_version(void) { return "1.0.0"; }

// For memory the library gave out with malloc, such as the buffer of hv_histogram_save_memory.
// Handles have their own free functions and must not come here.
void hv_free(void* memory) { std::free(memory); }

hv_settings* hv_settings_new(void) {
  hv_settings* settings = new (std::nothrow) hv_settings;
  // A preview belongs to the command line, so it is switched off before the caller sees the
  // settings. Copies inherit this.
  if (settings) settings->Options.PreviewWanted = false;
  return settings;
}

// The copy is independent of the original and takes over everything in it, the last error message
// included. Null means either a null argument or a lack of memory.
hv_settings* hv_settings_copy(const hv_settings* settings) {
  if (!settings) return nullptr;
  try {
    return new hv_settings(*settings);
  } catch (...) {
    return nullptr;
  }
}

void hv_settings_free(hv_settings* settings) { delete settings; }

const char* hv_settings_last_error(const hv_settings* settings) { return settings ? settings->LastError.c_str() : ""; }

int hv_settings_set_kind(hv_settings* settings, hv_kind kind) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Output kind", kind, HV_KIND_AUTO, HV_KIND_32)) return code;
  settings->Kind = kind;
  return HV_OK;
}

int hv_settings_set_colors(hv_settings* settings, int colors) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Colours", colors, 1, 256)) return code;
  // The range check above makes the narrowing lossless. 256 is allowed, so 8 bits would not do.
  settings->Options.MaxColors = static_cast<uint16_t>(colors);
  return HV_OK;
}

// Checked by itself and not against the number of colours, so the two can be set in either order.
int hv_settings_set_first_entry(hv_settings* settings, int entry) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "First entry", entry, 1, 256)) return code;
  settings->Options.FirstEntry = static_cast<uint16_t>(entry);
  return HV_OK;
}

int hv_settings_set_method(hv_settings* settings, hv_method method) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Method", method, HV_METHOD_DITHER, HV_METHOD_NEAREST)) return code;
  // The number is carried over as it is, so AssignMethodKind must number its methods as hv_method
  // does. A method added to one has to be added to the other, and to the range above.
  settings->Options.AssignMethod = static_cast<AssignMethodKind>(method);
  return HV_OK;
}

int hv_settings_set_error_limit(hv_settings* settings, int limit) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Error limit", limit, 1, 256)) return code;
  settings->Options.ErrorLimit = static_cast<uint16_t>(limit);
  return HV_OK;
}

// Unlike the other counts, 0 is accepted here and stored as it is.
int hv_settings_set_threads(hv_settings* settings, int threads) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Threads", threads, 0, 256)) return code;
  settings->Options.Threads = static_cast<uint16_t>(threads);
  return HV_OK;
}

// 0 is also a valid setting, so the result alone doesn't tell a null handle from settings with 0
// threads.
int hv_settings_threads(const hv_settings* settings) { return settings ? settings->Options.Threads : 0; }

int hv_settings_set_shrink(hv_settings* settings, int factor) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Shrink factor", factor, 1, 100)) return code;
  settings->Options.ShrinkFactor = static_cast<uint16_t>(factor);
  return HV_OK;
}

int hv_settings_set_mirror(hv_settings* settings, int on) {
  if (!settings) return HV_EINVAL;
  // Any value but 0 means on, so 2 and -1 do as well as 1 and there is no range to refuse.
  settings->Options.Mirror = on != 0;
  return HV_OK;
}

int hv_settings_set_flip(hv_settings* settings, int on) {
  if (!settings) return HV_EINVAL;
  settings->Options.Flip = on != 0;
  return HV_OK;
}

int hv_settings_set_brightness(hv_settings* settings, int brightness) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Brightness", brightness, -100, 100)) return code;
  // Brightness and contrast run to both sides of 0, hence the signed type where the other numbers
  // are unsigned.
  settings->Options.Brightness = static_cast<int16_t>(brightness);
  return HV_OK;
}

int hv_settings_set_contrast(hv_settings* settings, int contrast) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Contrast", contrast, -100, 100)) return code;
  settings->Options.Contrast = static_cast<int16_t>(contrast);
  return HV_OK;
}

int hv_settings_set_gamma(hv_settings* settings, int channels, double gamma) {
  if (!settings) return HV_EINVAL;
  if (channels < 1 || channels > HV_ALL_CHANNELS)
    return Fail(settings->LastError, HV_EINVAL, "Channels must be HV_RED, HV_GREEN, HV_BLUE or several of them");
  // Written as a negated test so that a NaN, which fails every comparison, is refused too.
  if (!(gamma >= 0.01 && gamma <= 10.0))
    return Fail(settings->LastError, HV_EINVAL, "Gamma out of range (0.01-10.0): " + std::to_string(gamma));
  // The command line reads its text in long double: the double's shortest
  // decimal text read the same way gives 0.8 the same transfer table.
  char text[64];
  // to_chars writes no terminator, so one byte is kept back for the zero that strtold needs. The
  // shortest text of a double takes at most 24 characters, which leaves ample room in the 64.
  std::to_chars_result written = std::to_chars(text, text + sizeof text - 1, gamma);
  *written.ptr = '\0';
  long double value = std::strtold(text, nullptr);
  // Channels is a set of bits, one for each entry of Gamma: 5 has bits 0 and 2 and sets Gamma[0]
  // and Gamma[2], while Gamma[1] keeps its value.
  for (int channel = 0; channel < 3; ++channel)
    if (channels & (1 << channel)) settings->Options.Gamma[channel] = value;
  return HV_OK;
}

int hv_settings_set_predither(hv_settings* settings, hv_predither predither) {
  if (!settings) return HV_EINVAL;
  if (int code = Range(settings, "Pre-dithering", predither, HV_PREDITHER_DITHER, HV_PREDITHER_NONE)) return code;
  // As with the method, DepthReductionKind must number its values as hv_predither does.
  settings->Options.DepthReduction = static_cast<DepthReductionKind>(predither);
  return HV_OK;
}

// Checked without Range, whose long cannot hold every uint32_t where long has 32 bits. The limit
// is kept only in MaxWidth, with no counterpart set in Options.
int hv_settings_set_max_width(hv_settings* settings, uint32_t width) {
  if (!settings) return HV_EINVAL;
  if (width < 1 || width > HardMaxWidth)
    return Fail(settings->LastError, HV_EINVAL, "Width limit out of range (1-65535): " + std::to_string(width));
  settings->MaxWidth = width;
  return HV_OK;
}

int hv_settings_set_max_pixels(hv_settings* settings, uint64_t pixels) {
  if (!settings) return HV_EINVAL;
  if (pixels < 1 || pixels > HardMaxPixels)
    return Fail(settings->LastError, HV_EINVAL,
                "Pixel limit out of range (1-" + std::to_string(HardMaxPixels) + "): " + std::to_string(pixels));
  settings->MaxPixels = pixels;
  // The limit is kept twice and both must change together. The cast loses nothing: the largest
  // value let through, 65535 * 65535 = 4294836225, is still below 2^32 = 4294967296.
  settings->Options.MaxPixels = static_cast<uint32_t>(pixels);  // the conversion's own budget follows
  return HV_OK;
}

// A null handle gives AUTO, which is also the default kind. The three getters below give 0
// instead, a value their setters refuse.
hv_kind hv_settings_kind(const hv_settings* settings) { return settings ? settings->Kind : HV_KIND_AUTO; }
int hv_settings_colors(const hv_settings* settings) { return settings ? settings->Options.MaxColors : 0; }
uint32_t hv_settings_max_width(const hv_settings* settings) { return settings ? settings->MaxWidth : 0; }
uint64_t hv_settings_max_pixels(const hv_settings* settings) { return settings ? settings->MaxPixels : 0; }

}  // extern "C"
