/* The page's worker calls the converter through these functions, which use
 * the library's public C API only. What the library reports (log lines,
 * progress, errors, statistics, pixels) goes back to the worker through the
 * functions the worker gives the module: onLog, onProgress, onError, onStats
 * and onPixels. Handles are plain numbers to the worker; it frees them with
 * the library's own hv_*_free, exported as they are. */
#include <emscripten.h>
#include <stddef.h>
#include <stdint.h>

#include "huevat/huevat.h"

EM_JS(void, web_log, (const char* line), { Module["onLog"](UTF8ToString(line)); });
EM_JS(void, web_progress, (int pass, uint32_t done, uint32_t total), {
  Module["onProgress"](pass, done >>> 0, total >>> 0);
});
EM_JS(void, web_error, (int code, const char* text), { Module["onError"](code, UTF8ToString(text)); });
EM_JS(void, web_stats, (uint32_t lines, int colors, int fill, int red, int green, int blue, int32_t product), {
  Module["onStats"]({lines: lines >>> 0, colors, fill, volume: [red, green, blue], product});
});
EM_JS(void, web_pixels_out,
      (uint32_t width, uint32_t height, int indexed, const uint8_t* pixels, const uint8_t* palette, int colors,
       int first),
      {
        width >>>= 0;
        height >>>= 0;
        const count = width * height * (indexed ? 1 : 3);
        Module["onPixels"]({
          width,
          height,
          indexed: indexed !== 0,
          pixels: HEAPU8.slice(pixels, pixels + count),
          palette: HEAPU8.slice(palette, palette + 768),
          colors,
          first
        });
      });

static int Progress(void* user, int pass, uint32_t done, uint32_t total) {
  (void)user;
  web_progress(pass, done, total);
  return 0; /* Cancel ends the whole worker instead */
}

static void Log(void* user, const char* line) {
  (void)user;
  web_log(line);
}

/* Settings as the page's form holds them; NULL (and onError) when the
 * library refuses a value. */
EMSCRIPTEN_KEEPALIVE hv_settings* web_settings(int kind, int colors, int first, int method, int errorLimit,
                                               int shrink, int mirror, int flip, int brightness, int contrast,
                                               double red, double green, double blue, int predither) {
  hv_settings* settings = hv_settings_new();
  if (!settings) {
    web_error(HV_ENOMEM, hv_strerror(HV_ENOMEM));
    return NULL;
  }
  int code = hv_settings_set_kind(settings, (hv_kind)kind);
  if (!code) code = hv_settings_set_first_entry(settings, first);
  if (!code) code = hv_settings_set_colors(settings, colors);
  if (!code) code = hv_settings_set_method(settings, (hv_method)method);
  if (!code) code = hv_settings_set_error_limit(settings, errorLimit);
  if (!code) code = hv_settings_set_shrink(settings, shrink);
  if (!code) code = hv_settings_set_mirror(settings, mirror);
  if (!code) code = hv_settings_set_flip(settings, flip);
  if (!code) code = hv_settings_set_brightness(settings, brightness);
  if (!code) code = hv_settings_set_contrast(settings, contrast);
  if (!code) code = hv_settings_set_gamma(settings, HV_RED, red);
  if (!code) code = hv_settings_set_gamma(settings, HV_GREEN, green);
  if (!code) code = hv_settings_set_gamma(settings, HV_BLUE, blue);
  if (!code) code = hv_settings_set_predither(settings, (hv_predither)predither);
  if (code) {
    web_error(code, hv_settings_last_error(settings));
    hv_settings_free(settings);
    return NULL;
  }
  return settings;
}

/* A picture from its file's bytes (copied); NULL (and onError) when it
 * cannot be read. */
EMSCRIPTEN_KEEPALIVE hv_image* web_open(const void* data, size_t size, int format) {
  int code = HV_OK;
  hv_image* image = hv_image_open_memory(data, size, (hv_format)format, &code);
  if (!image) web_error(code, hv_strerror(code));
  return image;
}

static hv_convert* Prepare(const hv_settings* settings, hv_histogram* histogram, int use) {
  hv_convert* convert = hv_convert_new(settings);
  if (!convert) {
    web_error(HV_ENOMEM, hv_strerror(HV_ENOMEM));
    return NULL;
  }
  hv_convert_set_progress(convert, Progress, NULL);
  hv_convert_set_log(convert, Log, NULL);
  if (histogram) hv_convert_set_histogram(convert, histogram, (hv_histogram_use)use);
  return convert;
}

static int Finish(hv_convert* convert, int code) {
  if (code) {
    web_error(code, hv_convert_last_error(convert));
  } else {
    hv_stats stats;
    if (hv_convert_stats(convert, &stats) == HV_OK)
      web_stats(stats.lines, stats.colors, stats.histogram_fill, stats.volume[0], stats.volume[1], stats.volume[2],
                stats.volume_product);
  }
  hv_convert_free(convert);
  return code;
}

/* The picture converted into a file of format, in *data (freed with
 * hv_free) and *size; with a histogram, which use says how to take. */
EMSCRIPTEN_KEEPALIVE int web_convert(const hv_settings* settings, hv_image* image, hv_histogram* histogram, int use,
                                     int format, void** data, size_t* size) {
  hv_convert* convert = Prepare(settings, histogram, use);
  if (!convert) return HV_ENOMEM;
  return Finish(convert, hv_convert_to_memory(convert, image, (hv_format)format, data, size));
}

/* The picture's pixels and palette as settings make them, to onPixels. */
EMSCRIPTEN_KEEPALIVE int web_pixels(const hv_settings* settings, hv_image* image) {
  hv_convert* convert = Prepare(settings, NULL, 0);
  if (!convert) return HV_ENOMEM;
  int code = hv_convert_to_pixels(convert, image);
  hv_result result;
  if (!code) code = hv_convert_result(convert, &result);
  if (!code)
    web_pixels_out(result.width, result.height, result.indexed, result.pixels, result.palette, result.colors,
                   result.first_entry);
  return Finish(convert, code);
}

/* Counts the picture into the series' histogram. */
EMSCRIPTEN_KEEPALIVE int web_histogram_add(hv_histogram* histogram, hv_image* image, const hv_settings* settings) {
  int code = hv_histogram_add(histogram, image, settings);
  if (code) web_error(code, hv_histogram_last_error(histogram));
  return code;
}

/* The histogram as a KVT file's bytes, in *data (freed with hv_free). */
EMSCRIPTEN_KEEPALIVE int web_histogram_save(hv_histogram* histogram, void** data, size_t* size) {
  int code = hv_histogram_save_memory(histogram, data, size);
  if (code) web_error(code, hv_histogram_last_error(histogram));
  return code;
}

/* A histogram from a KVT file's bytes. */
EMSCRIPTEN_KEEPALIVE int web_histogram_load(hv_histogram* histogram, const void* data, size_t size) {
  int code = hv_histogram_load_memory(histogram, data, size);
  if (code) web_error(code, hv_histogram_last_error(histogram));
  return code;
}
