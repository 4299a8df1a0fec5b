/* The C API from C, against the installed library: every conversion gives
 * the bytes the command line gives for the same options.
 *
 *   capi_test HUEVAT SAMPLE WORKDIR
 *
 * HUEVAT is the installed program, SAMPLE a 24-bit TGA, WORKDIR an empty
 * directory. Prints one line per failed check and exits 1 after any. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <huevat/huevat.h>

/* Set once in main from the command line before the first test runs, and only read after that. */
static const char* huevat;
static const char* sample;
static const char* work;
/* Decides the exit status in main. CHECK raises both counters without a lock, so only the main
   thread may use it; run_job stores a code instead, and test_threads checks that code after the
   join. */
static int failures;
static int checks;

/* A failed check is counted and printed, but the test goes on, so code that needs the checked
   value has to test it again, as with if (image). The condition is evaluated exactly once, which
   matters because many checks call the library inside it. The message arguments are evaluated only
   on failure. The do-while makes the macro a single statement, so it can be the unbraced body of a
   for. */
#define CHECK(condition, ...)                                  \
  do {                                                         \
    ++checks;                                                  \
    if (!(condition)) {                                        \
      ++failures;                                              \
      fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);          \
      fprintf(stderr, __VA_ARGS__);                            \
      fprintf(stderr, "\n");                                   \
    }                                                          \
  } while (0)

/* ---- helpers ------------------------------------------------------------- */

typedef struct bytes {
  /* Heap memory that the caller of read_file releases with free. NULL tells a file that could not
     be opened from an empty one. */
  unsigned char* data;
  size_t size;
} bytes;

/* Reads a whole file. An empty file still gets a one-byte buffer, so its data is not NULL and its
   size is 0, while a file that cannot be opened gives NULL. The size kept is what fread delivered,
   not what ftell announced. */
static bytes read_file(const char* path) {
  bytes b = {NULL, 0};
  FILE* f = fopen(path, "rb");
  long size;
  if (!f) return b;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  b.data = malloc(size > 0 ? (size_t)size : 1);
  b.size = fread(b.data, 1, (size_t)size, f);
  fclose(f);
  return b;
}

/* A file that could not be opened equals nothing, not even zero bytes. The sizes are compared
   before memcmp runs, so it never reads past the shorter buffer. */
static int same(bytes a, const void* data, size_t size) {
  return a.data && a.size == size && memcmp(a.data, data, size) == 0;
}

static int exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

/* Runs the program with the arguments (already quoted where needed); its
 * exit code. */
static int run_cli(const char* arguments) {
  /* The arguments pass through a shell, so words with parentheses, wildcards or paths must arrive
     quoted, while plain options may stay bare and are split at the blanks. All output is dropped;
     test_log needs that output and therefore builds its own command. */
  char command[8192];
  int status;
  snprintf(command, sizeof command, "'%s' -q -d %s >/dev/null 2>&1", huevat, arguments);
  status = system(command);
  /* A command that did not exit normally gives -1, which is neither the 0 nor the 2 the tests
     accept. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Counts names with ".huevat-" anywhere in them. A directory that cannot be opened counts as 0, so
   the caller has to make sure that it exists for the answer to mean anything. */
static int hidden_files_in(const char* directory) {
  int found = 0;
  DIR* dir = opendir(directory);
  struct dirent* entry;
  if (!dir) return 0;
  while ((entry = readdir(dir)) != NULL)
    if (strstr(entry->d_name, ".huevat-") != NULL) ++found;
  closedir(dir);
  return found;
}

/* Gathers what hv_convert_to_callback delivers. It has to start zeroed, because collect hands data
   to realloc, which treats NULL as a fresh allocation. The test releases data with free, not
   hv_free. */
typedef struct sink {
  unsigned char* data;
  size_t size;
  size_t calls;
} sink;

/* Appends each piece behind the ones before it. The extra byte keeps the request above zero, so
   even an empty first piece leaves a buffer that is not NULL. When memory runs out it returns 1
   and the old buffer stays in the sink, still to be freed by its owner. */
static int collect(void* user, const void* data, size_t size) {
  sink* s = user;
  unsigned char* grown = realloc(s->data, s->size + size + 1);
  if (!grown) return 1;
  s->data = grown;
  memcpy(s->data + s->size, data, size);
  s->size += size;
  s->calls++;
  return 0;
}

/* ---- the settings a table row asks for ----------------------------------- */

typedef struct option_set {
  /* A row states one conversion twice, here as options and below as values for the setters. Both
     must be changed together, or the outputs differ although the library is right. */
  const char* arguments; /* for the command line */
  int colors, first, method, limit, shrink, mirror, flip, brightness, contrast, predither;
  double gamma_red;
} option_set;

/* In the third row, -c17,100 means first entry 17 and 100 colours, -e20 the error limit 20, +pn
   the nearest colour, and +m and +f mirror and flip. In the fourth, -s2 is shrink 2, -cb10
   brightness 10, -cc-20 contrast -20 and -cgr0.8 a red gamma of 0.8. Fields whose option is absent
   hold the program's default, such as 12 for the limit. */
static const option_set option_sets[] = {
    {"", 256, 1, HV_METHOD_DITHER, 12, 1, 0, 0, 0, 0, HV_PREDITHER_NONE, 1.0},
    {"-c64 +pl", 64, 1, HV_METHOD_LIGHT_DITHER, 12, 1, 0, 0, 0, 0, HV_PREDITHER_NONE, 1.0},
    {"-c17,100 +pn -e20 +m +f", 100, 17, HV_METHOD_NEAREST, 20, 1, 1, 1, 0, 0, HV_PREDITHER_NONE, 1.0},
    {"-s2 -cb10 -cc-20 -cgr0.8 +vd", 256, 1, HV_METHOD_DITHER, 12, 2, 0, 0, 10, -20, HV_PREDITHER_DITHER, 0.8},
    {"-c40 +vc", 40, 1, HV_METHOD_DITHER, 12, 1, 0, 0, 0, 0, HV_PREDITHER_CUT, 1.0},
};

/* Sets every field of the row explicitly, including those at their default. The codes are ORed
   together, which relies on HV_OK being 0, so a single check covers all twelve setters. The caller
   frees the result with hv_settings_free. */
static hv_settings* settings_for(const option_set* o, hv_kind kind) {
  hv_settings* s = hv_settings_new();
  int code = 0;
  code |= hv_settings_set_kind(s, kind);
  code |= hv_settings_set_colors(s, o->colors);
  code |= hv_settings_set_first_entry(s, o->first);
  code |= hv_settings_set_method(s, (hv_method)o->method);
  code |= hv_settings_set_error_limit(s, o->limit);
  code |= hv_settings_set_shrink(s, o->shrink);
  code |= hv_settings_set_mirror(s, o->mirror);
  code |= hv_settings_set_flip(s, o->flip);
  code |= hv_settings_set_brightness(s, o->brightness);
  code |= hv_settings_set_contrast(s, o->contrast);
  code |= hv_settings_set_predither(s, (hv_predither)o->predither);
  code |= hv_settings_set_gamma(s, HV_RED, o->gamma_red);
  CHECK(code == HV_OK, "settings for '%s' refused", o->arguments);
  return s;
}

/* The option is put between -o and the file name. The name stands for the same kind inside output
   file names, where parentheses would be awkward. */
static const struct {
  hv_kind kind;
  const char* option; /* -o(...) */
  const char* name;
} kinds[] = {
    {HV_KIND_AUTO, "", "auto"}, {HV_KIND_PALETTE, "(8)", "8"}, {HV_KIND_GREY, "(g)", "g"},
    {HV_KIND_16, "(16)", "16"}, {HV_KIND_24, "(24)", "24"},    {HV_KIND_32, "(32)", "32"},
};

/* The extension alone tells the program what to write, and also hv_convert_to_path when it is
   given HV_FORMAT_AUTO. Memory and callback output have no file name, so they take the format
   value; the two columns must agree. */
static const struct {
  hv_format format;
  const char* extension;
} formats[] = {
    {HV_FORMAT_GIF, "gif"}, {HV_FORMAT_TGA, "tga"}, {HV_FORMAT_PCX, "pcx"},
    {HV_FORMAT_PNG, "png"}, {HV_FORMAT_DIS, "dis"}, {HV_FORMAT_BMP, "bmp"},
};

/* ---- every kind, format and option set, to a path, memory and a callback - */

static void test_every_output(void) {
  size_t o, k, f;
  int error;
  hv_image* image = hv_image_open(sample, HV_FORMAT_AUTO, &error);
  CHECK(image != NULL, "opening %s: %s", sample, hv_strerror(error));
  if (!image) return;
  /* Later tests have this size built in: 64000 pixels in test_sources, a limit of 320 * 199 in
     test_cancel_and_errors and 200 lines in test_log. A sample of another size fails here first. */
  CHECK(hv_image_width(image) == 320 && hv_image_height(image) == 200, "sample size %ux%u",
        (unsigned)hv_image_width(image), (unsigned)hv_image_height(image));
  for (o = 0; o < sizeof option_sets / sizeof *option_sets; ++o) {
    for (k = 0; k < sizeof kinds / sizeof *kinds; ++k) {
      hv_settings* settings = settings_for(&option_sets[o], kinds[k].kind);
      /* One converter serves all six formats and the three destinations of each, so this also
         shows that a conversion, even a refused one, leaves nothing behind that changes the next. */
      hv_convert* convert = hv_convert_new(settings);
      for (f = 0; f < sizeof formats / sizeof *formats; ++f) {
        char cli[1024], api[1024], arguments[4096];
        int exit_code, code;
        bytes expected;
        void* memory = NULL;
        size_t size = 0;
        sink collected = {NULL, 0, 0};
        /* Option set, kind and extension make each name unique, as in cli_2_g.png. The check that
           a refused conversion left no file depends on it, since an earlier combination must not
           have written the same path. */
        snprintf(cli, sizeof cli, "%s/cli_%zu_%s.%s", work, o, kinds[k].name, formats[f].extension);
        snprintf(api, sizeof api, "%s/api_%zu_%s.%s", work, o, kinds[k].name, formats[f].extension);
        /* The quotes keep the shell from reading the parentheses of a kind such as (16). The
           option set stays unquoted, so that the shell splits it into separate arguments. */
        snprintf(arguments, sizeof arguments, "'-i%s' '-o%s%s' %s", sample, kinds[k].option, cli,
                 option_sets[o].arguments);
        exit_code = run_cli(arguments);
        code = hv_convert_to_path(convert, image, api, HV_FORMAT_AUTO);
        if (exit_code != 0) {
          /* What the program refuses, the library refuses alike, with no file. */
          int wanted = formats[f].format == HV_FORMAT_BMP ? HV_EFORMAT : HV_EKIND;
          /* Exit code 2 is the only refusal accepted. For BMP the library must then answer
             HV_EFORMAT, and for every other format HV_EKIND. */
          CHECK(exit_code == 2, "%s: exit code %d", arguments, exit_code);
          CHECK(code == wanted, "%s: library gave %d (%s), not %d", arguments, code,
                hv_convert_last_error(convert), wanted);
          CHECK(!exists(api), "%s: a refused conversion left %s", arguments, api);
          continue;
        }
        /* Read only after the program has succeeded, so the refusal branch above has no buffer to
           release. All three library outputs are compared with these bytes. */
        expected = read_file(cli);
        CHECK(code == HV_OK, "%s: %s", arguments, hv_convert_last_error(convert));
        {
          bytes got = read_file(api);
          CHECK(same(expected, got.data, got.size), "%s: path output differs from the program's (%zu vs %zu bytes)",
                arguments, got.size, expected.size);
          free(got.data);
        }
        code = hv_convert_to_memory(convert, image, formats[f].format, &memory, &size);
        CHECK(code == HV_OK && same(expected, memory, size), "%s: memory output differs (%d, %zu bytes)", arguments,
              code, size);
        /* Memory handed out by the library goes back through hv_free; buffers from read_file and
           collect belong to the test and take free. */
        hv_free(memory);
        code = hv_convert_to_callback(convert, image, formats[f].format, collect, &collected);
        CHECK(code == HV_OK && same(expected, collected.data, collected.size),
              "%s: callback output differs (%d, %zu bytes)", arguments, code, collected.size);
        free(collected.data);
        free(expected.data);
      }
      hv_convert_free(convert);
      hv_settings_free(settings);
    }
  }
  hv_image_free(image);
}

/* ---- the result in memory against the program's TGA files --------------- */

static void test_pixels(void) {
  size_t o;
  int error;
  hv_image* image = hv_image_open(sample, HV_FORMAT_TGA, &error);
  if (!image) return;
  for (o = 0; o < sizeof option_sets / sizeof *option_sets; ++o) {
    /* 0 asks for 24-bit output and 1 for a paletted one; the same number is what result.indexed
       has to report. */
    int indexed;
    for (indexed = 0; indexed <= 1; ++indexed) {
      char cli[1024], arguments[4096];
      hv_settings* settings = settings_for(&option_sets[o], indexed ? HV_KIND_PALETTE : HV_KIND_24);
      hv_convert* convert = hv_convert_new(settings);
      hv_result result;
      bytes file;
      uint32_t x, y;
      int differ = 0;
      snprintf(cli, sizeof cli, "%s/pixels_%zu_%d.tga", work, o, indexed);
      snprintf(arguments, sizeof arguments, "'-i%s' '-o(%s)%s' %s", sample, indexed ? "8" : "24", cli,
               option_sets[o].arguments);
      CHECK(run_cli(arguments) == 0, "%s failed", arguments);
      file = read_file(cli);
      CHECK(hv_convert_to_pixels(convert, image) == HV_OK, "%s: %s", arguments, hv_convert_last_error(convert));
      /* The result is fetched after the conversion and used before hv_convert_free. The test frees
         nothing that it points to. */
      CHECK(hv_convert_result(convert, &result) == HV_OK, "%s: no result", arguments);
      CHECK(result.indexed == indexed, "%s: indexed %d", arguments, result.indexed);
      if (file.size >= 18 && result.pixels) {
        /* TGA: 18-byte header, a colour map of 256 blue, green, red
         * entries when paletted, top-down rows. */
        const unsigned char* data = file.data + 18 + (indexed ? 768 : 0);
        size_t pixel = indexed ? 1 : 3;
        /* Makes the reads below meaningful: at 320x200 the file needs 18 + 192000 = 192018 bytes
           in 24-bit form, or 18 + 768 + 64000 = 64786 with a palette. The size comes from the
           result, because shrinking changes it. */
        CHECK(file.size >= 18 + (indexed ? 768u : 0u) + (size_t)result.width * result.height * pixel,
              "%s: file too short", arguments);
        for (y = 0; y < result.height && !differ; ++y)
          for (x = 0; x < result.width * pixel; ++x) {
            /* Counts bytes, not pixels. Rows follow each other without padding in both buffers, so
               one offset serves the file and the result. */
            size_t at = (size_t)y * result.width * pixel + x;
            /* The file has blue, green, red where the result has red, green, blue. With x % 3
               equal to 0 the index is at + 2, with 1 it is at itself, and with 2 it is at - 2, so
               the outer two bytes trade places. Palette indexes are compared as they are. */
            unsigned char want = indexed ? data[at] : data[at - x % 3 + 2 - x % 3];
            if (result.pixels[at] != want) {
              differ = 1;
              break;
            }
          }
        CHECK(!differ, "%s: pixels differ at row %u", arguments, (unsigned)y);
        if (indexed) {
          /* Entries from 0 up to first_entry + colors must match the file, including those below
             the first entry, and the rest must be zero. With first entry 17 and 100 colours,
             entries 0 to 116 are compared and 117 to 255 have to be black. */
          int i, c, used = result.first_entry + result.colors;
          for (i = 0; i < 256; ++i)
            for (c = 0; c < 3; ++c) {
              /* Again blue, green, red turned round: for entry 1, red (c = 0) is at 18 + 3 + 2 =
                 23 and blue (c = 2) at 21. */
              unsigned char want = i < used ? file.data[18 + 3 * i + 2 - c] : 0;
              CHECK(result.palette[3 * i + c] == want, "%s: palette entry %d", arguments, i);
            }
        }
      }
      free(file.data);
      hv_convert_free(convert);
      hv_settings_free(settings);
    }
  }
  hv_image_free(image);
}

/* ---- images from memory and from callers' buffers ------------------------ */

static void convert_and_compare(hv_image* image, hv_kind kind, hv_format format, const char* cli_file,
                                const char* what) {
  /* Leaves every setting but the kind at its default, so cli_file must come from a program run
     with no other options that affect the picture. The image remains the caller's to free. */
  hv_settings* settings = hv_settings_new();
  hv_convert* convert;
  void* memory = NULL;
  size_t size = 0;
  bytes expected = read_file(cli_file);
  int code;
  hv_settings_set_kind(settings, kind);
  /* The kind is set before the converter is made from the settings. Each conversion in these tests
     keeps that order. */
  convert = hv_convert_new(settings);
  code = hv_convert_to_memory(convert, image, format, &memory, &size);
  CHECK(code == HV_OK && same(expected, memory, size), "%s: output differs from %s (%d: %s)", what, cli_file, code,
        hv_convert_last_error(convert));
  hv_free(memory);
  free(expected.data);
  hv_convert_free(convert);
  hv_settings_free(settings);
}

static void test_sources(void) {
  /* These bytes feed the memory image and the two pixel buffers below. They, and the buffers, are
     released only after the images opened on them have been freed. */
  bytes file = read_file(sample);
  char gif[1024], tga8[1024], back24[1024], arguments[4096];
  int error;
  hv_image* image;
  unsigned char *rgb, *rgba;
  size_t i, pixels = 320 * 200;

  /* The reference for three sources of the same picture: the TGA bytes, the RGB rows and the RGBA
     rows. All have to give this GIF. */
  snprintf(gif, sizeof gif, "%s/sources.gif", work);
  snprintf(arguments, sizeof arguments, "'-i%s' '-o%s'", sample, gif);
  CHECK(run_cli(arguments) == 0, "%s failed", arguments);

  /* TGA has no signature: from memory it needs its format. */
  image = hv_image_open_memory(file.data, file.size, HV_FORMAT_AUTO, &error);
  CHECK(image == NULL && error == HV_EFORMAT, "TGA bytes without a format: %d", error);
  image = hv_image_open_memory(file.data, file.size, HV_FORMAT_TGA, &error);
  CHECK(image != NULL, "TGA bytes: %s", hv_strerror(error));
  if (image) convert_and_compare(image, HV_KIND_AUTO, HV_FORMAT_GIF, gif, "TGA from memory");
  hv_image_free(image);

  /* The sample's pixels (24-bit, top-down, blue green red) as RGB and RGBA rows. */
  rgb = malloc(pixels * 3);
  /* Four spare bytes end each row, so a row takes 1284 bytes and 200 rows take 256800. Code that
     assumed tightly packed rows would read shifted pixels and miss the reference. */
  rgba = malloc(pixels * 4 + 4 * 200);
  for (i = 0; i < pixels; ++i) {
    const unsigned char* p = file.data + 18 + 3 * i;
    size_t row = i / 320, column = i % 320;
    /* For i = 321 this is row 1, column 1: 1284 + 4 = offset 1288 here, taken from offset 18 + 963
       = 981 in the file. */
    unsigned char* q = rgba + row * (4 * 320 + 4) + 4 * column;
    rgb[3 * i] = p[2];
    rgb[3 * i + 1] = p[1];
    rgb[3 * i + 2] = p[0];
    q[0] = p[2];
    q[1] = p[1];
    q[2] = p[0];
    /* Alpha runs through 0 to 255 over and over. The output still has to equal the one made
       without alpha, so any use of it would show. */
    q[3] = (unsigned char)i;
  }
  image = hv_image_wrap(rgb, 320, 200, 320 * 3, HV_LAYOUT_RGB, NULL, &error);
  CHECK(image != NULL, "wrapping RGB: %s", hv_strerror(error));
  if (image) convert_and_compare(image, HV_KIND_AUTO, HV_FORMAT_GIF, gif, "wrapped RGB");
  hv_image_free(image);
  image = hv_image_wrap(rgba, 320, 200, 320 * 4 + 4, HV_LAYOUT_RGBA, NULL, &error);
  CHECK(image != NULL, "wrapping RGBA: %s", hv_strerror(error));
  if (image) convert_and_compare(image, HV_KIND_AUTO, HV_FORMAT_GIF, gif, "wrapped RGBA with a padded stride");
  hv_image_free(image);

  /* Indexes and palette: the program's own paletted TGA, wrapped, and
   * converted back to true colour as the program converts that file. */
  snprintf(tga8, sizeof tga8, "%s/sources8.tga", work);
  snprintf(back24, sizeof back24, "%s/sources24.tga", work);
  snprintf(arguments, sizeof arguments, "'-i%s' '-o(8)%s' -c50", sample, tga8);
  CHECK(run_cli(arguments) == 0, "%s failed", arguments);
  /* The program reads back its own paletted file, so the reference starts from the same indexes
     and palette that are wrapped below. Going back to the sample would give the colours before
     they were reduced to 50. */
  snprintf(arguments, sizeof arguments, "'-i%s' '-o(24)%s'", tga8, back24);
  CHECK(run_cli(arguments) == 0, "%s failed", arguments);
  {
    bytes paletted = read_file(tga8);
    unsigned char palette[768];
    for (i = 0; i < 256; ++i) {
      /* The file stores blue, green, red, and the palette given to hv_image_wrap is red, green,
         blue. */
      palette[3 * i] = paletted.data[18 + 3 * i + 2];
      palette[3 * i + 1] = paletted.data[18 + 3 * i + 1];
      palette[3 * i + 2] = paletted.data[18 + 3 * i];
    }
    /* Pixels begin after the 18-byte header and the 768-byte colour map, at offset 786. A pixel is
       one byte, so the stride equals the width. */
    image = hv_image_wrap(paletted.data + 18 + 768, 320, 200, 320, HV_LAYOUT_INDEXED, palette, &error);
    CHECK(image != NULL && hv_image_is_indexed(image), "wrapping indexes: %s", hv_strerror(error));
    if (image) convert_and_compare(image, HV_KIND_24, HV_FORMAT_TGA, back24, "wrapped indexes");
    hv_image_free(image);
    free(paletted.data);
  }
  free(rgb);
  free(rgba);
  free(file.data);

  /* A file under a name that says nothing is read by its content; DIS has
   * no signature. */
  {
    /* The format is what hv_image_format must report for the renamed file. HV_FORMAT_AUTO serves
       as a marker for a format that cannot be recognised and has to be refused. */
    static const struct {
      const char* extension;
      hv_format format;
    } signed_formats[] = {{"gif", HV_FORMAT_GIF}, {"png", HV_FORMAT_PNG}, {"pcx", HV_FORMAT_PCX},
                          {"dis", HV_FORMAT_AUTO}};
    size_t f;
    for (f = 0; f < sizeof signed_formats / sizeof *signed_formats; ++f) {
      char named[1024], misnamed[1024], converted[1024];
      bytes written;
      FILE* copy;
      /* For the first row the names are content.gif, content_gif.dat with the same bytes, and
         content_gif.tga, the program's conversion of the properly named file. */
      snprintf(named, sizeof named, "%s/content.%s", work, signed_formats[f].extension);
      snprintf(misnamed, sizeof misnamed, "%s/content_%s.dat", work, signed_formats[f].extension);
      snprintf(converted, sizeof converted, "%s/content_%s.tga", work, signed_formats[f].extension);
      snprintf(arguments, sizeof arguments, "'-i%s' '-o%s'", sample, named);
      CHECK(run_cli(arguments) == 0, "%s failed", arguments);
      snprintf(arguments, sizeof arguments, "'-i%s' '-o(24)%s'", named, converted);
      CHECK(run_cli(arguments) == 0, "%s failed", arguments);
      written = read_file(named);
      copy = fopen(misnamed, "wb");
      if (copy) {
        fwrite(written.data, 1, written.size, copy);
        fclose(copy);
      }
      image = hv_image_open(misnamed, HV_FORMAT_AUTO, &error);
      if (signed_formats[f].format == HV_FORMAT_AUTO) {
        CHECK(image == NULL && error == HV_EFORMAT, "%s without its extension: %d", signed_formats[f].extension,
              error);
      } else {
        CHECK(image != NULL && hv_image_format(image) == signed_formats[f].format, "%s by content: %d",
              signed_formats[f].extension, error);
        if (image) convert_and_compare(image, HV_KIND_24, HV_FORMAT_TGA, converted, "a picture read by content");
      }
      hv_image_free(image);
      free(written.data);
    }
  }
}

/* ---- a KVT series: -hn over three pictures, then -hr --------------------- */

static void test_series(void) {
  /* Changing brightness and contrast gives the three pictures different colours, so the histogram
     of the series is not just three times that of one picture. */
  static const char* variants[3] = {"", "+m -cb20", "+f -cc30"};
  static const char* names[3] = {"a.tga", "b.tga", "c.tga"};
  char dir[1024], cli_out[1024], api_out[1024], arguments[4096], path[2048], cli_kvt[1024], api_kvt[1024];
  hv_histogram* histogram = hv_histogram_new();
  hv_histogram* loaded = hv_histogram_new();
  hv_settings* settings = hv_settings_new();
  hv_convert* convert;
  hv_image* images[3];
  int i, code;
  void* memory = NULL;
  size_t size = 0;

  snprintf(dir, sizeof dir, "%s/series", work);
  snprintf(cli_out, sizeof cli_out, "%s/series_cli", work);
  snprintf(api_out, sizeof api_out, "%s/series_api", work);
  /* The program and the library write into separate directories under equal names. The pictures in
     the first directory are used again by test_threads. */
  mkdir(dir, 0777);
  mkdir(cli_out, 0777);
  mkdir(api_out, 0777);
  for (i = 0; i < 3; ++i) {
    snprintf(arguments, sizeof arguments, "'-i%s' '-o(24)%s/%s' %s", sample, dir, names[i], variants[i]);
    CHECK(run_cli(arguments) == 0, "%s failed", arguments);
  }
  snprintf(cli_kvt, sizeof cli_kvt, "%s/series_cli.kvt", work);
  snprintf(api_kvt, sizeof api_kvt, "%s/series_api.kvt", work);
  /* The quotes keep the wildcards from the shell, so the program has to expand them itself. Its
     outputs are then expected as a.gif, b.gif and c.gif. */
  snprintf(arguments, sizeof arguments, "'-i%s/*.TGA' '-o%s/*.GIF' '-hn%s' -c128", dir, cli_out, cli_kvt);
  CHECK(run_cli(arguments) == 0, "%s failed", arguments);

  hv_settings_set_colors(settings, 128);
  convert = hv_convert_new(settings);
  /* The one histogram takes in the counts of all three pictures, in the order a, b, c, and must
     not be saved before the last of them. */
  CHECK(hv_convert_set_histogram(convert, histogram, HV_HISTOGRAM_ADD) == HV_OK, "histogram refused");
  for (i = 0; i < 3; ++i) {
    int error;
    bytes expected, got;
    snprintf(path, sizeof path, "%s/%s", dir, names[i]);
    images[i] = hv_image_open(path, HV_FORMAT_AUTO, &error);
    CHECK(images[i] != NULL, "%s: %s", path, hv_strerror(error));
    if (!images[i]) return;
    /* Takes only the first character of the name, so "a.tga" becomes "a.gif". The names must
       therefore differ in their first letter. */
    snprintf(path, sizeof path, "%s/%.1s.gif", api_out, names[i]);
    code = hv_convert_to_path(convert, images[i], path, HV_FORMAT_AUTO);
    CHECK(code == HV_OK, "series picture %d: %s", i, hv_convert_last_error(convert));
    got = read_file(path);
    snprintf(path, sizeof path, "%s/%.1s.gif", cli_out, names[i]);
    expected = read_file(path);
    CHECK(same(expected, got.data, got.size), "series picture %d differs from the program's", i);
    free(got.data);
    free(expected.data);
  }
  CHECK(hv_histogram_save(histogram, api_kvt) == HV_OK, "saving: %s", hv_histogram_last_error(histogram));
  {
    bytes expected = read_file(cli_kvt), got = read_file(api_kvt);
    /* The size test rejects a run in which both sides wrote an empty file, which would otherwise
       count as equal. */
    CHECK(expected.size > 0 && same(expected, got.data, got.size), "the series' KVT differs (%zu vs %zu bytes)",
          got.size, expected.size);
    CHECK(hv_histogram_save_memory(histogram, &memory, &size) == HV_OK && same(expected, memory, size),
          "the KVT in memory differs");
    hv_free(memory);
    free(expected.data);
    free(got.data);
  }

  /* Version 2: the same counts as --histogram-version=2 saves them. */
  {
    /* Reaches version 2 by another way than the program does: it loads the version 1 file and
       widens it. Saved again, it must equal the file the program wrote directly as version 2. */
    hv_histogram* wide = hv_histogram_new();
    bytes expected;
    snprintf(path, sizeof path, "%s/series_v2.kvt", work);
    snprintf(arguments, sizeof arguments, "'-i%s/*.TGA' -d -q '-hn%s' --histogram-version=2", dir, path);
    CHECK(run_cli(arguments) == 0, "%s failed", arguments);
    expected = read_file(path);
    CHECK(expected.size > 4 && memcmp(expected.data, "KVT2", 4) == 0, "no version 2 file");
    CHECK(hv_histogram_load(wide, api_kvt) == HV_OK && hv_histogram_version(wide) == 1, "loading version 1");
    CHECK(hv_histogram_set_version(wide, 2) == HV_OK && hv_histogram_version(wide) == 2, "widening");
    CHECK(hv_histogram_save_memory(wide, &memory, &size) == HV_OK && same(expected, memory, size),
          "the version 2 KVT differs from the program's");
    hv_free(memory);
    /* Widening is allowed, but going back to version 1 is refused, and the refusal has to leave
       the version at 2. */
    CHECK(hv_histogram_set_version(wide, 1) == HV_EINVAL && hv_histogram_version(wide) == 2, "narrowing");
    CHECK(hv_histogram_load(wide, path) == HV_OK && hv_histogram_version(wide) == 2, "loading version 2");
    /* The object already held these counts from the version 1 file. A load that added to them
       instead of replacing them would give twice the total. */
    CHECK(hv_histogram_total(wide) == hv_histogram_total(histogram), "version 2 total");
    free(expected.data);
    hv_histogram_free(wide);
  }

  /* -hr: every picture from the saved histogram, nothing counted. */
  snprintf(arguments, sizeof arguments, "'-i%s/*.TGA' '-o(8)%s/*.PCX' '-hr%s' -c128 +pl", dir, cli_out, cli_kvt);
  CHECK(run_cli(arguments) == 0, "%s failed", arguments);
  CHECK(hv_histogram_load(loaded, api_kvt) == HV_OK, "loading: %s", hv_histogram_last_error(loaded));
  /* Method and kind change for the second half, so a new converter is made from the altered
     settings. They correspond to +pl and -o(8) in the command above. */
  hv_convert_free(convert);
  hv_settings_set_method(settings, HV_METHOD_LIGHT_DITHER);
  hv_settings_set_kind(settings, HV_KIND_PALETTE);
  convert = hv_convert_new(settings);
  hv_convert_set_histogram(convert, loaded, HV_HISTOGRAM_READ);
  for (i = 0; i < 3; ++i) {
    bytes expected;
    /* Taken afresh before each conversion, so a picture that was counted by mistake is named by
       its own check. */
    uint32_t total = hv_histogram_total(loaded);
    snprintf(path, sizeof path, "%s/%.1s.pcx", cli_out, names[i]);
    expected = read_file(path);
    code = hv_convert_to_memory(convert, images[i], HV_FORMAT_PCX, &memory, &size);
    CHECK(code == HV_OK && same(expected, memory, size), "-hr picture %d differs (%d)", i, code);
    CHECK(hv_histogram_total(loaded) == total, "-hr counted picture %d", i);
    hv_free(memory);
    free(expected.data);
  }
  /* The same counts, added apart and merged, give the same file. */
  {
    hv_histogram* parts[3];
    hv_histogram* sum = hv_histogram_new();
    hv_settings* plain = hv_settings_new();
    for (i = 0; i < 3; ++i) {
      parts[i] = hv_histogram_new();
      CHECK(hv_histogram_add(parts[i], images[i], plain) == HV_OK, "adding %d: %s", i,
            hv_histogram_last_error(parts[i]));
    }
    /* C does not convert an array of plain pointers to one of pointers to const without a cast,
       although nothing here is modified. */
    CHECK(hv_histogram_merge(sum, (const hv_histogram* const*)parts, 3) == HV_OK, "merge failed");
    CHECK(hv_histogram_total(sum) == hv_histogram_total(histogram), "merged total %u, series %u",
          (unsigned)hv_histogram_total(sum), (unsigned)hv_histogram_total(histogram));
    CHECK(hv_histogram_fill(sum) == hv_histogram_fill(histogram), "merged fill %d, series %d",
          hv_histogram_fill(sum), hv_histogram_fill(histogram));
    for (i = 0; i < 3; ++i) hv_histogram_free(parts[i]);
    hv_histogram_free(sum);
    hv_settings_free(plain);
  }
  /* The images stay open until here because they are used three times: for the series, for -hr and
     for the separate counts. */
  for (i = 0; i < 3; ++i) hv_image_free(images[i]);
  hv_convert_free(convert);
  hv_settings_free(settings);
  hv_histogram_free(histogram);
  hv_histogram_free(loaded);
}

/* ---- cancel, errors, ranges ---------------------------------------------- */

static int cancel_after(void* user, int pass, uint32_t done, uint32_t total) {
  (void)total;
  /* Passes count from 0, so this lets the whole first pass go by and asks to stop at row 50 of the
     second. A nonzero answer cancels. */
  return pass == 1 && done >= *(uint32_t*)user;
}

static void test_cancel_and_errors(void) {
  char out[1024], dir[1024];
  int error, code;
  uint32_t limit = 50; /* in the second pass */
  hv_settings* settings = hv_settings_new();
  hv_convert* convert = hv_convert_new(settings);
  hv_image* image = hv_image_open(sample, HV_FORMAT_AUTO, &error);
  hv_histogram* histogram = hv_histogram_new();
  /* A directory of its own, so that whatever hidden_files_in finds there was left by this one
     conversion. */
  snprintf(dir, sizeof dir, "%s/cancel", work);
  mkdir(dir, 0777);
  snprintf(out, sizeof out, "%s/cancel/cancel.gif", work);
  hv_convert_set_progress(convert, cancel_after, &limit);
  hv_convert_set_histogram(convert, histogram, HV_HISTOGRAM_ADD);
  code = hv_convert_to_path(convert, image, out, HV_FORMAT_AUTO);
  CHECK(code == HV_ECANCELED, "cancel gave %d", code);
  CHECK(!exists(out) && hidden_files_in(dir) == 0, "a canceled conversion left a file");
  /* The histogram was attached for adding, yet a conversion that does not finish must not leave
     even part of its counts in it. */
  CHECK(hv_histogram_total(histogram) == 0, "a canceled conversion changed the histogram");
  CHECK(strcmp(hv_strerror(HV_ECANCELED), "Canceled") == 0, "strerror: %s", hv_strerror(HV_ECANCELED));
  /* Without this the callback could cancel the next conversion as well, and its code would hide
     the HV_EWRITE expected there. */
  hv_convert_set_progress(convert, NULL, NULL);
  snprintf(out, sizeof out, "%s/no/such/dir.gif", work);
  code = hv_convert_to_path(convert, image, out, HV_FORMAT_AUTO);
  CHECK(code == HV_EWRITE && strlen(hv_convert_last_error(convert)) > 0, "unwritable path gave %d", code);

  CHECK(hv_image_open("/nonexistent/x.tga", HV_FORMAT_AUTO, &error) == NULL && error == HV_EOPEN,
        "missing file gave %d", error);
  {
    /* The signature is enough to recognise a GIF, and what follows is not a valid one. The answer
       must be HV_EBADFORMAT, unlike the HV_EFORMAT that test_sources expects for bytes of no known
       format. */
    static const unsigned char junk[20] = {'G', 'I', 'F', '8', '9', 'a', 0};
    CHECK(hv_image_open_memory(junk, sizeof junk, HV_FORMAT_AUTO, &error) == NULL && error == HV_EBADFORMAT,
          "a broken GIF gave %d", error);
    CHECK(hv_histogram_load_memory(histogram, junk, sizeof junk) == HV_EHISTCORRUPT, "junk as a histogram");
  }
  {
    hv_settings* small = hv_settings_new();
    hv_convert* limited;
    /* 63680 pixels, one row less than the 64000 of the sample, so the limit is missed by the
       smallest possible number of rows. */
    hv_settings_set_max_pixels(small, 320 * 199);
    limited = hv_convert_new(small);
    code = hv_convert_to_pixels(limited, image);
    CHECK(code == HV_ETOOLARGE, "pixel limit gave %d", code);
    hv_convert_free(limited);
    hv_settings_free(small);
  }
  {
    /* Each row calls a setter and names the code it must give, with values on and just past a
       limit: shrink accepts 100 and refuses 101. Accepted rows really change the settings, to 1
       colour and shrink 100 among others, so this comes after the conversions that use them. */
    static const struct {
      int (*set)(hv_settings*, int);
      int value, wanted;
    } ranges[] = {
        {hv_settings_set_colors, 0, HV_EINVAL},      {hv_settings_set_colors, 257, HV_EINVAL},
        {hv_settings_set_colors, 1, HV_OK},          {hv_settings_set_first_entry, 257, HV_EINVAL},
        {hv_settings_set_error_limit, 0, HV_EINVAL}, {hv_settings_set_shrink, 101, HV_EINVAL},
        {hv_settings_set_shrink, 100, HV_OK},        {hv_settings_set_brightness, -101, HV_EINVAL},
        {hv_settings_set_contrast, 101, HV_EINVAL},  {hv_settings_set_contrast, -100, HV_OK},
    };
    size_t r;
    for (r = 0; r < sizeof ranges / sizeof *ranges; ++r)
      CHECK(ranges[r].set(settings, ranges[r].value) == ranges[r].wanted, "range case %zu", r);
    CHECK(hv_settings_set_gamma(settings, HV_ALL_CHANNELS, 10.5) == HV_EINVAL, "gamma 10.5");
    CHECK(hv_settings_set_gamma(settings, 0, 1.0) == HV_EINVAL, "gamma without channels");
    CHECK(hv_settings_set_max_width(settings, 0) == HV_EINVAL, "width limit 0");
    /* 1 was the last colour count accepted, and no later call sets another. */
    CHECK(hv_settings_colors(settings) == 1, "a refused value changed the setting");
    CHECK(hv_histogram_set_version(histogram, 3) == HV_EINVAL && hv_histogram_version(histogram) == 1,
          "histogram version");
  }
  hv_histogram_free(histogram);
  hv_image_free(image);
  hv_convert_free(convert);
  hv_settings_free(settings);
}

/* ---- the log: the lines the program prints -------------------------------- */

typedef struct log_lines {
  /* Must start as an empty string, because keep_line finds the place to write with strlen;
     test_log clears the structure before it attaches the log. */
  char text[8192];
  int count;
} log_lines;

/* Adds the line end itself, which later lets test_log find where a line stops. Text that no longer
   fits is cut, and the buffer stays terminated. */
static void keep_line(void* user, const char* line) {
  log_lines* log = user;
  size_t used = strlen(log->text);
  snprintf(log->text + used, sizeof log->text - used, "%s\n", line);
  log->count++;
}

static void test_log(void) {
  /* Pieces of lines, not whole lines. The numbers around them depend on the picture, so the full
     text is taken from the log and looked up in the program's output. */
  static const char* wanted[] = {"Histogram filled ", "Greatest color volume (opt.=1): ", " Steps ==> "};
  char out[1024], text_file[1024], command[4096];
  log_lines log;
  bytes printed;
  size_t w;
  int error;
  hv_stats stats;
  hv_image* image = hv_image_open(sample, HV_FORMAT_AUTO, &error);
  hv_settings* settings = hv_settings_new();
  hv_convert* convert;
  void* memory = NULL;
  size_t size = 0;
  memset(&log, 0, sizeof log);
  hv_settings_set_colors(settings, 100);
  convert = hv_convert_new(settings);
  hv_convert_set_log(convert, keep_line, &log);
  CHECK(hv_convert_to_memory(convert, image, HV_FORMAT_GIF, &memory, &size) == HV_OK, "logged conversion");
  hv_free(memory);
  snprintf(out, sizeof out, "%s/log.gif", work);
  snprintf(text_file, sizeof text_file, "%s/log.txt", work);
  /* Written out here rather than through run_cli, which passes -q and throws the output away. The
     colour count has to match the 100 set above. */
  snprintf(command, sizeof command, "'%s' -d '-i%s' '-o%s' -c100 > '%s' 2>&1", huevat, sample, out, text_file);
  CHECK(system(command) == 0, "%s failed", command);
  printed = read_file(text_file);
  if (printed.data) {
    /* Also ends the text, so that it can be searched as a string. */
    printed.data[printed.size - 1] = 0; /* its last line end */
    /* Each of these lines, whole, as the program printed it. */
    for (w = 0; w < sizeof wanted / sizeof *wanted; ++w) {
      const char* at = strstr(log.text, wanted[w]);
      const char* start;
      size_t length;
      CHECK(at != NULL, "the log has no '%s' line:\n%s", wanted[w], log.text);
      if (!at) continue;
      /* The piece may stand in the middle of its line, so this walks back to just after the
         previous line end, or to the start of the log. */
      start = at;
      while (start > log.text && start[-1] != '\n') --start;
      length = (size_t)(strchr(at, '\n') - start);
      {
        char line[256];
        /* The line ends on both sides demand a whole line: a logged "= 12" does not match a
           printed "= 123". It also means that a wanted line can be neither the first nor the last
           one the program prints. */
        snprintf(line, sizeof line, "\n%.*s\n", (int)length, start);
        CHECK(strstr((const char*)printed.data, line) != NULL, "the program did not print '%.*s':\n%s", (int)length,
              start, (const char*)printed.data);
      }
    }
  }
  CHECK(hv_convert_stats(convert, &stats) == HV_OK && stats.colors == 100 && stats.lines == 200 &&
            stats.volume_product == stats.volume[0] * stats.volume[1] * stats.volume[2],
        "statistics: %d colours, %u lines, volume %d", stats.colors, (unsigned)stats.lines, (int)stats.volume_product);
  {
    /* Rebuilds the log line from the statistics, so the numbers a caller gets and those in the log
       cannot drift apart. */
    char volume[128];
    snprintf(volume, sizeof volume, "Greatest color volume (opt.=1): %d*%d*%d = %d", stats.volume[0], stats.volume[1],
             stats.volume[2], (int)stats.volume_product);
    CHECK(strstr(log.text, volume) != NULL, "statistics differ from the log line '%s'", volume);
  }
  free(printed.data);
  hv_convert_free(convert);
  hv_settings_free(settings);
  hv_image_free(image);
}

/* ---- two threads at once ------------------------------------------------- */

typedef struct job {
  /* The path, format and kind go in; data, size and code come back. data is allocated by the
     library and released with hv_free by whoever holds the job at the end. */
  const char* path;
  hv_format format;
  hv_kind kind;
  void* data;
  size_t size;
  int code;
} job;

/* Has the signature of a thread function but is also called directly for the sequential run. It
   makes its own settings, converter and image, so the two threads share no library object. */
static void* run_job(void* argument) {
  job* j = argument;
  int error, round;
  hv_settings* settings = hv_settings_new();
  hv_convert* convert;
  hv_image* image = hv_image_open(j->path, HV_FORMAT_AUTO, &error);
  hv_settings_set_kind(settings, j->kind);
  convert = hv_convert_new(settings);
  /* A failed open is carried in the code, which keeps the loop below from running at all. */
  j->code = image ? HV_OK : error;
  /* Several rounds, so that the two really overlap. */
  for (round = 0; round < 4 && j->code == HV_OK; ++round) {
    hv_free(j->data);
    /* Keeps a failed round from leaving a pointer to freed memory, which test_threads would free
       once more. */
    j->data = NULL;
    j->code = hv_convert_to_memory(convert, image, j->format, &j->data, &j->size);
  }
  hv_convert_free(convert);
  hv_image_free(image);
  hv_settings_free(settings);
  return NULL;
}

static void test_threads(void) {
  char a[1024], b[1024];
  job sequential[2], parallel[2];
  pthread_t threads[2];
  int i;
  /* Both pictures are written by test_series, which has to run first. */
  snprintf(a, sizeof a, "%s/series/a.tga", work);
  snprintf(b, sizeof b, "%s/series/b.tga", work);
  {
    job first = {a, HV_FORMAT_GIF, HV_KIND_AUTO, NULL, 0, 0};
    job second = {b, HV_FORMAT_PNG, HV_KIND_PALETTE, NULL, 0, 0};
    /* Both runs start from the same job. The copies share the path pointers into a and b, which
       stay valid because the threads are joined before this function returns. */
    sequential[0] = parallel[0] = first;
    sequential[1] = parallel[1] = second;
  }
  for (i = 0; i < 2; ++i) run_job(&sequential[i]);
  for (i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, run_job, &parallel[i]);
  /* The results may be read only after the join, since the threads write them without any lock. */
  for (i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  for (i = 0; i < 2; ++i) {
    CHECK(sequential[i].code == HV_OK && parallel[i].code == HV_OK, "thread %d: %d %d", i, sequential[i].code,
          parallel[i].code);
    /* The sizes are compared first, so memcmp never runs past the shorter output. */
    CHECK(sequential[i].size == parallel[i].size &&
              memcmp(sequential[i].data, parallel[i].data, sequential[i].size) == 0,
          "thread %d: bytes differ from the sequential run", i);
    hv_free(sequential[i].data);
    hv_free(parallel[i].data);
  }
}

/* Exits with 2 for wrong usage, 1 after any failed check and 0 otherwise, so a caller can tell a
   bad call from a failed test. */
int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: capi_test HUEVAT SAMPLE WORKDIR\n");
    return 2;
  }
  huevat = argv[1];
  sample = argv[2];
  work = argv[3];
  test_every_output();
  test_pixels();
  test_sources();
  /* Must come before test_threads, which reads the pictures written here. */
  test_series();
  test_cancel_and_errors();
  test_log();
  test_threads();
  printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
