#pragma once
// The choice of format by file extension. Every format is one row of one
// table: a new format is a row here and its own reader/writer file.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "formats/picture.h"

// What an output file is asked to hold, as the -o option names it. KindOther
// is 8 bits without (8) or (g), which no option asks for; only the formats
// that take every kind take it.
enum OutputKind : uint8_t { Kind8, KindGrey, Kind16, Kind24, Kind32, KindOther };

// A set of output kinds, one bit per kind.
struct OutputKinds {
  uint8_t Bits = 0;
  constexpr OutputKinds() = default;
  constexpr OutputKinds(std::initializer_list<OutputKind> kinds) {
    for (OutputKind kind : kinds) Bits = static_cast<uint8_t>(Bits | 1u << kind);
  }
  constexpr bool Has(OutputKind kind) const { return (Bits >> kind & 1u) != 0; }
};
inline constexpr OutputKinds EveryKind{Kind8, KindGrey, Kind16, Kind24, Kind32, KindOther};

OutputKind OutputKindOf(bool paletted, bool grey, uint8_t bits);

using ReaderOpener = std::unique_ptr<PictureReader> (*)(std::unique_ptr<DataStream> stream, bool flip);
// kind: 8 for grey and 256-colour output, else 16, 24 or 32.
using WriterMaker = std::unique_ptr<PictureWriter> (*)(std::unique_ptr<DataStream> stream, uint16_t width,
                                                       uint16_t height, uint8_t kind, bool grey);

struct PictureFormat {
  std::string_view Extension;  // upper case, as the format choice compares it
  ReaderOpener OpenReader;     // nullptr: the format is not read
  bool BufferedInput;          // false: the reader keeps its own buffer
  WriterMaker MakeWriter;      // nullptr: the format is not written
  OutputKinds Takes;           // what its writer can hold
  bool PalettedByDefault;      // writes (8) when -o names no kind
  uint16_t MaxWidth = 65535;   // the widest picture its writer can state
  bool WritesNoLines = true;   // false: the format has no picture of height 0
};

// The rows in the order they are looked at. No two share an extension.
std::span<const PictureFormat> PictureFormats();

// Extension as the format choice sees it: up to 3 characters after the last
// dot that no backslash follows.
std::string FormatExtension(const std::string& name);

// Input: the extension is compared upper-cased. An unknown extension is read
// through the buffered stream (and then finds no reader).
bool WantsBufferedInput(const std::string& name);
// nullptr when no format reads the extension or its reader refuses the file
// outright (a GIF without a global colour table); the stream is not closed.
std::unique_ptr<PictureReader> CreateReader(std::unique_ptr<DataStream> stream, const std::string& name, bool flip);

// Output: the extension is compared as written.
bool OutputPalettedByDefault(std::string_view extension);
// True for an extension no format writes: that is refused when the writer is
// made, with its own message.
bool OutputTakesKind(std::string_view extension, OutputKind kind);

// The widest output the extension's writer can state (65535 when no format
// writes it: that is refused elsewhere).
uint16_t OutputWidthLimit(std::string_view extension);

// NoLines: a picture of height 0 for a format that cannot hold one; no file
// is created for it.
enum class WriterResult { Made, NoWriter, CantCreate, NoLines };
struct CreatedWriter {
  WriterResult Result = WriterResult::NoWriter;
  std::unique_ptr<PictureWriter> Writer;
};
// createFile makes the output stream (the file layer in the program); it is
// called only when a format writes the extension.
CreatedWriter CreateWriter(const std::string& outputName, uint16_t width, uint16_t height, uint8_t kind, bool grey,
                           const std::function<std::unique_ptr<DataStream>(const std::string&)>& createFile);
