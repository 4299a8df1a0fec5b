#pragma once
// Making the processed line: fetch, shrink, mirror, transfer tables,
// pre-dithering, and the line store of two-pass pictures.
#include <cstdint>
#include <vector>

#include "common/kinds.h"
#include "formats/palette.h"
#include "formats/picture.h"
#include "pipeline/transfer.h"
#include "platform/stream.h"
#include "reduce/kernels.h"

// The formats' own 16-bit limit; every line buffer follows the picture's width.
constexpr uint16_t MaxOutWidth = 65535;
constexpr uint16_t MaxInWidth = 65535;
// Bytes of a processed line of `width` pixels.
constexpr uint32_t RgbLineBytesFor(uint32_t width) { return 3 * width; }

struct LineContext {
  PictureReader* Reader = nullptr;
  uint16_t InWidth = 0;
  uint16_t OutWidth = 0;
  uint16_t ShrinkFactor = 1;
  uint16_t ShrinkArea = 1;
  bool InputPaletted = false;
  const Palette* InputPalette = nullptr;
  bool Mirror = false;
  const TransferTables* Transfer = nullptr;
  DepthReductionKind DepthReduction = DepthNone;
  uint8_t PreditherMask = 0xFC;
  ErrorRows* PreditherErrors = nullptr;  // needed when DepthReduction is dither
  DataStream* LineStore = nullptr;       // null when there is none
  // Red, green, blue: 32-bit pixels with alpha go over it; null: alpha is ignored.
  const uint8_t* Background = nullptr;
  // Set when the input keeps its palette: the line's own indexes go here
  // (KeptCapacity bytes, at least OutWidth), mirrored like any line, and the
  // processed line gets their colours, neither corrected nor reduced, and
  // never from the line store.
  uint8_t* KeptIndexes = nullptr;
  uint32_t KeptCapacity = 0;
  int PassNumber = 0;
  uint16_t CurrentLine = 0;

  // Reused from line to line, so a picture allocates them once.
  std::vector<uint8_t> Scratch;
  std::vector<uint8_t> ShrinkLine;
  std::vector<uint16_t> ShrinkCounters;
};

// Fills target (capacity bytes, at least 3 x InWidth) with InWidth pixels of
// the next input line, whatever the reader reports about its layout.
void FetchInputLine(LineContext& context, uint8_t* target, uint32_t capacity);
// Leaves the next processed line (OutWidth pixels) in rgbLine (3 x OutWidth
// bytes, nothing beyond is touched), and with KeptIndexes the input's indexes
// beside it.
void ProduceLine(LineContext& context, uint8_t* rgbLine);

void ExpandIndices(const uint8_t* indices, uint8_t* target, uint32_t n, const Palette& palette);
void ExpandGray(uint8_t* buffer, uint32_t n);
void UnpackHiColor(uint8_t* buffer, uint32_t n);
void ScatterPlane(const uint8_t* plane, uint8_t* line, int k, uint32_t n);
void DropFourthByte(const uint8_t* source, uint8_t* target, uint32_t n);
// Blue, green, red, alpha pixels put over a background (red, green, blue).
void CompositeOver(const uint8_t* source, uint8_t* target, uint32_t n, const uint8_t* background);
void MirrorLine(uint8_t* line, uint32_t n);
void MirrorIndices(uint8_t* indices, uint32_t n);
void PackHiColor(uint8_t* line, uint32_t n);
void MakeGray(uint8_t* line, uint32_t n);
void ExpandTo32(const uint8_t* line, uint8_t* target, uint32_t n);
