#include "formats/jpeg.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <new>

#include "formats/decoded_lines.h"

namespace {

constexpr uint32_t SourceBufferSize = 16384;

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the setjmp of the call that was under way. Only
// the small functions below call into the library, and they keep no objects
// with destructors, so the jump leaves nothing behind.
struct JpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
};

[[noreturn]] void JumpBack(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->Jump, 1); }

// Warnings about corrupt data are not shown; decoding goes on as djpeg's does.
void StayQuiet(j_common_ptr) {}

struct JpegSource {
  jpeg_source_mgr Manager;
  DataStream* Stream = nullptr;
  // Set when libjpeg wanted more than the file holds: the image line from
  // which on the data is missing.
  bool Ended = false;
  uint32_t EndLine = 0;
  uint8_t Buffer[SourceBufferSize];
};

void InitSource(j_decompress_ptr) {}

boolean FillBuffer(j_decompress_ptr info) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  int64_t left = int64_t{source->Stream->GetSize()} - source->Stream->GetPos();
  uint32_t count = left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, SourceBufferSize)) : 0;
  if (count > 0) source->Stream->Read(source->Buffer, count);
  if (count == 0 || source->Stream->Status != StreamOk) {
    if (!source->Ended) {
      source->Ended = true;
      // The image row being decoded is kept as libjpeg makes it; the rows
      // after it have no data.
      // (An image row is max_v_samp_factor blocks of 8 lines high.)
      source->EndLine = (info->input_iMCU_row + 1) * 8 * static_cast<uint32_t>(info->max_v_samp_factor);
    }
    // An end of image marker lets libjpeg finish what it has.
    source->Buffer[0] = 0xFF;
    source->Buffer[1] = JPEG_EOI;
    count = 2;
  }
  source->Manager.next_input_byte = source->Buffer;
  source->Manager.bytes_in_buffer = count;
  return TRUE;
}

// A segment length may point far past the end of a damaged file: what is
// not in the buffer is passed over by a seek, and at the end the made-up
// end marker comes once, not once for every two bytes of the length.
void SkipData(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  jpeg_source_mgr& manager = source->Manager;
  if (count <= 0) return;
  if (static_cast<size_t>(count) <= manager.bytes_in_buffer) {
    manager.next_input_byte += count;
    manager.bytes_in_buffer -= static_cast<size_t>(count);
    return;
  }
  const int64_t beyond = count - static_cast<int64_t>(manager.bytes_in_buffer);
  manager.bytes_in_buffer = 0;
  if (source->Ended) return;
  DataStream& stream = *source->Stream;
  stream.Seek(std::min<int64_t>(stream.GetPos() + beyond, stream.GetSize()));
}

void TermSource(j_decompress_ptr) {}

// One decoder on the stream; Open reads the header.
struct JpegDecoder {
  jpeg_decompress_struct Info;
  JpegError Error;
  JpegSource Source;
  bool Created = false;
};

bool CreateAndReadHeader(JpegDecoder& d, DataStream& stream) {
  d.Info.err = jpeg_std_error(&d.Error.Manager);
  d.Error.Manager.error_exit = JumpBack;
  d.Error.Manager.output_message = StayQuiet;
  if (setjmp(d.Error.Jump)) return false;
  jpeg_create_decompress(&d.Info);
  d.Created = true;
  d.Source.Stream = &stream;
  d.Source.Ended = false;
  d.Source.Manager.init_source = InitSource;
  d.Source.Manager.fill_input_buffer = FillBuffer;
  d.Source.Manager.skip_input_data = SkipData;
  d.Source.Manager.resync_to_restart = jpeg_resync_to_restart;
  d.Source.Manager.term_source = TermSource;
  d.Source.Manager.bytes_in_buffer = 0;
  d.Source.Manager.next_input_byte = nullptr;
  d.Info.src = &d.Source.Manager;
  return jpeg_read_header(&d.Info, TRUE) == JPEG_HEADER_OK;
}

// The smallest encoding of a block is one bit: the shortest Huffman code,
// for a DC difference of 0 (a progressive file's AC scans can skip whole
// bands of blocks with one end-of-band run, its DC scan cannot). The
// arithmetic coder goes below that: a certain decision costs about 2^-15
// bits, and a block needs at least one. The whole file counts as data (a
// 200-byte file may state 4 G pixels).
bool HoldsEnoughData(int64_t fileSize, const jpeg_decompress_struct& info) {
  uint64_t blocks = 0;
  for (int i = 0; i < info.num_components; ++i)
    blocks += uint64_t{info.comp_info[i].width_in_blocks} * info.comp_info[i].height_in_blocks;
  const uint64_t bits = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0)) * 8;
  const uint64_t most = info.arith_code ? bits * 32768 : bits;
  const uint64_t pixels = uint64_t{info.image_width} * info.image_height;
  return !TooMuchMissing(pixels, PixelsOfUnits(most, blocks, pixels));
}

// False when decoding cannot start; memoryShort is then set when the
// library needed more than memoryLimit bytes (a progressive file holds the
// coefficients of the whole picture).
bool StartDecompress(JpegDecoder& d, bool grey, uint64_t memoryLimit, bool& memoryShort) {
  memoryShort = false;
  d.Info.mem->max_memory_to_use = static_cast<long>(memoryLimit);
  if (setjmp(d.Error.Jump)) {
    memoryShort = d.Error.Manager.msg_code == JERR_NO_BACKING_STORE || d.Error.Manager.msg_code == JERR_OUT_OF_MEMORY;
    return false;
  }
  d.Info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  d.Info.dct_method = JDCT_ISLOW;
  d.Info.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&d.Info);
  return true;
}

bool ReadScanline(JpegDecoder& d, uint8_t* line) {
  if (setjmp(d.Error.Jump)) return false;
  JSAMPROW row = line;
  return jpeg_read_scanlines(&d.Info, &row, 1) == 1;
}

void Destroy(JpegDecoder& d) {
  if (d.Created) jpeg_destroy_decompress(&d.Info);
  d.Created = false;
}

class JpegReader final : public DecodedLineReader {
 public:
  JpegReader(std::unique_ptr<DataStream> stream, bool flip);
  ~JpegReader() override { StopDecoding(); }
  // A file of several scans is held whole by the library, as coefficients.
  bool KeepsWholePicture() const override { return DecodedLineReader::KeepsWholePicture() || MultipleScans; }

 protected:
  bool StartDecoding() override;
  bool DecodeLine(uint8_t* line) override;
  void StopDecoding() override {
    if (Decoder) Destroy(*Decoder);
    Decoder.reset();
  }

 private:
  bool Open();

  std::unique_ptr<JpegDecoder> Decoder;
  bool MultipleScans = false;
};

bool JpegReader::Open() {
  StopDecoding();
  Decoder = std::make_unique<JpegDecoder>();
  return CreateAndReadHeader(*Decoder, *Stream);
}

JpegReader::JpegReader(std::unique_ptr<DataStream> stream, bool flip) : DecodedLineReader(std::move(stream), flip) {
  if (Status != StatusOk) return;
  bool read = Open();
  J_COLOR_SPACE space = Decoder->Info.jpeg_color_space;
  int components = Decoder->Info.num_components;
  uint32_t width = Decoder->Info.image_width;
  uint32_t height = Decoder->Info.image_height;
  bool enough = read && HoldsEnoughData(Stream->GetSize(), Decoder->Info);
  MultipleScans = read && jpeg_has_multiple_scans(&Decoder->Info);
  StopDecoding();
  bool known = (space == JCS_GRAYSCALE && components == 1) ||
               ((space == JCS_YCbCr || space == JCS_RGB) && components == 3);
  if (!read || !known || width == 0 || height == 0) {
    Status = StatusBadFormat;
    return;
  }
  if (!enough) {
    Status = StatusBadFormat;
    return;
  }
  Planes = 1;
  Grey = space == JCS_GRAYSCALE;
  BitsPerPixel = Grey ? 8 : 24;
  Lines = height;
  LineSize = LineBytes = PlaneBytes = width * (BitsPerPixel / 8u);
  MaxX = static_cast<uint16_t>(width - 1);
  MaxY = static_cast<uint16_t>(height - 1);
}

bool JpegReader::StartDecoding() {
  // One picture holds at most MaxWholeBytes: the library's buffers and,
  // when the lines are delivered flipped, the whole picture beside them.
  const uint64_t whole = Flip ? uint64_t{LineSize} * Lines : 0;
  if (whole > MaxWholeBytes) throw std::bad_alloc();
  bool memoryShort = false;
  bool started = Open() && StartDecompress(*Decoder, Grey, MaxWholeBytes - whole, memoryShort);
  if (memoryShort) throw std::bad_alloc();
  return started;
}

bool JpegReader::DecodeLine(uint8_t* line) {
  JpegDecoder& d = *Decoder;
  uint32_t y = d.Info.output_scanline;
  if (d.Info.output_scanline >= d.Info.output_height) return false;
  if (!ReadScanline(d, line)) return false;
  return !d.Source.Ended || y < d.Source.EndLine;
}

}  // namespace

std::unique_ptr<PictureReader> MakeJpegReader(std::unique_ptr<DataStream> stream, bool flip) {
  return std::make_unique<JpegReader>(std::move(stream), flip);
}
