/*
 * Turns a file extension into the code that reads or writes that format. A constant table holds
 * one row per extension, with a function pointer for each direction and the limits of its writer,
 * and the public functions are lookups in it. Input names pass through FormatExtension and
 * upper-casing before the search, while output extensions are searched as given, so "tga" finds a
 * reader but no writer. A row whose pointer is null is skipped for that direction.
 */
#include "formats/format_table.h"

#include <algorithm>
#include <array>

#include "formats/jpeg.h"
#include "formats/png.h"
#include "platform/name_rules.h"

namespace {

// The table's extensions are plain ASCII, so no other character can make a
// name match one of them by being upper-cased.
std::string AsciiUpper(std::string text) {
  // std::toupper would depend on the locale and is undefined for a negative char.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Rows are filled by position: one that sets WritesNoLines must also state MaxWidth. The lambdas
// must capture nothing, or they would not convert to the plain function pointers of PictureFormat.
constexpr std::array<PictureFormat, 8> Formats = {{
    {
        "TGA",
        [](std::unique_ptr<DataStream> stream, bool flip) { return MakeTgaReader(std::move(stream), flip); },
        true,
        [](std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool grey) {
          return MakeTgaWriter(std::move(stream), width, height, kind, grey);
        },
        EveryKind,
        false,
    },
    {
        "GIF",
        [](std::unique_ptr<DataStream> stream, bool) { return MakeGifReader(std::move(stream)); },
        true,
        [](std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool) {
          // With kind 8 the GIF writer starts at 9-bit codes and leaves 768 bytes for its colour
          // table.
          return MakeGifWriter(std::move(stream), width, height, kind);
        },
        OutputKinds{Kind8},
        true,
    },
    {
        "PCX",
        [](std::unique_ptr<DataStream> stream, bool) { return MakePcxReader(std::move(stream)); },
        false,
        [](std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool grey) {
          return MakePcxWriter(std::move(stream), width, height, kind, grey);
        },
        EveryKind,
        true,
        65534,  // lines hold an even number of bytes, counted in 16 bits
    },
    {
        "BMP",
        [](std::unique_ptr<DataStream> stream, bool flip) { return MakeBmpReader(std::move(stream), flip); },
        true,
        nullptr,
        OutputKinds{},
        false,
    },
    {
        "DIS",
        [](std::unique_ptr<DataStream> stream, bool) { return MakeDisReader(std::move(stream)); },
        false,
        [](std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t, bool) {
          return MakeDisWriter(std::move(stream), width, height);
        },
        OutputKinds{Kind24},
        false,
    },
    {
        "PNG",
        [](std::unique_ptr<DataStream> stream, bool flip) { return MakePngReader(std::move(stream), flip); },
        true,
        [](std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool grey) {
          return MakePngWriter(std::move(stream), width, height, kind, grey);
        },
        EveryKind,
        true,
        65535,
        false,  // an image holds at least one row
    },
    // JPEG is read only; .jpeg and .jpe meet the same row by their first three characters.
    {
        "JPG",
        [](std::unique_ptr<DataStream> stream, bool flip) { return MakeJpegReader(std::move(stream), flip); },
        true,
        nullptr,
        OutputKinds{},
        false,
    },
    {
        "JPE",
        [](std::unique_ptr<DataStream> stream, bool flip) { return MakeJpegReader(std::move(stream), flip); },
        true,
        nullptr,
        OutputKinds{},
        false,
    },
}};

// The result points into the static table, so it stays valid for the whole run and is not owned by
// the caller.
const PictureFormat* ReadFormat(const std::string& name) {
  std::string extension = AsciiUpper(FormatExtension(name));
  for (const PictureFormat& format : Formats)
    if (format.OpenReader && format.Extension == extension) return &format;
  return nullptr;
}

const PictureFormat* WriteFormat(std::string_view extension) {
  for (const PictureFormat& format : Formats)
    if (format.MakeWriter && format.Extension == extension) return &format;
  return nullptr;
}

}  // namespace

uint16_t OutputWidthLimit(std::string_view extension) {
  const PictureFormat* format = WriteFormat(extension);
  // PCX gives 65534: a line of 65535 bytes would round up to 65536, which 16 bits cannot count.
  return format ? format->MaxWidth : uint16_t{65535};
}

std::span<const PictureFormat> PictureFormats() { return Formats; }

OutputKind OutputKindOf(bool paletted, bool grey, uint8_t bits) {
  // The order matters: a paletted request is Kind8 even if grey is set too, and bits counts only
  // when both flags are false.
  if (paletted) return Kind8;
  if (grey) return KindGrey;
  switch (bits) {
    case 16: return Kind16;
    case 24: return Kind24;
    case 32: return Kind32;
    default: return KindOther;
  }
}

std::string FormatExtension(const std::string& name) {
  // The cut comes before the search for the dot, so it can shorten an extension: were the limit
  // 10, "picture.tga" would yield "tg".
  std::string cut = name.substr(0, std::min(name.size(), HostNames.PathLength));
  size_t dot = cut.rfind('.');
  // In "v1.2\image" the last dot belongs to the directory, so the name has no extension.
  if (dot == std::string::npos || cut.find('\\', dot) != std::string::npos) return {};
  return cut.substr(dot + 1, 3);
}

bool WantsBufferedInput(const std::string& name) {
  const PictureFormat* format = ReadFormat(name);
  return !format || format->BufferedInput;
}

std::unique_ptr<PictureReader> CreateReader(std::unique_ptr<DataStream> stream, const std::string& name, bool flip) {
  const PictureFormat* format = ReadFormat(name);
  // A reader that is returned may still have refused its file: the GIF and JPEG readers report
  // that through Status, not through a null pointer.
  return format ? format->OpenReader(std::move(stream), flip) : nullptr;
}

bool OutputPalettedByDefault(std::string_view extension) {
  const PictureFormat* format = WriteFormat(extension);
  return format && format->PalettedByDefault;
}

bool OutputTakesKind(std::string_view extension, OutputKind kind) {
  const PictureFormat* format = WriteFormat(extension);
  // BMP has a row but no writer, so it also answers true here and ends as NoWriter in
  // CreateWriter.
  return !format || format->Takes.Has(kind);
}

CreatedWriter CreateWriter(const std::string& outputName, uint16_t width, uint16_t height, uint8_t kind, bool grey,
                           const std::function<std::unique_ptr<DataStream>(const std::string&)>& createFile) {
  CreatedWriter created;
  const PictureFormat* format = WriteFormat(FormatExtension(outputName));
  if (!format) return created;
  // This has to precede the call of createFile below; of all the rows, only PNG's stops here.
  if (height == 0 && !format->WritesNoLines) {
    created.Result = WriterResult::NoLines;
    return created;
  }
  // Neither Takes nor MaxWidth is checked here, so callers ask OutputTakesKind and
  // OutputWidthLimit first. A failed stream is left to the maker: the GIF one returns null for it,
  // which becomes CantCreate.
  created.Writer = format->MakeWriter(createFile(outputName), width, height, kind, grey);
  created.Result = created.Writer ? WriterResult::Made : WriterResult::CantCreate;
  return created;
}
