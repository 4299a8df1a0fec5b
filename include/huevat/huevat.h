/* libhuevat: colour reduction of pictures to at most 256 colours, as the
 * huevat program does it, from C and every language that calls C.
 *
 * Every name is prefixed hv_ / HV_. Handles are opaque; each is used by one
 * thread at a time, distinct handles from as many threads as you like. No
 * function lets an exception or a signal out; each returns an hv_error (or
 * NULL for a failed constructor) and keeps the message of its last failure
 * in the handle it was given. docs/library.md explains the calls and how
 * the program's options map onto them. */
#ifndef HUEVAT_HUEVAT_H
#define HUEVAT_HUEVAT_H

#include <stddef.h>
#include <stdint.h>

#if defined(HV_BUILDING_LIBRARY) && defined(__GNUC__)
#define HV_API __attribute__((visibility("default")))
#else
#define HV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define HV_VERSION_MAJOR 1
#define HV_VERSION_MINOR 0
#define HV_VERSION_PATCH 0

/* ---- errors -------------------------------------------------------------- */

typedef enum hv_error {
  HV_OK = 0,
  HV_EINVAL = 1,        /* an argument is null or out of its range */
  HV_ENOMEM = 2,        /* memory could not be had */
  HV_EOPEN = 3,         /* the input could not be opened or read */
  HV_EFORMAT = 4,       /* no format reads or writes this (name, content, kind) */
  HV_EBADFORMAT = 5,    /* the input is not a valid picture of its format */
  HV_ETOOLARGE = 6,     /* the picture passes a limit (width, pixels, format) */
  HV_EKIND = 7,         /* the output format cannot hold the output kind */
  HV_EWRITE = 8,        /* the output could not be created or written */
  HV_EHISTFULL = 9,     /* the histogram cannot count another pixel */
  HV_EHISTCORRUPT = 10, /* a histogram file is damaged */
  HV_EHISTVERSION = 11, /* a histogram file of a later version */
  HV_ECANCELED = 12,    /* the progress callback asked to stop */
  HV_EINTERNAL = 13     /* a fault of the library itself */
} hv_error;

/* A constant English text for the code; never NULL. */
HV_API const char* hv_strerror(int code);
/* The library's version as "major.minor.patch". */
HV_API const char* hv_version(void);
/* Frees memory the library handed out (hv_convert_to_memory's bytes,
 * hv_histogram_save_memory's bytes). NULL is ignored. */
HV_API void hv_free(void* memory);

/* ---- formats and kinds --------------------------------------------------- */

typedef enum hv_format {
  HV_FORMAT_AUTO = 0, /* input: by content, then by the path's extension;
                         output: by the path's extension */
  HV_FORMAT_TGA = 1,
  HV_FORMAT_GIF = 2,
  HV_FORMAT_PCX = 3,
  HV_FORMAT_BMP = 4, /* read only */
  HV_FORMAT_DIS = 5,
  HV_FORMAT_PNG = 6,
  HV_FORMAT_JPEG = 7 /* read only */
} hv_format;

/* What the output holds, as -o(g), -o(8), -o(16), -o(24), -o(32) choose it;
 * HV_KIND_AUTO is -o without a kind: the format's own choice (GIF, PCX, PNG
 * 256 colours, TGA and DIS true colour). */
typedef enum hv_kind {
  HV_KIND_AUTO = 0,
  HV_KIND_PALETTE = 1,
  HV_KIND_GREY = 2,
  HV_KIND_16 = 3,
  HV_KIND_24 = 4,
  HV_KIND_32 = 5
} hv_kind;

/* ---- settings ------------------------------------------------------------ */

typedef struct hv_settings hv_settings;

typedef enum hv_method { /* assignment to the palette: +pd, +pl, +pn */
  HV_METHOD_DITHER = 0,
  HV_METHOD_LIGHT_DITHER = 1,
  HV_METHOD_NEAREST = 2
} hv_method;

typedef enum hv_predither { /* +vd, +vc, -v */
  HV_PREDITHER_DITHER = 0,
  HV_PREDITHER_CUT = 1,
  HV_PREDITHER_NONE = 2
} hv_predither;

/* Channels for hv_settings_set_gamma; or-ed together. */
#define HV_RED 1
#define HV_GREEN 2
#define HV_BLUE 4
#define HV_ALL_CHANNELS 7

/* The command line's defaults. NULL when out of memory. */
HV_API hv_settings* hv_settings_new(void);
HV_API hv_settings* hv_settings_copy(const hv_settings* settings);
HV_API void hv_settings_free(hv_settings* settings);
HV_API const char* hv_settings_last_error(const hv_settings* settings);

/* Each setter checks the range the command line allows and returns
 * HV_EINVAL, changing nothing, outside it. */
HV_API int hv_settings_set_kind(hv_settings* settings, hv_kind kind);
HV_API int hv_settings_set_colors(hv_settings* settings, int colors);          /* -c: 1..256 */
HV_API int hv_settings_set_first_entry(hv_settings* settings, int entry);      /* -cF,N: 1..256 */
HV_API int hv_settings_set_method(hv_settings* settings, hv_method method);    /* +p */
HV_API int hv_settings_set_error_limit(hv_settings* settings, int limit);      /* -e: 1..256 */
HV_API int hv_settings_set_shrink(hv_settings* settings, int factor);          /* -s: 1..100 */
HV_API int hv_settings_set_mirror(hv_settings* settings, int on);              /* +m */
HV_API int hv_settings_set_flip(hv_settings* settings, int on);                /* +f */
HV_API int hv_settings_set_brightness(hv_settings* settings, int brightness);  /* -cb: -100..100 */
HV_API int hv_settings_set_contrast(hv_settings* settings, int contrast);      /* -cc: -100..100 */
HV_API int hv_settings_set_gamma(hv_settings* settings, int channels, double gamma); /* -cg: 0.01..10 */
HV_API int hv_settings_set_predither(hv_settings* settings, hv_predither predither);  /* +v */
/* Limits on the input picture, within the program's own (width 65535, and
 * 65535 x 65535 pixels). The defaults are the command line's: width 65535
 * and 2^28 pixels (16384 x 16384, --max-pixels). A picture beyond them is
 * refused with HV_ETOOLARGE before its pixels are read. */
HV_API int hv_settings_set_max_width(hv_settings* settings, uint32_t width);
HV_API int hv_settings_set_max_pixels(hv_settings* settings, uint64_t pixels);
/* Threads one conversion may use, 1..256; 0 (the default): the processors
 * the process may run on. The result is the same for every count; pictures
 * under about 130 000 pixels use one. --threads */
HV_API int hv_settings_set_threads(hv_settings* settings, int threads);

HV_API hv_kind hv_settings_kind(const hv_settings* settings);
HV_API int hv_settings_colors(const hv_settings* settings);
HV_API uint32_t hv_settings_max_width(const hv_settings* settings);
HV_API uint64_t hv_settings_max_pixels(const hv_settings* settings);
HV_API int hv_settings_threads(const hv_settings* settings);

/* ---- images -------------------------------------------------------------- */

typedef struct hv_image hv_image;

/* Opens a picture file; the format by content (PNG, GIF, BMP, JPEG have a
 * signature), else by the path's extension, else PCX by its first bytes,
 * unless format names it. The header is checked here; the pixels are read by each
 * conversion, so the file must stay. On failure NULL, and *error (if not
 * NULL) tells why. */
HV_API hv_image* hv_image_open(const char* path, hv_format format, int* error);
/* The same from bytes in memory, which are copied: PNG, GIF, BMP, JPEG and
 * PCX by content; TGA and DIS need format. */
HV_API hv_image* hv_image_open_memory(const void* data, size_t size, hv_format format, int* error);

typedef enum hv_layout {
  HV_LAYOUT_RGB = 0,     /* 3 bytes a pixel: red, green, blue */
  HV_LAYOUT_RGBA = 1,    /* 4 bytes a pixel, alpha ignored */
  HV_LAYOUT_INDEXED = 2  /* 1 byte a pixel, into a palette of 256 x RGB */
} hv_layout;
/* Wraps the caller's pixels (not copied: they must stay unchanged while the
 * image is used). stride: bytes from one row to the next, at least a row's
 * bytes. palette: 768 bytes for HV_LAYOUT_INDEXED, else NULL. */
HV_API hv_image* hv_image_wrap(const void* pixels, uint32_t width, uint32_t height, size_t stride, hv_layout layout,
                               const uint8_t* palette, int* error);
HV_API void hv_image_free(hv_image* image);
HV_API uint32_t hv_image_width(const hv_image* image);
HV_API uint32_t hv_image_height(const hv_image* image);
/* The picture's own palette is kept (8 bits a pixel, not grey). */
HV_API int hv_image_is_indexed(const hv_image* image);
HV_API hv_format hv_image_format(const hv_image* image);
HV_API const char* hv_image_last_error(const hv_image* image);

/* ---- histograms ---------------------------------------------------------- */

typedef struct hv_histogram hv_histogram;

/* An empty histogram; NULL when out of memory. */
HV_API hv_histogram* hv_histogram_new(void);
HV_API void hv_histogram_free(hv_histogram* histogram);
HV_API const char* hv_histogram_last_error(const hv_histogram* histogram);
HV_API int hv_histogram_clear(hv_histogram* histogram);
/* Counts the picture's processed pixels (shrink, mirror, brightness,
 * contrast, gamma, pre-dithering as settings say), as a conversion with a
 * histogram file does. HV_EHISTFULL leaves the histogram as it was. */
HV_API int hv_histogram_add(hv_histogram* histogram, hv_image* image, const hv_settings* settings);
/* Histogram files (.KVT). A failed load leaves the histogram as it was; a
 * save goes to a new file that replaces the old only when whole. */
HV_API int hv_histogram_load(hv_histogram* histogram, const char* path);
HV_API int hv_histogram_load_memory(hv_histogram* histogram, const void* data, size_t size);
HV_API int hv_histogram_save(hv_histogram* histogram, const char* path);
/* *data is freed with hv_free. */
HV_API int hv_histogram_save_memory(hv_histogram* histogram, void** data, size_t* size);
/* Adds the counts of the others to histogram; HV_EHISTFULL leaves it as it was. */
HV_API int hv_histogram_merge(hv_histogram* histogram, const hv_histogram* const* others, size_t count);
/* How full the tables are, 0..100, as "Histogram filled N%" says. */
HV_API int hv_histogram_fill(const hv_histogram* histogram);
HV_API uint32_t hv_histogram_total(const hv_histogram* histogram);
/* The histogram's version, which hv_histogram_save writes (1: "KVT1", 2:
 * "KVT2"). Version 2 keeps an exact count for every colour, up to 2^44
 * pixels in all. A version 1 histogram becomes version 2 with the same
 * counts; a version 2 one stays version 2 (HV_EINVAL for 1). A load takes
 * the file's version; a merge with a version 2 side gives version 2. */
HV_API int hv_histogram_set_version(hv_histogram* histogram, int version);
HV_API int hv_histogram_version(const hv_histogram* histogram);

/* ---- conversion ---------------------------------------------------------- */

typedef struct hv_convert hv_convert;

/* Called at the start of each pass and after each of its lines: pass 0, or
 * 1 for the second pass of a picture that counts its colours first; done
 * lines of total. Non-zero stops the conversion with HV_ECANCELED. */
typedef int (*hv_progress_fn)(void* user, int pass, uint32_t done, uint32_t total);
/* A line of the program's console text, without its line end: "Reading
 * histogram...", the palette steps, "Histogram filled 42%", ... */
typedef void (*hv_log_fn)(void* user, const char* line);
/* Output bytes in file order; returns 0 on success, non-zero fails the
 * conversion with HV_EWRITE. */
typedef int (*hv_write_fn)(void* user, const void* data, size_t size);

typedef enum hv_histogram_use {
  HV_HISTOGRAM_ADD = 1, /* count the picture into it, then take the palette from it (-hn, -ha) */
  HV_HISTOGRAM_READ = 2 /* the palette from it alone, the picture not counted (-hr) */
} hv_histogram_use;

/* A conversion with a copy of settings; NULL when settings is NULL or out
 * of memory. It may run any number of times. */
HV_API hv_convert* hv_convert_new(const hv_settings* settings);
HV_API void hv_convert_free(hv_convert* convert);
HV_API const char* hv_convert_last_error(const hv_convert* convert);
HV_API int hv_convert_set_progress(hv_convert* convert, hv_progress_fn progress, void* user);
HV_API int hv_convert_set_log(hv_convert* convert, hv_log_fn log, void* user);
/* The histogram (not owned) the conversions use; NULL for none. With
 * HV_HISTOGRAM_ADD it holds the picture's counts after a successful
 * conversion and is unchanged after a failed one. */
HV_API int hv_convert_set_histogram(hv_convert* convert, hv_histogram* histogram, hv_histogram_use use);

/* Writes the picture in a file format, line by line, as the program does.
 * To a path: the file appears only when complete (a failure leaves none).
 * format HV_FORMAT_AUTO takes the path's extension. */
HV_API int hv_convert_to_path(hv_convert* convert, hv_image* image, const char* path, hv_format format);
/* To memory: *data (freed with hv_free) and *size. */
HV_API int hv_convert_to_memory(hv_convert* convert, hv_image* image, hv_format format, void** data, size_t* size);
/* To the caller's write function. */
HV_API int hv_convert_to_callback(hv_convert* convert, hv_image* image, hv_format format, hv_write_fn write,
                                  void* user);

/* The result in memory instead of a file: with kind HV_KIND_AUTO or
 * HV_KIND_PALETTE a palette and one index a pixel, with HV_KIND_24 red,
 * green, blue bytes a pixel; other kinds are HV_EKIND. */
HV_API int hv_convert_to_pixels(hv_convert* convert, hv_image* image);

typedef struct hv_result {
  uint32_t width;
  uint32_t height;
  int indexed;            /* 1: pixels are indexes into palette */
  const uint8_t* pixels;  /* width x height, 1 or 3 bytes a pixel, no padding */
  /* 256 entries of red, green, blue as the files hold them; entries before
   * first_entry as the files hold them too, unused entries 0. */
  const uint8_t* palette;
  int colors;       /* entries of the palette the picture may use */
  int first_entry;  /* the palette's first built entry, 0-based */
} hv_result;
/* The last hv_convert_to_pixels' result, valid until the next conversion
 * or hv_convert_free. HV_EINVAL when there is none. */
HV_API int hv_convert_result(const hv_convert* convert, hv_result* result);

typedef struct hv_stats {
  uint32_t lines;          /* output lines */
  int colors;              /* colours of the built palette (0: none built) */
  int histogram_fill;      /* percent, -1 when no histogram was used */
  int volume[3];           /* greatest colour volume's edges, red green blue */
  int32_t volume_product;  /* their product, as the program prints it */
} hv_stats;
/* The figures of the last successful conversion. */
HV_API int hv_convert_stats(const hv_convert* convert, hv_stats* stats);

#ifdef __cplusplus
}
#endif

#endif /* HUEVAT_HUEVAT_H */
