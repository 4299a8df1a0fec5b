#pragma once
// The reader and writer family: the one polymorphic hierarchy of the program.
#include <cstdint>
#include <memory>

#include "formats/palette.h"
#include "platform/stream.h"

// StatusTooLarge: the file states a width or height beyond 16 bits (PNG, BMP).
enum ReaderStatus : uint8_t { StatusOk = 0, StatusCantOpen = 1, StatusBadFormat = 2, StatusTooLarge = 3 };
constexpr uint16_t SplitReads = 1;  // a line may be requested in several calls

class PictureReader {
 public:
  // Takes the stream; Status becomes StatusCantOpen when it is missing or failed.
  PictureReader(std::unique_ptr<DataStream> stream, uint16_t flags);
  virtual ~PictureReader() = default;

  virtual void ReadData(uint8_t* buffer, uint32_t count) = 0;
  virtual void ReadPalette(Palette& palette);
  virtual int32_t PalettePosition();
  virtual void Restart() = 0;
  virtual void SetSize(uint16_t maxX, uint16_t maxY);
  // Asked for right after opening, before anything is read, when pixels
  // with alpha are to be put over a colour (red, green, blue): a reader
  // puts its palette's transparent entries over it itself, and delivers
  // pixels that carry alpha as 32-bit lines with HasAlpha set, for the line
  // fetch to put over it. Without the call alpha is ignored.
  virtual void UseBackground(const uint8_t* rgb);
  // Whether the reader decodes the whole picture into memory before its
  // first line: the run then keeps no copy of its own, and a second pass
  // reads the reader again (which replays or decodes anew).
  virtual bool KeepsWholePicture() const { return false; }
  // Whether a line is the file's bytes as they lie, with nothing to decode:
  // reading it then costs about as much as counting it.
  virtual bool ReadsLinesAsStored() const { return false; }

  ReaderStatus Status = StatusOk;
  bool Grey = false;
  uint16_t TopMargin = 0;
  uint16_t MaxX = 0;
  uint16_t MaxY = 0;
  uint32_t LineBytes = 0;  // wider than the file's 16 bits: 32-bit lines of 20480 pixels
  uint32_t PlaneBytes = 0;
  uint8_t BitsPerPixel = 0;
  uint8_t Planes = 0;
  uint16_t Flags = 0;
  bool HasAlpha = false;  // the fourth byte of a 32-bit pixel is its alpha
  bool BackgroundWanted = false;
  uint8_t Background[3] = {0, 0, 0};  // red, green, blue
  std::unique_ptr<DataStream> Stream;

 protected:
  // Reads count bytes at position and puts the stream back where it was, for
  // blocks such as palettes that lie away from the pixel data. False, with
  // Status StatusCantOpen, when the stream fails on the way; the buffer is
  // untouched when the seek there failed, else it holds what the stream
  // delivered (zeros after a failed read).
  bool ReadAside(int64_t position, uint8_t* buffer, uint32_t count);
};

// Lines from a seekable stream, optionally from the end of the file
// backwards (bottom-up files, and the flip option). Base of TGA and BMP.
class RawLineReader : public PictureReader {
 public:
  using PictureReader::PictureReader;
  void ReadData(uint8_t* buffer, uint32_t count) override;
  void Restart() override;
  virtual void ReadRaw(uint8_t* buffer, uint32_t count);

  bool Reverse = false;
  uint32_t LinePos = 0;
  uint32_t LineSize = 0;
  uint32_t FileLineSize = 0;
  uint16_t ExtraBytesPerByte = 0;
  int64_t DataStart = 0;
};

// How far a picture's data may fall short of what its header states. A
// stream that holds, or could at its format's best compression decode to,
// `decoded` of its `stated` pixels is a header without its picture when
// more than max(8 x decoded, 65536) pixels are missing: a few bytes must
// not make gigabytes of zeros. A picture cut short by less reads the rest
// as zeros. Readers ask it at open with the most their data could give,
// and again when the data ends with what it gave.
bool TooMuchMissing(uint64_t stated, uint64_t decoded);
// The pixels that `units` of a picture's `statedUnits` (bytes of lines,
// blocks) stand for, of its `statedPixels`.
uint64_t PixelsOfUnits(uint64_t units, uint64_t statedUnits, uint64_t statedPixels);

// Seeks for a reader that visits lines from the end of the file backwards,
// keeping the buffered stream's block arithmetic cheap.
void SeekBackwards(DataStream& stream, int64_t position);

// A component c of alpha a put over the background component bg.
constexpr uint8_t OverBackground(uint32_t c, uint32_t a, uint32_t bg) {
  return static_cast<uint8_t>((c * a + bg * (255 - a) + 127) / 255);
}

class GifFeed;

class PictureWriter {
 public:
  explicit PictureWriter(std::unique_ptr<DataStream> stream) : Stream(std::move(stream)) {}
  virtual ~PictureWriter() = default;  // derived destructors call Finish
  // Completes the file (trailers, pending codes) once, so the owner can
  // check the stream before letting the writer go.
  virtual void Finish() {}

  virtual void WritePalette(const Palette& palette);
  virtual void WriteLine(const uint8_t* line) = 0;
  virtual int32_t PalettePosition();
  // The GIF writer codes lines fed to it beside other work; others do not.
  virtual GifFeed* LineFeed() { return nullptr; }

  std::unique_ptr<DataStream> Stream;
  // Entries of the palette the picture uses (colour count plus offset), set
  // before WritePalette; a format whose table has its own length (PNG)
  // writes only these.
  uint16_t PaletteEntries = 256;
};

// Format constructors; each returns nullptr when its construction fails
// (a writer whose stream failed; a GIF without a global colour table).
std::unique_ptr<PictureReader> MakeTgaReader(std::unique_ptr<DataStream> stream, bool flip);
std::unique_ptr<PictureReader> MakeBmpReader(std::unique_ptr<DataStream> stream, bool flip);
std::unique_ptr<PictureReader> MakePcxReader(std::unique_ptr<DataStream> stream);
std::unique_ptr<PictureReader> MakeGifReader(std::unique_ptr<DataStream> stream);
std::unique_ptr<PictureReader> MakeDisReader(std::unique_ptr<DataStream> stream);
std::unique_ptr<PictureWriter> MakeTgaWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool gray);
std::unique_ptr<PictureWriter> MakePcxWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind, bool grey);
std::unique_ptr<PictureWriter> MakeGifWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height,
                                             uint8_t kind);
std::unique_ptr<PictureWriter> MakeDisWriter(std::unique_ptr<DataStream> stream, uint16_t width, uint16_t height);
