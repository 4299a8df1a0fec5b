#include "formats/png.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/decoded_lines.h"

namespace {

// The file as libspng sees it: ancillary chunks the program does not use
// (texts, profiles, private chunks; tRNS is used) are stepped over here, however large,
// so they cost neither memory nor a refusal. One that would end past the
// file is passed on, for libspng to refuse as damaged.
struct PngInput {
  DataStream* Stream = nullptr;
  int64_t ChunkLeft = 8;  // bytes of the current chunk (at first the signature) not yet passed on

  void StepOverUnusedChunks();
};

struct SpngContext {
  spng_ctx* Context = nullptr;
  PngInput Input;
  ~SpngContext() { Close(); }
  void Close() {
    if (Context) spng_ctx_free(Context);
    Context = nullptr;
  }
};

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Called where a chunk begins: moves past every unused chunk that lies
// whole within the file and takes the next one as current.
void PngInput::StepOverUnusedChunks() {
  const int64_t size = Stream->GetSize();
  for (;;) {
    const int64_t at = Stream->GetPos();
    uint8_t head[8];
    if (at < 0 || size - at < 12) break;  // no whole chunk is left: passed on as it is
    Stream->Read(head, 8);
    Stream->Seek(at);
    if (Stream->Status != StreamOk) break;
    const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    // A lower-case first letter marks a chunk a decoder may leave unread.
    // tRNS is used: it gives the alpha that --background puts over a colour.
    const bool transparency = head[4] == 't' && head[5] == 'R' && head[6] == 'N' && head[7] == 'S';
    const bool ancillary = (head[4] & 0x20) != 0 && IsLetter(head[4]) && IsLetter(head[5]) && IsLetter(head[6]) &&
                           IsLetter(head[7]) && !transparency;
    if (length > 0x7FFFFFFF) break;
    if (!ancillary || int64_t{length} + 12 > size - at) {
      ChunkLeft = int64_t{length} + 12;
      return;
    }
    Stream->Seek(at + 12 + length);
  }
  ChunkLeft = INT64_MAX;
}

// libspng asks for exact byte counts; a short read is the end of the data.
int ReadFromStream(spng_ctx*, void* user, void* destination, size_t length) {
  auto& input = *static_cast<PngInput*>(user);
  DataStream* stream = input.Stream;
  if (length > UINT32_MAX) return SPNG_IO_ERROR;
  auto* out = static_cast<uint8_t*>(destination);
  while (length > 0) {
    if (input.ChunkLeft == 0) input.StepOverUnusedChunks();
    const auto piece = static_cast<size_t>(std::min<int64_t>(input.ChunkLeft, static_cast<int64_t>(length)));
    // More than is left is the end at once, not a buffer of zeros to fill.
    if (static_cast<int64_t>(piece) > stream->GetSize() - stream->GetPos()) return SPNG_IO_EOF;
    stream->Read(out, static_cast<uint32_t>(piece));
    if (stream->Status != StreamOk) return SPNG_IO_EOF;
    out += piece;
    length -= piece;
    input.ChunkLeft -= static_cast<int64_t>(piece);
  }
  return 0;
}

int WriteToStream(spng_ctx*, void* user, void* source, size_t length) {
  auto* stream = static_cast<DataStream*>(user);
  if (length > UINT32_MAX) return SPNG_IO_ERROR;
  stream->Write(source, static_cast<uint32_t>(length));
  return stream->Status == StreamOk ? 0 : SPNG_IO_ERROR;
}

bool OpenDecoder(SpngContext& png, DataStream& stream) {
  png.Close();
  png.Context = spng_ctx_new(0);
  png.Input = PngInput{&stream};
  // A chunk that states more than the whole file is damaged, and libspng
  // would take memory for all of it before reading; what it keeps of the
  // ancillary chunks (texts, profiles) stays far below a picture's bound.
  // libspng refuses a chunk limit above its cache limit, so a file larger
  // than the cache raises both.
  const auto chunkLimit = static_cast<size_t>(std::clamp<int64_t>(stream.GetSize(), 64, 0x7FFFFFFF));
  return png.Context && spng_set_png_stream(png.Context, ReadFromStream, &png.Input) == 0 &&
         spng_set_chunk_limits(png.Context, chunkLimit, std::max(chunkLimit, size_t{64} << 20)) == 0;
}

uint32_t ChannelsOf(uint8_t colorType) {
  switch (colorType) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;  // grey, indexed
  }
}

// The most a file can hold is its rows deflated at deflate's best ratio: a
// match of 258 bytes coded in 2 bits (1-bit length and distance codes),
// 1032:1. Rows are counted by their pixel bytes alone (a filter byte per row
// only adds), and the whole file counts as data, so no file that holds its
// picture is refused (a 60-byte file may state 34 GB of rows).
bool HoldsEnoughData(int64_t fileSize, const spng_ihdr& header) {
  const uint64_t rowBytes = (uint64_t{header.width} * ChannelsOf(header.color_type) * header.bit_depth + 7) / 8;
  const uint64_t pixels = uint64_t{header.width} * header.height;
  const uint64_t most = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0)) * 1032;
  return !TooMuchMissing(pixels, PixelsOfUnits(most, rowBytes * header.height, pixels));
}

// The pixels of a row of Adam7 pass `pass` (0 to 6).
uint32_t PassRowPixels(uint32_t width, uint32_t pass) {
  static constexpr uint32_t Start[] = {0, 4, 0, 2, 0, 1, 0}, Step[] = {8, 8, 4, 4, 2, 2, 1};
  return width > Start[pass] ? (width - Start[pass] + Step[pass] - 1) / Step[pass] : 0;
}

class PngReader final : public DecodedLineReader {
 public:
  PngReader(std::unique_ptr<DataStream> stream, bool flip);
  ~PngReader() override { Png.Close(); }
  void ReadPalette(Palette& palette) override;
  void UseBackground(const uint8_t* rgb) override;

 protected:
  bool StartDecoding() override;
  bool DecodeLine(uint8_t* line) override;
  void DecodeWhole(uint8_t* picture) override;
  void StopDecoding() override { Png.Close(); }

 private:
  // One row as the file holds it (samples big-endian, small ones packed)
  // into the delivered layout.
  void ConvertRow(const uint8_t* row, uint8_t* line) const;
  // The same with alpha, blue, green, red, alpha a pixel.
  void ConvertRowWithAlpha(const uint8_t* row, uint8_t* line) const;

  SpngContext Png;
  spng_ihdr Header{};
  spng_plte Table{};
  spng_trns Transparency{};
  bool HasTransparency = false;  // a tRNS chunk: alpha of palette entries, or one colour transparent
  uint32_t Width = 0;
  size_t RowBytes = 0;
  std::vector<uint8_t> Row;
};

PngReader::PngReader(std::unique_ptr<DataStream> stream, bool flip) : DecodedLineReader(std::move(stream), flip) {
  if (Status != StatusOk) return;
  // Everything up to the first image data is read here, so a damaged
  // header or palette is refused now and not found in the first line.
  if (!OpenDecoder(Png, *Stream) || spng_get_ihdr(Png.Context, &Header) != 0) {
    Status = StatusBadFormat;
    return;
  }
  int table = spng_get_plte(Png.Context, &Table);
  bool indexed = Header.color_type == SPNG_COLOR_TYPE_INDEXED;
  if ((table != 0 && table != SPNG_ECHUNKAVAIL) || (indexed && table != 0)) {
    Status = StatusBadFormat;
    return;
  }
  HasTransparency = spng_get_trns(Png.Context, &Transparency) == 0;
  Png.Close();
  if (Header.width > 65535 || Header.height > 65535) {
    Status = StatusTooLarge;
    return;
  }
  if (!HoldsEnoughData(Stream->GetSize(), Header)) {
    Status = StatusBadFormat;
    return;
  }
  Width = Header.width;
  Lines = Header.height;
  Planes = 1;
  Grey = Header.color_type == SPNG_COLOR_TYPE_GRAYSCALE || Header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  BitsPerPixel = (indexed || Grey) ? 8 : 24;
  LineSize = LineBytes = PlaneBytes = Width * (BitsPerPixel / 8u);
  MaxX = static_cast<uint16_t>(Width - 1);
  MaxY = static_cast<uint16_t>(Lines - 1);
  WholeInOrder = Header.interlace_method != SPNG_INTERLACE_NONE;
  RowBytes = (size_t{Width} * ChannelsOf(Header.color_type) * Header.bit_depth + 7) / 8;
}

void PngReader::ReadPalette(Palette& palette) {
  palette.fill(0);
  for (uint32_t i = 0; i < std::min<uint32_t>(Table.n_entries, 256); ++i) {
    spng_plte_entry entry = Table.entries[i];
    if (BackgroundWanted && HasTransparency && i < Transparency.n_type3_entries) {
      const uint8_t alpha = Transparency.type3_alpha[i];
      entry.red = OverBackground(entry.red, alpha, Background[0]);
      entry.green = OverBackground(entry.green, alpha, Background[1]);
      entry.blue = OverBackground(entry.blue, alpha, Background[2]);
    }
    palette[3 * i] = entry.red >> 2;
    palette[3 * i + 1] = entry.green >> 2;
    palette[3 * i + 2] = entry.blue >> 2;
  }
}

// Pixels with alpha (an alpha channel, or one colour made transparent) are
// delivered with it; a paletted picture's entries take the colour instead.
void PngReader::UseBackground(const uint8_t* rgb) {
  PictureReader::UseBackground(rgb);
  const uint8_t type = Header.color_type;
  if (Status != StatusOk || type == SPNG_COLOR_TYPE_INDEXED) return;
  if (type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA && type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && !HasTransparency) return;
  Grey = false;
  HasAlpha = true;
  BitsPerPixel = 32;
  LineSize = LineBytes = PlaneBytes = Width * 4;
}

bool PngReader::StartDecoding() {
  if (!OpenDecoder(Png, *Stream)) return false;
  if (spng_decode_image(Png.Context, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE) != 0) return false;
  Row.assign(RowBytes, 0);
  return true;
}

bool PngReader::DecodeLine(uint8_t* line) {
  int result = spng_decode_row(Png.Context, Row.data(), Row.size());
  // The last row reports the end of the image, not an error.
  if (result != 0 && result != SPNG_EOI) return false;
  ConvertRow(Row.data(), line);
  return true;
}

// Interlaced passes each touch rows all over the picture, so the file's rows
// are gathered first and converted once they are all there.
void PngReader::DecodeWhole(uint8_t* picture) {
  if (Header.interlace_method == SPNG_INTERLACE_NONE) {
    DecodedLineReader::DecodeWhole(picture);
    return;
  }
  // The file's rows are held beside the delivered picture; both count.
  uint64_t size = uint64_t{RowBytes} * Lines;
  if (size + uint64_t{LineSize} * Lines > MaxWholeBytes) throw std::bad_alloc();
  std::vector<uint8_t> rows(size, 0);
  uint64_t decoded = 0;
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(Png.Context, &info) != 0 || info.row_num >= Lines) {
      DataEnded(decoded);
      break;
    }
    int result = spng_decode_row(Png.Context, rows.data() + info.row_num * RowBytes, RowBytes);
    if (result == SPNG_EOI) break;  // the last row
    if (result != 0) {
      DataEnded(decoded);
      break;
    }
    decoded += PassRowPixels(Width, static_cast<uint32_t>(info.pass));
  }
  for (uint32_t y = 0; y < Lines; ++y) ConvertRow(rows.data() + y * RowBytes, picture + size_t{y} * LineSize);
}

void PngReader::ConvertRowWithAlpha(const uint8_t* row, uint8_t* line) const {
  const uint32_t depth = Header.bit_depth;
  const uint32_t channels = ChannelsOf(Header.color_type);
  const bool grey = Header.color_type == SPNG_COLOR_TYPE_GRAYSCALE || Header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const bool ownAlpha = channels == 2 || channels == 4;
  const uint32_t mask = depth >= 16 ? 0xFFFF : (1u << depth) - 1;
  // A sample as the file holds it, for the transparent colour, and on the
  // 8-bit scale (the high byte of a 16-bit one; small grey levels spread).
  auto sample = [&](uint32_t x, uint32_t channel) -> uint32_t {
    if (depth < 8) {
      uint32_t bit = x * depth;
      return (row[bit / 8] >> (8 - depth - bit % 8)) & mask;
    }
    const uint8_t* p = row + (size_t{x} * channels + channel) * (depth / 8);
    return depth == 16 ? uint32_t{p[0]} << 8 | p[1] : p[0];
  };
  auto scaled = [&](uint32_t value) -> uint8_t {
    return static_cast<uint8_t>(depth == 16 ? value >> 8 : depth < 8 ? value * (255 / mask) : value);
  };
  for (uint32_t x = 0; x < Width; ++x) {
    uint8_t* out = line + 4 * size_t{x};
    uint32_t alpha = 255;
    if (grey) {
      const uint32_t level = sample(x, 0);
      out[0] = out[1] = out[2] = scaled(level);
      if (ownAlpha)
        alpha = scaled(sample(x, 1));
      else if (HasTransparency && level == (Transparency.gray & mask))
        alpha = 0;
    } else {
      const uint32_t red = sample(x, 0), green = sample(x, 1), blue = sample(x, 2);
      out[0] = scaled(blue);
      out[1] = scaled(green);
      out[2] = scaled(red);
      if (ownAlpha)
        alpha = scaled(sample(x, 3));
      else if (HasTransparency && red == Transparency.red && green == Transparency.green && blue == Transparency.blue)
        alpha = 0;
    }
    out[3] = static_cast<uint8_t>(alpha);
  }
}

void PngReader::ConvertRow(const uint8_t* row, uint8_t* line) const {
  if (HasAlpha) {
    ConvertRowWithAlpha(row, line);
    return;
  }
  const uint32_t depth = Header.bit_depth;
  const uint32_t channels = ChannelsOf(Header.color_type);
  if (depth < 8) {
    // Packed from the high bits; grey levels are spread over 0..255.
    const uint32_t mask = (1u << depth) - 1;
    const uint32_t scale = Grey ? 255 / mask : 1;
    for (uint32_t x = 0; x < Width; ++x) {
      uint32_t bit = x * depth;
      uint32_t value = (row[bit / 8] >> (8 - depth - bit % 8)) & mask;
      line[x] = static_cast<uint8_t>(value * scale);
    }
    return;
  }
  const uint32_t step = depth / 8;  // the high byte of a 16-bit sample comes first
  const uint32_t pixel = channels * step;
  if (BitsPerPixel == 8) {
    for (uint32_t x = 0; x < Width; ++x) line[x] = row[x * pixel];
    return;
  }
  for (uint32_t x = 0; x < Width; ++x) {
    const uint8_t* p = row + x * pixel;
    line[3 * x] = p[2 * step];
    line[3 * x + 1] = p[step];
    line[3 * x + 2] = p[0];
  }
}

class PngWriter final : public PictureWriter {
 public:
  PngWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool gray);
  ~PngWriter() override { Finish(); }
  void Finish() override;
  void WritePalette(const Palette& palette) override;
  void WriteLine(const uint8_t* line) override;

 private:
  void StartEncoding(const Palette* palette);
  void EncodeRow(const uint8_t* row);

  SpngContext Png;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint8_t Kind = 8;
  bool Indexed = false;
  bool Started = false;
  bool Finished = false;
  uint32_t RowsWritten = 0;
  std::vector<uint8_t> Row;
  // Indexed lines that came before the palette: PLTE must precede the data.
  std::vector<uint8_t> EarlyLines;
};

PngWriter::PngWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height, uint8_t kind, bool gray)
    : PictureWriter(std::move(stream)), Width(width), Height(height), Kind(kind), Indexed(kind == 8 && !gray) {
  uint32_t channels = kind == 8 ? 1 : kind == 32 ? 4 : 3;
  Row.assign(size_t{channels} * width, 0);
  if (!Indexed) StartEncoding(nullptr);
}

void PngWriter::StartEncoding(const Palette* palette) {
  Started = true;
  Png.Context = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr header{};
  header.width = Width;
  header.height = Height;
  header.bit_depth = 8;
  header.color_type = Indexed ? SPNG_COLOR_TYPE_INDEXED
                      : Kind == 8 ? SPNG_COLOR_TYPE_GRAYSCALE
                      : Kind == 32 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                   : SPNG_COLOR_TYPE_TRUECOLOR;
  // Filters rarely pay for palette indexes, which are no gradients.
  int filters = Indexed ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_ALL;
  bool ok = Png.Context && spng_set_png_stream(Png.Context, WriteToStream, Stream.get()) == 0 &&
            spng_set_option(Png.Context, SPNG_IMG_COMPRESSION_LEVEL, PngCompressionLevel) == 0 &&
            spng_set_option(Png.Context, SPNG_FILTER_CHOICE, filters) == 0 &&
            spng_set_ihdr(Png.Context, &header) == 0;
  if (ok && Indexed) {
    // Only the entries the picture can use; the rest of the table is filler.
    spng_plte table{};
    table.n_entries = std::clamp<uint32_t>(PaletteEntries, 1, 256);
    for (uint32_t i = 0; i < table.n_entries; ++i) {
      table.entries[i].red = palette ? static_cast<uint8_t>((*palette)[3 * i] << 2) : 0;
      table.entries[i].green = palette ? static_cast<uint8_t>((*palette)[3 * i + 1] << 2) : 0;
      table.entries[i].blue = palette ? static_cast<uint8_t>((*palette)[3 * i + 2] << 2) : 0;
    }
    ok = spng_set_plte(Png.Context, &table) == 0;
  }
  ok = ok && spng_encode_image(Png.Context, nullptr, 0, SPNG_FMT_PNG,
                               SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) == 0;
  if (!ok) {
    Stream->Status = StreamError;
    Png.Close();
    return;
  }
  for (size_t pos = 0; pos < EarlyLines.size(); pos += Width) EncodeRow(EarlyLines.data() + pos);
  EarlyLines.clear();
}

void PngWriter::WritePalette(const Palette& palette) {
  if (Indexed && !Started) StartEncoding(&palette);
}

void PngWriter::EncodeRow(const uint8_t* row) {
  if (!Png.Context || RowsWritten >= Height) return;
  ++RowsWritten;
  int result = spng_encode_row(Png.Context, row, Row.size());
  if (result != 0 && result != SPNG_EOI) Stream->Status = StreamError;
}

void PngWriter::WriteLine(const uint8_t* line) {
  if (Indexed && !Started) {
    EarlyLines.insert(EarlyLines.end(), line, line + Width);
    return;
  }
  uint8_t* row = Row.data();
  if (Kind == 8) {
    std::memcpy(row, line, Width);
  } else if (Kind == 16) {
    // Each 5-bit component v becomes 8v, as the TGA reader's words unpack.
    for (uint32_t x = 0; x < Width; ++x) {
      uint32_t word = line[2 * x] | line[2 * x + 1] << 8;
      row[3 * x] = static_cast<uint8_t>(((word >> 10) & 31) << 3);
      row[3 * x + 1] = static_cast<uint8_t>(((word >> 5) & 31) << 3);
      row[3 * x + 2] = static_cast<uint8_t>((word & 31) << 3);
    }
  } else if (Kind == 32) {
    for (uint32_t x = 0; x < Width; ++x) {
      row[4 * x] = line[4 * x + 2];
      row[4 * x + 1] = line[4 * x + 1];
      row[4 * x + 2] = line[4 * x];
      row[4 * x + 3] = 255;
    }
  } else {
    for (uint32_t x = 0; x < Width; ++x) {
      row[3 * x] = line[3 * x + 2];
      row[3 * x + 1] = line[3 * x + 1];
      row[3 * x + 2] = line[3 * x];
    }
  }
  EncodeRow(row);
}

void PngWriter::Finish() {
  if (Finished) return;
  Finished = true;
  if (!Started) StartEncoding(nullptr);
  // A picture broken off still makes a whole file.
  std::vector<uint8_t> blank(4 * size_t{Width}, 0);
  while (Png.Context && RowsWritten < Height) WriteLine(blank.data());
  Png.Close();
}

}  // namespace

std::unique_ptr<PictureReader> MakePngReader(std::unique_ptr<DataStream> stream, bool flip) {
  return std::make_unique<PngReader>(std::move(stream), flip);
}

std::unique_ptr<PictureWriter> MakePngWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool gray) {
  if (!stream || stream->Status != StreamOk) return nullptr;
  return std::make_unique<PngWriter>(std::move(stream), width, height, kind, gray);
}
