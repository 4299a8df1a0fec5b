// Images: files and bytes read by the program's readers, and callers'
// buffers seen through a reader of their own.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "api/handles.h"
#include "api/output.h"
#include "formats/format_table.h"
#include "platform/file_stream.h"

namespace {

struct FormatName {
  hv_format Format;
  const char* Extension;
};
// Read in both directions: from an extension to its format, and from a format to the extension
// that finds its row in PictureFormats().
constexpr FormatName FormatNames[] = {
    {HV_FORMAT_TGA, "TGA"}, {HV_FORMAT_GIF, "GIF"}, {HV_FORMAT_PCX, "PCX"}, {HV_FORMAT_BMP, "BMP"},
    {HV_FORMAT_DIS, "DIS"}, {HV_FORMAT_PNG, "PNG"}, {HV_FORMAT_JPEG, "JPG"},
};

hv_format FormatOfExtension(const std::string& extension) {
  // HostPathExtension keeps three characters, so "photo.jpeg" arrives here as "JPE" and would miss
  // the table's "JPG".
  if (extension == "JPE") return HV_FORMAT_JPEG;
  for (const FormatName& name : FormatNames)
    if (extension == name.Extension) return name.Format;
  return HV_FORMAT_AUTO;
}

// The formats that can be told by their first bytes. PCX's three bytes
// could begin a TGA (an identification of 10 bytes, a colour-mapped
// picture), so they count only where nothing else names the format.
hv_format FormatOfContent(const uint8_t* bytes, size_t size, bool weak) {
  static const uint8_t Png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Each test checks the size before it touches the bytes, so short or empty input falls through
  // to AUTO. TGA and DIS have no test here and are never the answer.
  if (size >= 8 && std::memcmp(bytes, Png, 8) == 0) return HV_FORMAT_PNG;
  if (size >= 4 && std::memcmp(bytes, "GIF8", 4) == 0) return HV_FORMAT_GIF;
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return HV_FORMAT_JPEG;
  if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return HV_FORMAT_BMP;
  if (weak && size >= 3 && bytes[0] == 0x0A && bytes[1] <= 5 && bytes[2] == 1) return HV_FORMAT_PCX;
  return HV_FORMAT_AUTO;
}

// Null when the format has no row or its row has no OpenReader, which OpenImageReader reports as
// an unsupported format.
const PictureFormat* ReadRow(hv_format format) {
  std::string extension = FormatExtensionOf(format);
  for (const PictureFormat& row : PictureFormats())
    if (row.OpenReader && row.Extension == extension) return &row;
  return nullptr;
}

// A caller's rows as a top-down file of 24-bit blue, green, red pixels, or
// of indexes with their palette.
class WrappedReader : public PictureReader {
 public:
  // The base class gets an empty stream, as the pixels come straight from the caller's buffer.
  // Only a reference to the image is kept, so both the image and that buffer must outlive the
  // reader.
  WrappedReader(const hv_image& image, bool flip)
      : PictureReader(std::make_unique<MemoryStream>(), 0), Image(image), Flip(flip) {
    const uint32_t width = image.Width;
    BitsPerPixel = image.Indexed ? 8 : 24;
    Planes = 1;
    LineBytes = PlaneBytes = image.Indexed ? width : 3 * width;
    // hv_image_wrap admits widths and heights from 1 to 65535, so neither subtraction wraps and
    // both results fit 16 bits.
    MaxX = static_cast<uint16_t>(width - 1);
    MaxY = static_cast<uint16_t>(image.Height - 1);
  }

  // Delivers the rows as one run of bytes without padding, whatever the caller's stride. Row and
  // Offset keep the place between calls, so a request may end inside a row or span several: with
  // 6-byte rows, a first request for 8 takes 6 from one row and 2 from the next. Past the last row
  // it delivers zeros.
  void ReadData(uint8_t* buffer, uint32_t count) override {
    while (count > 0) {
      if (Row >= Image.Height) {
        std::memset(buffer, 0, count);
        return;
      }
      // Row counts in delivery order. With Flip and a height of 3 the rows come from 2, 1, 0 of
      // the buffer.
      const uint32_t row = Flip ? Image.Height - 1 - Row : Row;
      const uint8_t* source = Image.Pixels + row * Image.Stride;
      uint32_t take = std::min(count, LineBytes - Offset);
      if (Image.Indexed) {
        std::memcpy(buffer, source + Offset, take);
      } else {
        const uint32_t step = Image.Layout == HV_LAYOUT_RGBA ? 4 : 3;
        for (uint32_t i = 0; i < take; ++i) {
          uint32_t at = Offset + i;
          // Turns red, green, blue into blue, green, red and steps over the fourth byte of RGBA.
          // For at = 4 the pixel is 4 / 3 = 1 and the channel 4 % 3 = 1, so RGBA reads source[1 *
          // 4 + 2 - 1], byte 5, the green of the second pixel. Working from at lets a read start
          // in the middle of a pixel.
          buffer[i] = source[at / 3 * step + 2 - at % 3];
        }
      }
      buffer += take;
      count -= take;
      Offset += take;
      if (Offset == LineBytes) {
        Offset = 0;
        ++Row;
      }
    }
  }
  void ReadPalette(Palette& palette) override { palette = Image.WrappedPalette; }
  void Restart() override {
    Row = 0;
    Offset = 0;
  }

 private:
  const hv_image& Image;
  bool Flip;
  uint32_t Row = 0;
  uint32_t Offset = 0;
};

void SetError(int* error, int code) {
  if (error) *error = code;
}

// Opens the image once, so that a picture no reader takes is refused now.
hv_image* Checked(hv_image* image, int* error) {
  ApiError problem;
  std::unique_ptr<PictureReader> reader = OpenImageReader(*image, false, problem);
  // Checked owns the image from here: it comes back on success and is deleted on failure. The
  // message in problem goes with it, so the caller learns only the code.
  if (!reader) {
    SetError(error, problem.Code);
    delete image;
    return nullptr;
  }
  image->Width = uint32_t{reader->MaxX} + 1;
  image->Height = uint32_t{reader->MaxY} + 1;
  // A file without a size is taken as the program takes it.
  if (static_cast<uint16_t>(reader->MaxX + 1) == 0) {
    // A MaxX of 65535 is what a width of 0 less one gives in 16 bits, and adding one wraps to 0
    // again. Both sides are then replaced, whatever MaxY says.
    image->Width = 320;
    image->Height = 200;
  }
  // Grey pictures may have 8 bits per pixel too, but they don't count as indexed.
  image->Indexed = !reader->Grey && reader->BitsPerPixel == 8;
  SetError(error, HV_OK);
  return image;
}

}  // namespace

std::string FormatExtensionOf(hv_format format) {
  for (const FormatName& name : FormatNames)
    if (name.Format == format) return name.Extension;
  return {};
}

// Only the last component is searched, so a dot in a directory name doesn't count: "/a.b/photo"
// gives an empty string, "/a.b/photo.jpeg" gives "JPE".
std::string HostPathExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string extension = name.substr(dot + 1, 3);
  for (char& c : extension)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return extension;
}

// Makes a new reader for each call, and the image itself stays unchanged. On null, error holds the
// code and message; on success it is not touched.
std::unique_ptr<PictureReader> OpenImageReader(const hv_image& image, bool flip, ApiError& error) {
  std::unique_ptr<PictureReader> reader;
  if (image.Source == ImageSource::Wrapped) {
    reader = std::make_unique<WrappedReader>(image, flip);
  } else {
    const PictureFormat* row = ReadRow(image.Format);
    if (!row) {
      error = {HV_EFORMAT, "File format not supported"};
      return nullptr;
    }
    std::unique_ptr<DataStream> stream;
    if (image.Source == ImageSource::Memory) {
      stream = std::make_unique<SharedBytesStream>(image.Bytes);
    } else {
      int fd = open(image.Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (row->BufferedInput)
        stream = std::make_unique<BufferedFileStream>(fd);
      else
        stream = std::make_unique<FileStream>(fd);
    }
    reader = row->OpenReader(std::move(stream), flip);
  }
  // The null test must come before Status is read. The last Status test takes whatever the two
  // before it left over, so a status that needs its own code has to be handled above it.
  if (!reader) {
    error = {HV_EBADFORMAT, "Bad format"};
    return nullptr;
  }
  if (reader->Status == StatusCantOpen) {
    error = {HV_EOPEN, "Can't open " + (image.Source == ImageSource::Path ? image.Path : std::string("the picture"))};
    return nullptr;
  }
  if (reader->Status == StatusTooLarge) {
    error = {HV_ETOOLARGE, "Picture too large!"};
    return nullptr;
  }
  if (reader->Status != StatusOk) {
    error = {HV_EBADFORMAT, "Bad format"};
    return nullptr;
  }
  return reader;
}

extern "C" {

hv_image* hv_image_open(const char* path, hv_format format, int* error) {
  if (!path || format < HV_FORMAT_AUTO || format > HV_FORMAT_JPEG) {
    SetError(error, HV_EINVAL);
    return nullptr;
  }
  try {
    auto image = std::make_unique<hv_image>();
    image->Source = ImageSource::Path;
    image->Path = path;
    if (format == HV_FORMAT_AUTO) {
      uint8_t head[8] = {};
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        SetError(error, HV_EOPEN);
        return nullptr;
      }
      ssize_t got = read(fd, head, sizeof head);
      close(fd);
      const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
      // The content goes first, so a PNG named "x.bmp" opens as PNG. The extension is next, and it
      // is the only way to TGA and DIS unless the caller names the format. The weak PCX test comes
      // last, so that a TGA with such first bytes is settled by its extension. Eight bytes are
      // enough, the longest signature being PNG's.
      format = FormatOfContent(head, length, false);
      if (format == HV_FORMAT_AUTO) format = FormatOfExtension(HostPathExtension(path));
      if (format == HV_FORMAT_AUTO) format = FormatOfContent(head, length, true);
      if (format == HV_FORMAT_AUTO) {
        SetError(error, HV_EFORMAT);
        return nullptr;
      }
    }
    image->Format = format;
    return Checked(image.release(), error);
  } catch (...) {
    SetError(error, HV_ENOMEM);
    return nullptr;
  }
}

hv_image* hv_image_open_memory(const void* data, size_t size, hv_format format, int* error) {
  if ((!data && size != 0) || format < HV_FORMAT_AUTO || format > HV_FORMAT_JPEG) {
    SetError(error, HV_EINVAL);
    return nullptr;
  }
  try {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Bytes have no name to ask, so the weak test counts at once. A TGA or DIS in memory needs its
    // format given by the caller.
    if (format == HV_FORMAT_AUTO) format = FormatOfContent(bytes, size, true);
    if (format == HV_FORMAT_AUTO) {
      SetError(error, HV_EFORMAT);
      return nullptr;
    }
    auto image = std::make_unique<hv_image>();
    image->Source = ImageSource::Memory;
    image->Format = format;
    // The image keeps its own copy, so the caller may drop data after the call. Readers share this
    // copy through the pointer.
    image->Bytes = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size);
    return Checked(image.release(), error);
  } catch (...) {
    SetError(error, HV_ENOMEM);
    return nullptr;
  }
}

hv_image* hv_image_wrap(const void* pixels, uint32_t width, uint32_t height, size_t stride, hv_layout layout,
                        const uint8_t* palette, int* error) {
  // Stride is in bytes and may exceed a row but not fall short of it: RGBA at width 100 needs at
  // least 400. A palette must come with the indexed layout and with no other. The pixels are not
  // copied, so the buffer has to last as long as the image is read; the palette is copied below.
  const size_t pixelBytes = layout == HV_LAYOUT_RGBA ? 4 : layout == HV_LAYOUT_RGB ? 3 : 1;
  if (!pixels || width == 0 || height == 0 || width > HardMaxWidth || height > 65535 || layout < HV_LAYOUT_RGB ||
      layout > HV_LAYOUT_INDEXED || stride < pixelBytes * width || (layout == HV_LAYOUT_INDEXED) != (palette != nullptr)) {
    SetError(error, HV_EINVAL);
    return nullptr;
  }
  hv_image* image = new (std::nothrow) hv_image;
  if (!image) {
    SetError(error, HV_ENOMEM);
    return nullptr;
  }
  image->Source = ImageSource::Wrapped;
  image->Pixels = static_cast<const uint8_t*>(pixels);
  image->Stride = stride;
  image->Layout = layout;
  image->Width = width;
  image->Height = height;
  image->Indexed = layout == HV_LAYOUT_INDEXED;
  // The caller's levels have 8 bits and the readers' palettes 6, so 255 becomes 63 and levels 0 to
  // 3 become 0.
  if (palette)
    for (size_t i = 0; i < 768; ++i) image->WrappedPalette[i] = static_cast<uint8_t>(palette[i] >> 2);
  SetError(error, HV_OK);
  return image;
}

void hv_image_free(hv_image* image) { delete image; }
uint32_t hv_image_width(const hv_image* image) { return image ? image->Width : 0; }
uint32_t hv_image_height(const hv_image* image) { return image ? image->Height : 0; }
int hv_image_is_indexed(const hv_image* image) { return image && image->Indexed ? 1 : 0; }
// A wrapped image answers AUTO, as hv_image_wrap leaves Format at its default.
hv_format hv_image_format(const hv_image* image) { return image ? image->Format : HV_FORMAT_AUTO; }
const char* hv_image_last_error(const hv_image* image) { return image ? image->LastError.c_str() : ""; }

}  // extern "C"
