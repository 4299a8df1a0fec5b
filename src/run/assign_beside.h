#pragma once
// The last pass of a dithered picture with two lines assigned at a time.
// Error diffusion runs from line to line, but a line needs of the line
// above only the carries up to its own position, so a line can follow the
// line above at a distance on another thread. This thread makes the lines,
// assigns most of them and passes them on to be written, in order; a
// helper takes the next line whenever the line above it is half done. The
// bytes are those of one thread (reduce/assign.h says how the inverse map
// stays so).
#include <cstdint>
#include <functional>

#include "reduce/assign.h"

struct BesideLines {
  uint32_t Lines = 0;  // the pass's lines, numbered from 0 here
  uint16_t Width = 0;
  uint16_t FirstLine = 0;  // the picture's line number of line 0, for the dither's checkerboard
  // The processed line r into rgb, called in order. False when the input
  // ends at line r: the lines before it are still assigned, written and told.
  std::function<bool(uint32_t r, uint8_t* rgb)> Produce;
  // The lines' indexes in order; empty when nothing is written.
  std::function<void(const uint8_t* indexes)> Write;
  // Once line r is written, in order. May throw, which ends the pass.
  std::function<void(uint32_t r)> Told;
  // Between lines. May throw.
  std::function<void()> Poll;
};

// Runs the pass; all but the assignment of the helper's lines happens on
// the calling thread. Returns the line at which the input ended, or Lines.
// Rethrows what either thread threw.
uint32_t AssignBeside(const BesideLines& job, const AssignContext& context, AssignOverlay& overlay);
