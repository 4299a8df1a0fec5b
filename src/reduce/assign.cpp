#include "reduce/assign.h"

#include <algorithm>
#include <cstring>


void AssignLine(AssignContext& context, const uint8_t* rgbLine, uint16_t width, uint16_t currentLine,
                uint8_t* indexLine) {
  const bool diffuse = context.Method == AssignDither || context.Method == AssignLightDither;
  const bool full = context.Method == AssignDither;
  const int limit = context.ErrorLimit;
  const Palette& palette = *context.OutputPalette;
  uint8_t* const* planes = context.InverseMap->Planes.data();
  ErrorTriple* current = context.Errors->Rows[currentLine & 1];
  ErrorTriple* next = context.Errors->Rows[(currentLine & 1) ^ 1];
  if (diffuse) std::memset(next, 0, sizeof(ErrorTriple) * width);

  const uint8_t* pixel = rgbLine;
  for (int x = 0; x < width; ++x, pixel += 3) {
    int16_t wanted[3] = {pixel[2], pixel[1], pixel[0]};
    if (diffuse) {
      ErrorTriple& carried = current[x];
      for (int c = 0; c < 3; ++c) {
        carried[c] = static_cast<int16_t>(std::clamp<int>(carried[c], -limit, limit));
        wanted[c] = static_cast<int16_t>(wanted[c] + carried[c]);
      }
    }
    for (int16_t& w : wanted) w = std::min<int16_t>(w, 252);

    uint8_t& cell = planes[std::max<int>(wanted[0], 0) >> 2]
                          [(std::max<int>(wanted[1], 0) >> 2) << 6 | (std::max<int>(wanted[2], 0) >> 2)];
    // 255 also stands for "not yet known", so a palette's entry 255 is searched each time.
    const uint8_t index = cell != 255 ? cell : FindNearest(*context.Search, wanted, cell);
    indexLine[x] = static_cast<uint8_t>(index + context.PaletteOffset);

    if (!diffuse) continue;
    const int16_t achieved[3] = {static_cast<int16_t>(4 * palette[index * 3]),
                                 static_cast<int16_t>(4 * palette[index * 3 + 1]),
                                 static_cast<int16_t>(4 * palette[index * 3 + 2])};
    if (full)
      FullKernel(wanted, achieved, (x + currentLine) & 1, current, next, x);
    else
      LightKernel(wanted, achieved, current, next, x);
  }
}
