#include "pipeline/linefetch.h"
// Placeholder.
void FetchInputLine(LineContext&, uint8_t*, uint32_t) {}
void ProduceLine(LineContext&, uint8_t*) {}
void ExpandIndices(const uint8_t*, uint8_t*, uint32_t, const Palette&) {}
void ExpandGray(uint8_t*, uint32_t) {}
void UnpackHiColor(uint8_t*, uint32_t) {}
void ScatterPlane(const uint8_t*, uint8_t*, int, uint32_t) {}
void DropFourthByte(const uint8_t*, uint8_t*, uint32_t) {}
void MirrorLine(uint8_t*, uint32_t) {}
void PackHiColor(uint8_t*, uint32_t) {}
void MakeGray(uint8_t*, uint32_t) {}
void ExpandTo32(const uint8_t*, uint8_t*, uint32_t) {}
