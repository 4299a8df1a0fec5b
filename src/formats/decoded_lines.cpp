/*
 * Serves byte requests from one current line at a time: ReadData copies from Current and asks
 * NextLine for another whenever LinePos is back at 0. That line comes either from Whole, filled in
 * one go, or from DecodeLine writing into Line. A decoding failure does not interrupt delivery:
 * zeros follow, and DataEnded decides whether so much is missing that Status changes.
 */
#include "formats/decoded_lines.h"

#include <algorithm>
#include <cstring>
#include <new>

DecodedLineReader::DecodedLineReader(std::unique_ptr<DataStream> stream, bool flip)
    : PictureReader(std::move(stream), SplitReads), Flip(flip) {}

void DecodedLineReader::Restart() {
  LineNumber = 0;
  LinePos = 0;
  Current = nullptr;
  // A whole picture is delivered again from memory, not decoded twice.
  if (!Whole.empty() && Whole.size() == uint64_t{LineSize} * Lines) return;
  // Started is also set when StartDecoding returned false, so StopDecoding must cope with a start
  // that failed.
  if (Started) StopDecoding();
  Started = false;
  Failed = false;
  LineNumber = 0;
  LinePos = 0;
  Current = nullptr;
  Whole.clear();
  Whole.shrink_to_fit();
}

void DecodedLineReader::DecodeWhole(uint8_t* picture) {
  for (uint32_t y = 0; y < Lines; ++y)
    if (!DecodeLine(picture + size_t{y} * LineSize)) {
      // A failed DecodeLine may have left part of a line behind. Only the y lines before it count:
      // failing at y = 10 with 100 pixels a line reports 1000.
      std::memset(picture + size_t{y} * LineSize, 0, LineSize);
      DataEnded(uint64_t{y} * (MaxX + 1u));
      return;
    }
}

void DecodedLineReader::DataEnded(uint64_t decoded) {
  if (TooMuchMissing(uint64_t{Lines} * (MaxX + 1u), decoded)) Status = StatusBadFormat;
}

const uint8_t* DecodedLineReader::NextLine() {
  if (Line.size() != LineSize) Line.assign(LineSize, 0);
  uint32_t y = LineNumber++;
  if (!Started) {
    Started = true;
    Stream->Reset();
    Stream->Seek(0);
    Failed = !StartDecoding();
    if (Failed) DataEnded(0);
    if (!Failed && (Flip || WholeInOrder)) {
      uint64_t size = uint64_t{LineSize} * Lines;
      if (size > MaxWholeBytes) throw std::bad_alloc();
      Whole.assign(size, 0);
      DecodeWhole(Whole.data());
      StopDecoding();
    }
  }
  if (!Whole.empty()) {
    if (y >= Lines) y = Lines;  // beyond the picture (a size the caller set): zeros
    if (y == Lines) {
      std::fill(Line.begin(), Line.end(), uint8_t{0});
      return Line.data();
    }
    return Whole.data() + size_t{Flip ? Lines - 1 - y : y} * LineSize;
  }
  // Failed is tested first, so after a failure DecodeLine is not called again in this pass and
  // DataEnded hears of it once.
  if (Failed || y >= Lines || !DecodeLine(Line.data())) {
    if (!Failed && y < Lines) DataEnded(uint64_t{y} * (MaxX + 1u));
    Failed = true;
    std::fill(Line.begin(), Line.end(), uint8_t{0});
  }
  return Line.data();
}

void DecodedLineReader::ReadData(uint8_t* buffer, uint32_t count) {
  while (count > 0) {
    if (LineSize == 0) {
      std::memset(buffer, 0, count);
      return;
    }
    if (LinePos == 0) Current = NextLine();
    uint32_t take = std::min(count, LineSize - LinePos);
    std::memcpy(buffer, Current + LinePos, take);
    buffer += take;
    count -= take;
    LinePos += take;
    if (LinePos == LineSize) LinePos = 0;
  }
}
