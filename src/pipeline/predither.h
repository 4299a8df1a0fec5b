#pragma once
#include <cstdint>

#include "common/kinds.h"
#include "reduce/kernels.h"

// Reduces a blue-green-red line in place: dither, cut off or nothing; mask
// 0xFC keeps 6 bits, 0xF8 keeps 5. Only the dither carries errors, in errors;
// without rows it leaves the line alone.
void Predither(uint8_t* line, uint16_t width, uint16_t currentLine, DepthReductionKind depthReduction, uint8_t mask,
               ErrorRows* errors);
