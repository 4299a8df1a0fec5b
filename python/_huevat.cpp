// The C API as a Python extension: thin handles, the GIL released while the
// library reads, counts or converts, and the library's codes kept with its
// messages. The Pythonic surface (options by name, numpy, Pillow, pickling)
// is huevat/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "huevat/huevat.h"

namespace py = pybind11;

namespace {

// Raised as huevat._LibraryError(code, message); __init__.py maps codes to
// the public exception classes.
py::object LibraryError;

// Falls back to the library's stock text when message is null or empty. The tuple becomes the
// constructor's arguments, so the class is called as (code, text), and error_already_set carries
// the pending Python error out through pybind11. The GIL must be held here, so callers leave their
// release scope first.
[[noreturn]] void Raise(int code, const char* message) {
  std::string text = message && *message ? message : hv_strerror(code);
  PyErr_SetObject(LibraryError.ptr(), py::make_tuple(code, text).ptr());
  throw py::error_already_set();
}

void Check(int code, const char* message) {
  if (code != HV_OK) Raise(code, message);
}

// The deleter is a plain function pointer, so it has to be given along with the handle. A null
// handle turns into std::bad_alloc, which pybind11 shows as MemoryError, so a constructed Settings
// always has a handle.
struct Settings {
  std::unique_ptr<hv_settings, decltype(&hv_settings_free)> Handle{hv_settings_new(), hv_settings_free};
  Settings() {
    if (!Handle) throw std::bad_alloc();
  }
  void Set(int code) { Check(code, hv_settings_last_error(Handle.get())); }
};

// Handle is empty until one of the opening functions fills it, and they raise when it stays empty,
// so Python gets no Image without a picture. The unique_ptr makes the type move-only.
struct Image {
  std::unique_ptr<hv_image, decltype(&hv_image_free)> Handle{nullptr, hv_image_free};
  // Wrapped pixels stay alive as long as the image.
  py::object Keep;
};

struct Histogram {
  std::unique_ptr<hv_histogram, decltype(&hv_histogram_free)> Handle{hv_histogram_new(), hv_histogram_free};
  Histogram() {
    if (!Handle) throw std::bad_alloc();
  }
  // The leading :: matters: without it the name would find this one-argument member and not the
  // free function.
  void Check(int code) { ::Check(code, hv_histogram_last_error(Handle.get())); }
};

// The release scope covers the library call alone. Raise needs the GIL, so the null handle is
// tested after the scope has ended, with the code left in error.
Image OpenPath(const std::string& path, int format) {
  Image image;
  int error = HV_OK;
  {
    py::gil_scoped_release release;
    image.Handle.reset(hv_image_open(path.c_str(), static_cast<hv_format>(format), &error));
  }
  // The path goes in front, as in "a.bmp: " and then the library's text. Raise copies the
  // characters, so the temporary string may end with the statement.
  if (!image.Handle) Raise(error, (path + ": " + hv_strerror(error)).c_str());
  return image;
}

Image OpenBytes(py::bytes data, int format) {
  Image image;
  int error = HV_OK;
  // A view into the bytes object, not a copy; data holds a reference, so the memory stays put
  // while other Python threads run.
  std::string_view view = data;
  {
    py::gil_scoped_release release;
    image.Handle.reset(hv_image_open_memory(view.data(), view.size(), static_cast<hv_format>(format), &error));
  }
  if (!image.Handle) Raise(error, hv_strerror(error));
  return image;
}

// A C-contiguous uint8 array of H x W x 3, H x W x 4, or H x W with a palette.
Image Wrap(py::array_t<uint8_t, py::array::c_style | py::array::forcecast> pixels, py::object palette) {
  Image image;
  hv_layout layout;
  std::vector<uint8_t> table;
  // The last dimension chooses the layout: 480 x 640 x 3 is RGB, 480 x 640 x 4 is RGBA, and plain
  // 480 x 640 needs a palette. A palette given with a three-dimensional array is ignored. The last
  // branch does not return, so layout is set from here on.
  if (pixels.ndim() == 3 && (pixels.shape(2) == 3 || pixels.shape(2) == 4)) {
    layout = pixels.shape(2) == 3 ? HV_LAYOUT_RGB : HV_LAYOUT_RGBA;
  } else if (pixels.ndim() == 2 && !palette.is_none()) {
    layout = HV_LAYOUT_INDEXED;
  } else {
    Raise(HV_EINVAL, "a picture is an array of height x width x 3 or 4 bytes (or height x width with a palette)");
  }
  const uint8_t* table_data = nullptr;
  py::array_t<uint8_t, py::array::c_style | py::array::forcecast> pal;
  if (layout == HV_LAYOUT_INDEXED) {
    pal = palette.cast<py::array_t<uint8_t, py::array::c_style | py::array::forcecast>>();
    if (pal.size() > 768) Raise(HV_EINVAL, "a palette holds at most 256 entries of red, green, blue");
    // A shorter palette is padded with zeros: 16 entries fill bytes 0 to 47 and the other 720 stay
    // 0. The size test above keeps the copy within the 768 bytes.
    table.assign(768, 0);
    std::memcpy(table.data(), pal.data(), pal.size());
    table_data = table.data();
  }
  const uint32_t height = static_cast<uint32_t>(pixels.shape(0));
  const uint32_t width = static_cast<uint32_t>(pixels.shape(1));
  int error = HV_OK;
  image.Handle.reset(hv_image_wrap(pixels.data(), width, height, static_cast<size_t>(pixels.strides(0)), layout,
                                   table_data, &error));
  if (!image.Handle) Raise(error, hv_strerror(error));
  // The array held is the one whose data the library was given, which is a converted copy when the
  // caller's array had another type or was not contiguous. Without this reference the buffer could
  // be freed under the image.
  image.Keep = pixels;
  return image;
}

// Polls Python's signal handlers now and then from the library's progress
// calls, so Ctrl-C cancels a conversion started from the main thread.
struct Interrupts {
  bool Interrupted = false;
  unsigned Calls = 0;
  // A non-zero return asks the library to stop. The conversion runs with the GIL released, so it
  // is taken here just for the signal check. Calls 1 to 15 return at once and call 16 is the first
  // to look, which keeps the cost per line low.
  static int Progress(void* user, int, uint32_t, uint32_t) {
    auto* self = static_cast<Interrupts*>(user);
    if (++self->Calls % 16 != 0) return 0;
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
      // PyErr_CheckSignals has left the handler's exception pending, KeyboardInterrupt for a plain
      // Ctrl-C; the flag tells Finish to throw that one in place of the library's code.
      self->Interrupted = true;
      return 1;
    }
    return 0;
  }
};

struct Log {
  std::vector<std::string> Lines;
  // Runs without the GIL, so it touches C++ strings only. The text is copied because the pointer
  // is good just for the duration of the call.
  static void Line(void* user, const char* line) { static_cast<Log*>(user)->Lines.emplace_back(line); }
};

// The library gets the addresses of Breaks and Text, so an object must stay where it was built;
// the convert functions below keep it as a local. They share one order: construct, convert with
// the GIL released, Finish, then read the results.
struct Conversion {
  std::unique_ptr<hv_convert, decltype(&hv_convert_free)> Handle{nullptr, hv_convert_free};
  Interrupts Breaks;
  Log Text;

  // hv_convert_new copies the settings, so later changes to them do not reach this conversion. A
  // null histogram means none, and use is then ignored.
  Conversion(Settings& settings, Histogram* histogram, int use) {
    Handle.reset(hv_convert_new(settings.Handle.get()));
    if (!Handle) throw std::bad_alloc();
    hv_convert_set_progress(Handle.get(), &Interrupts::Progress, &Breaks);
    hv_convert_set_log(Handle.get(), &Log::Line, &Text);
    if (histogram)
      Check(hv_convert_set_histogram(Handle.get(), histogram->Handle.get(), static_cast<hv_histogram_use>(use)),
            hv_convert_last_error(Handle.get()));
  }

  void Finish(int code) {
    if (code == HV_OK) return;
    // The pending exception goes first: after Ctrl-C the library reports a cancelled conversion,
    // and raising that would hide the KeyboardInterrupt.
    if (Breaks.Interrupted && PyErr_Occurred()) throw py::error_already_set();
    Raise(code, hv_convert_last_error(Handle.get()));
  }

  py::dict Stats() {
    hv_stats stats{};
    py::dict out;
    // Statistics exist only after a successful conversion; otherwise the dict comes back empty. In
    // a filled one, histogram_fill is -1 when no histogram was built.
    if (hv_convert_stats(Handle.get(), &stats) != HV_OK) return out;
    out["lines"] = stats.lines;
    out["colors"] = stats.colors;
    out["histogram_fill"] = stats.histogram_fill;
    out["volume"] = py::make_tuple(stats.volume[0], stats.volume[1], stats.volume[2]);
    out["volume_product"] = stats.volume_product;
    out["log"] = Text.Lines;
    return out;
  }
};

py::tuple ConvertToPixels(Image& image, Settings& settings, Histogram* histogram, int use) {
  Conversion conversion(settings, histogram, use);
  int code;
  {
    py::gil_scoped_release release;
    code = hv_convert_to_pixels(conversion.Handle.get(), image.Handle.get());
  }
  conversion.Finish(code);
  hv_result result{};
  Check(hv_convert_result(conversion.Handle.get(), &result), hv_convert_last_error(conversion.Handle.get()));
  py::array_t<uint8_t> palette({256, 3});
  // A 24-bit result has no palette and gives 768 zeros, so the returned tuple has the same form
  // either way.
  if (result.palette)
    std::memcpy(palette.mutable_data(), result.palette, 768);
  else
    std::memset(palette.mutable_data(), 0, 768);
  py::array_t<uint8_t> pixels;
  if (result.indexed) {
    pixels = py::array_t<uint8_t>({result.height, result.width});
  } else {
    pixels = py::array_t<uint8_t>({result.height, result.width, uint32_t{3}});
  }
  // The library's buffer belongs to the conversion and goes with it, so the pixels are copied into
  // memory that numpy owns. One element is one byte: 200 x 320 x 3 makes 192000.
  std::memcpy(pixels.mutable_data(), result.pixels, pixels.size());
  return py::make_tuple(pixels, palette, conversion.Stats(), result.colors, result.first_entry);
}

py::dict ConvertToPath(Image& image, Settings& settings, const std::string& path, int format, Histogram* histogram,
                       int use) {
  Conversion conversion(settings, histogram, use);
  int code;
  {
    py::gil_scoped_release release;
    code = hv_convert_to_path(conversion.Handle.get(), image.Handle.get(), path.c_str(),
                              static_cast<hv_format>(format));
  }
  conversion.Finish(code);
  return conversion.Stats();
}

py::bytes ConvertToBytes(Image& image, Settings& settings, int format, Histogram* histogram, int use) {
  Conversion conversion(settings, histogram, use);
  void* data = nullptr;
  size_t size = 0;
  int code;
  {
    py::gil_scoped_release release;
    code = hv_convert_to_memory(conversion.Handle.get(), image.Handle.get(), static_cast<hv_format>(format), &data,
                                &size);
  }
  // On failure the library has not set data, so nothing is left to free when Finish throws.
  conversion.Finish(code);
  py::bytes out(static_cast<const char*>(data), size);
  hv_free(data);
  return out;
}

}  // namespace

PYBIND11_MODULE(_huevat, m) {
  m.doc() = "The huevat library's C API; use the huevat package instead.";
  // Until set_error_class is called, errors are raised as RuntimeError with the same two
  // arguments. PyExc_RuntimeError is a borrowed reference, hence reinterpret_borrow.
  LibraryError = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  m.def("set_error_class", [](py::object cls) { LibraryError = cls; });
  m.def("strerror", [](int code) { return std::string(hv_strerror(code)); });
  m.def("version", [] { return std::string(hv_version()); });

  // Each setter hands its result to Set, so a refused value raises at once with the text stored in
  // this settings object.
  py::class_<Settings>(m, "Settings")
      .def(py::init<>())
      .def("kind", [](Settings& s, int v) { s.Set(hv_settings_set_kind(s.Handle.get(), static_cast<hv_kind>(v))); })
      .def("colors", [](Settings& s, int v) { s.Set(hv_settings_set_colors(s.Handle.get(), v)); })
      .def("first_entry", [](Settings& s, int v) { s.Set(hv_settings_set_first_entry(s.Handle.get(), v)); })
      .def("method",
           [](Settings& s, int v) { s.Set(hv_settings_set_method(s.Handle.get(), static_cast<hv_method>(v))); })
      .def("error_limit", [](Settings& s, int v) { s.Set(hv_settings_set_error_limit(s.Handle.get(), v)); })
      .def("shrink", [](Settings& s, int v) { s.Set(hv_settings_set_shrink(s.Handle.get(), v)); })
      .def("mirror", [](Settings& s, bool v) { s.Set(hv_settings_set_mirror(s.Handle.get(), v)); })
      .def("flip", [](Settings& s, bool v) { s.Set(hv_settings_set_flip(s.Handle.get(), v)); })
      .def("brightness", [](Settings& s, int v) { s.Set(hv_settings_set_brightness(s.Handle.get(), v)); })
      .def("contrast", [](Settings& s, int v) { s.Set(hv_settings_set_contrast(s.Handle.get(), v)); })
      .def("gamma", [](Settings& s, int channels,
                       double v) { s.Set(hv_settings_set_gamma(s.Handle.get(), channels, v)); })
      .def("predither", [](Settings& s, int v) {
        s.Set(hv_settings_set_predither(s.Handle.get(), static_cast<hv_predither>(v)));
      })
      .def("max_pixels", [](Settings& s, uint64_t v) { s.Set(hv_settings_set_max_pixels(s.Handle.get(), v)); })
      .def("threads", [](Settings& s, int v) { s.Set(hv_settings_set_threads(s.Handle.get(), v)); });

  py::class_<Image>(m, "Image")
      .def_property_readonly("width", [](Image& i) { return hv_image_width(i.Handle.get()); })
      .def_property_readonly("height", [](Image& i) { return hv_image_height(i.Handle.get()); })
      .def_property_readonly("indexed", [](Image& i) { return hv_image_is_indexed(i.Handle.get()) != 0; });
  m.def("open_path", &OpenPath);
  m.def("open_bytes", &OpenBytes);
  m.def("wrap", &Wrap, py::arg("pixels"), py::arg("palette") = py::none());

  py::class_<Histogram>(m, "Histogram")
      .def(py::init<>())
      .def("add",
           [](Histogram& h, Image& image, Settings& settings) {
             // code is declared outside the block so that Check can raise after the GIL is back.
             // The same pattern returns in load, load_bytes, save and merge.
             int code;
             {
               py::gil_scoped_release release;
               code = hv_histogram_add(h.Handle.get(), image.Handle.get(), settings.Handle.get());
             }
             h.Check(code);
           })
      .def("load",
           [](Histogram& h, const std::string& path) {
             int code;
             {
               py::gil_scoped_release release;
               code = hv_histogram_load(h.Handle.get(), path.c_str());
             }
             h.Check(code);
           })
      .def("load_bytes",
           [](Histogram& h, py::bytes data) {
             std::string_view view = data;
             int code;
             {
               py::gil_scoped_release release;
               code = hv_histogram_load_memory(h.Handle.get(), view.data(), view.size());
             }
             h.Check(code);
           })
      .def("save",
           [](Histogram& h, const std::string& path) {
             int code;
             {
               py::gil_scoped_release release;
               code = hv_histogram_save(h.Handle.get(), path.c_str());
             }
             h.Check(code);
           })
      .def("save_bytes",
           [](Histogram& h) {
             void* data = nullptr;
             size_t size = 0;
             h.Check(hv_histogram_save_memory(h.Handle.get(), &data, &size));
             py::bytes out(static_cast<const char*>(data), size);
             hv_free(data);
             return out;
           })
      .def("merge",
           [](Histogram& h, std::vector<Histogram*> others) {
             // Gathers borrowed handles in one contiguous array, as the library takes a pointer
             // and a count; the wrappers keep ownership. An empty list passes a count of 0.
             std::vector<const hv_histogram*> handles;
             for (Histogram* other : others) handles.push_back(other->Handle.get());
             int code;
             {
               py::gil_scoped_release release;
               code = hv_histogram_merge(h.Handle.get(), handles.data(), handles.size());
             }
             h.Check(code);
           })
      .def("clear", [](Histogram& h) { h.Check(hv_histogram_clear(h.Handle.get())); })
      .def_property_readonly("fill", [](Histogram& h) { return hv_histogram_fill(h.Handle.get()); })
      .def_property_readonly("total", [](Histogram& h) { return hv_histogram_total(h.Handle.get()); })
      .def_property("version", [](Histogram& h) { return hv_histogram_version(h.Handle.get()); },
                    [](Histogram& h, int v) { h.Check(hv_histogram_set_version(h.Handle.get(), v)); });

  m.def("convert_to_pixels", &ConvertToPixels, py::arg("image"), py::arg("settings"), py::arg("histogram") = nullptr,
        py::arg("use") = 0);
  m.def("convert_to_path", &ConvertToPath, py::arg("image"), py::arg("settings"), py::arg("path"),
        py::arg("format") = 0, py::arg("histogram") = nullptr, py::arg("use") = 0);
  // format has no default here: there is no path to take an extension from, and the library
  // refuses HV_FORMAT_AUTO for memory output.
  m.def("convert_to_bytes", &ConvertToBytes, py::arg("image"), py::arg("settings"), py::arg("format"),
        py::arg("histogram") = nullptr, py::arg("use") = 0);
}
