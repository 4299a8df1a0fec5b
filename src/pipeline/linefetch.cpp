/*
 * Turns the reader's next raw line into blue, green, red bytes and carries it through to a
 * finished line. ProduceLine takes it from one of three sources: kept indexes, the line store on
 * pass 1, or FetchInputLine, which ShrinkInto calls once for each input row it averages. The
 * buffers in LineContext are shared between these steps. Narrow pixels are read to the end of the
 * target and widened forwards in place, so the write position never overtakes unread data.
 */
#include "pipeline/linefetch.h"

#include <algorithm>
#include <cstring>

#include "pipeline/predither.h"

namespace {

// The buffer only grows, and the next call may move or overwrite it, so a returned pointer serves
// one fetch step at a time.
uint8_t* ScratchOf(LineContext& context, uint32_t size) {
  if (context.Scratch.size() < size) context.Scratch.resize(size);
  return context.Scratch.data();
}

// Puts the first `needed` bytes of a raw line of `raw` bytes at target +
// offset. The whole raw line is requested in one call either way; when it
// does not fit behind the offset it goes through the scratch buffer.
void ReadRawLine(LineContext& context, uint8_t* target, uint32_t capacity, uint32_t offset, uint32_t raw,
                 uint32_t needed) {
  // The subtraction cannot wrap: offsets are at most 2 * w against a capacity of at least 3 * w,
  // or 0. With w = 5 and a raw line padded to 8 bytes, 15 - 10 leaves 5, so the line takes the
  // scratch route.
  if (raw <= capacity - offset) {
    context.Reader->ReadData(target + offset, raw);
    return;
  }
  uint8_t* scratch = ScratchOf(context, raw);
  context.Reader->ReadData(scratch, raw);
  std::memcpy(target + offset, scratch, needed);
}

}  // namespace

void FetchInputLine(LineContext& context, uint8_t* target, uint32_t capacity) {
  PictureReader& reader = *context.Reader;
  const uint32_t w = context.InWidth;
  const uint32_t pixelBytes = 3 * w;
  // Returns without a read, so the reader does not advance past this line.
  if (capacity < pixelBytes) {
    std::memset(target, 0, capacity);
    return;
  }
  const uint32_t raw = uint32_t{reader.Planes} * reader.PlaneBytes;
  const bool onePlane = reader.Planes == 1;

  // Each branch checks the layout before its first read. One that does not match falls through to
  // the black line at the end, again with nothing consumed.
  if (context.InputPaletted) {
    if (onePlane && raw >= w && context.InputPalette) {
      ReadRawLine(context, target, capacity, 2 * w, raw, w);
      ExpandIndices(target + 2 * w, target, w, *context.InputPalette);
      return;
    }
  } else if (reader.Grey) {
    if (onePlane && raw >= w) {
      ReadRawLine(context, target, capacity, 2 * w, raw, w);
      ExpandGray(target, w);
      return;
    }
  } else if (reader.BitsPerPixel == 16) {
    if (onePlane && raw >= 2 * w) {
      ReadRawLine(context, target, capacity, w, raw, 2 * w);
      UnpackHiColor(target, w);
      return;
    }
  } else if (reader.Planes == 3) {
    if (reader.BitsPerPixel == 24 && reader.PlaneBytes >= w) {
      uint8_t* plane = ScratchOf(context, reader.PlaneBytes);
      for (int k = 2; k >= 0; --k) {  // planes come red, green, blue
        reader.ReadData(plane, reader.PlaneBytes);
        ScatterPlane(plane, target, k, w);
      }
      return;
    }
  } else if (reader.BitsPerPixel == 32) {
    if (onePlane && raw >= 4 * w) {
      // Alpha counts only when there is a background and the reader reports alpha; otherwise the
      // fourth byte is dropped.
      if (context.Background && reader.HasAlpha) {
        uint8_t* buffer = ScratchOf(context, raw);
        reader.ReadData(buffer, raw);
        CompositeOver(buffer, target, w, context.Background);
      } else if ((reader.Flags & SplitReads) && raw == 4 * w) {
        // Most of the line is read straight into the target and compacted
        // in place; only the tail that would not fit needs a buffer.
        uint32_t e = pixelBytes & ~3u;
        // With w = 5, e is 12 and a is 8: three pixels are compacted in the target, and the two in
        // the tail follow at byte 9, ending exactly at 15. For w = 1, e is 0 and the whole line
        // goes through the tail.
        uint32_t a = 4 * w - e;
        uint8_t* tail = ScratchOf(context, a);
        if (e > 0) reader.ReadData(target, e);
        reader.ReadData(tail, a);
        if (e > 0) DropFourthByte(target, target, e / 4);
        DropFourthByte(tail, target + 3 * (e / 4), a / 4);
      } else {
        uint8_t* buffer = ScratchOf(context, raw);
        reader.ReadData(buffer, raw);
        DropFourthByte(buffer, target, w);
      }
      return;
    }
  } else if (reader.BitsPerPixel == 24) {
    if (onePlane && raw >= pixelBytes) {
      ReadRawLine(context, target, capacity, 0, raw, pixelBytes);
      return;
    }
  }
  // A layout the fetch cannot convert (the readers should have refused it):
  // a black line rather than bytes from outside the buffers.
  std::memset(target, 0, pixelBytes);
}

namespace {

// Sums factor rows into column counters, then factor columns for each output pixel, and divides by
// ShrinkArea, rounding down: 10, 20, 30 and 41 with an area of 4 give 25. OutWidth * factor must
// not exceed InWidth, or the sums would run past the counters; input columns left over at the
// right are ignored.
void ShrinkInto(LineContext& context, uint8_t* rgbLine) {
  const uint32_t inBytes = 3u * context.InWidth;
  const uint32_t factor = context.ShrinkFactor;
  if (context.ShrinkLine.size() < inBytes) context.ShrinkLine.resize(inBytes);
  context.ShrinkCounters.assign(inBytes, 0);
  uint8_t* line = context.ShrinkLine.data();
  uint16_t* counters = context.ShrinkCounters.data();
  for (uint32_t i = 0; i < factor; ++i) {
    FetchInputLine(context, line, static_cast<uint32_t>(context.ShrinkLine.size()));
    // A 16-bit counter holds 257 rows of 255 before it wraps.
    for (uint32_t j = 0; j < inBytes; ++j) counters[j] = static_cast<uint16_t>(counters[j] + line[j]);
  }
  for (uint32_t x = 0; x < context.OutWidth; ++x) {
    for (uint32_t c = 0; c < 3; ++c) {
      uint32_t sum = 0;
      for (uint32_t k = 0; k < factor; ++k) sum += counters[3 * (x * factor + k) + c];
      rgbLine[3 * x + c] = static_cast<uint8_t>(sum / context.ShrinkArea);
    }
  }
}

// The reader's raw line is taken as indexes whatever its layout: an input
// keeps its palette only when it is paletted and unshrunk.
void ProduceKeptLine(LineContext& context, uint8_t* rgbLine) {
  const PictureReader& reader = *context.Reader;
  const uint32_t raw = uint32_t{reader.Planes} * reader.PlaneBytes;
  ReadRawLine(context, context.KeptIndexes, context.KeptCapacity, 0, raw, context.OutWidth);
  // Mirrored before the expansion, so the indexes and the colours made from them stay in step.
  if (context.Mirror) MirrorIndices(context.KeptIndexes, context.OutWidth);
  ExpandIndices(context.KeptIndexes, rgbLine, context.OutWidth, *context.InputPalette);
}

}  // namespace

void ProduceLine(LineContext& context, uint8_t* rgbLine) {
  if (context.KeptIndexes) {
    ProduceKeptLine(context, rgbLine);
    return;
  }
  const uint32_t outBytes = 3u * context.OutWidth;
  if (context.PassNumber == 1 && context.LineStore) {
    // Stored lines are already finished; processing them again would
    // dither twice.
    context.LineStore->Read(rgbLine, outBytes);
    return;
  }
  // Unshrunk, OutWidth must be at least InWidth, or the fetch finds too little capacity and gives
  // black.
  if (context.ShrinkFactor > 1)
    ShrinkInto(context, rgbLine);
  else
    FetchInputLine(context, rgbLine, RgbLineBytesFor(context.OutWidth));
  if (context.Mirror) MirrorLine(rgbLine, context.OutWidth);
  // A paletted input had the tables run over its palette already.
  if (context.Transfer && context.Transfer->TransferActive && !context.InputPaletted)
    ApplyTransfer(*context.Transfer, rgbLine, context.OutWidth);
  // Runs after the mirror and the tables, because the dither's errors must come from the final
  // values at their final positions.
  Predither(rgbLine, context.OutWidth, context.CurrentLine, context.DepthReduction, context.PreditherMask,
            context.PreditherErrors);
  if (context.LineStore) context.LineStore->Write(rgbLine, outBytes);
}

void ExpandIndices(const uint8_t* indices, uint8_t* target, uint32_t n, const Palette& palette) {
  // Forwards: with the indices at target + 2n, pixel i is written only over
  // indices already read.
  for (uint32_t i = 0; i < n; ++i) {
    // Entries are 6-bit red, green, blue; the shift makes 63 into 252, and the order is reversed
    // for the line.
    const uint8_t* entry = palette.data() + 3 * indices[i];
    uint8_t* pixel = target + 3 * i;
    pixel[0] = static_cast<uint8_t>(entry[2] << 2);
    pixel[1] = static_cast<uint8_t>(entry[1] << 2);
    pixel[2] = static_cast<uint8_t>(entry[0] << 2);
  }
}

void ExpandGray(uint8_t* buffer, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t g = buffer[2 * n + i];
    buffer[3 * i] = buffer[3 * i + 1] = buffer[3 * i + 2] = g;
  }
}

void UnpackHiColor(uint8_t* buffer, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // The low byte comes first, with five bits each for blue, green and red; the top bit is
    // ignored. 0x7C00 becomes red 248.
    uint32_t word = buffer[n + 2 * i] | (buffer[n + 2 * i + 1] << 8);
    uint8_t* pixel = buffer + 3 * i;
    pixel[0] = static_cast<uint8_t>((word & 31) << 3);
    pixel[1] = static_cast<uint8_t>(((word >> 5) & 31) << 3);
    pixel[2] = static_cast<uint8_t>(((word >> 10) & 31) << 3);
  }
}

void ScatterPlane(const uint8_t* plane, uint8_t* line, int k, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) line[3 * i + k] = plane[i];
}

// source and target may be the same buffer, since 3 * i never passes 4 * i.
void DropFourthByte(const uint8_t* source, uint8_t* target, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    target[3 * i] = source[4 * i];
    target[3 * i + 1] = source[4 * i + 1];
    target[3 * i + 2] = source[4 * i + 2];
  }
}

void CompositeOver(const uint8_t* source, uint8_t* target, uint32_t n, const uint8_t* background) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t alpha = source[4 * i + 3];
    target[3 * i] = OverBackground(source[4 * i], alpha, background[2]);
    target[3 * i + 1] = OverBackground(source[4 * i + 1], alpha, background[1]);
    target[3 * i + 2] = OverBackground(source[4 * i + 2], alpha, background[0]);
  }
}

void MirrorLine(uint8_t* line, uint32_t n) {
  // With an odd width the middle pixel stays where it is. Whole pixels are swapped, which keeps
  // their byte order.
  for (uint32_t i = 0; i < n / 2; ++i) {
    uint8_t* left = line + 3 * i;
    uint8_t* right = line + 3 * (n - 1 - i);
    std::swap_ranges(left, left + 3, right);
  }
}

void MirrorIndices(uint8_t* indices, uint32_t n) { std::reverse(indices, indices + n); }

void PackHiColor(uint8_t* line, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* pixel = line + 3 * i;
    // The word is complete before its two bytes are stored, so packing in place is possible; each
    // component loses its low three bits.
    uint32_t word = (pixel[0] >> 3) | ((pixel[1] >> 3) << 5) | ((pixel[2] >> 3) << 10);
    line[2 * i] = static_cast<uint8_t>(word);
    line[2 * i + 1] = static_cast<uint8_t>(word >> 8);
  }
}

void MakeGray(uint8_t* line, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* pixel = line + 3 * i;
    // The weights add up to 255, not 256, so the sum fits the byte and white comes out as 254.
    line[i] = static_cast<uint8_t>((29u * pixel[0] + 150u * pixel[1] + 76u * pixel[2]) >> 8);
  }
}

// target needs 4 * n bytes apart from line: in place, the fourth byte of pixel 0 would overwrite
// the first of pixel 1.
void ExpandTo32(const uint8_t* line, uint8_t* target, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    target[4 * i] = line[3 * i];
    target[4 * i + 1] = line[3 * i + 1];
    target[4 * i + 2] = line[3 * i + 2];
    target[4 * i + 3] = 0;
  }
}
