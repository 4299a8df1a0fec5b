#include "pipeline/transfer.h"

#include <cmath>

namespace {

// Extended precision and ties-to-even rounding make the tables the same on
// every host that has an 80-bit long double; plain double would differ at
// a few exact halves.
uint8_t RoundClamp(long double x) {
  long double r = std::nearbyint(x);
  if (!(r >= 0.0L)) return 0;  // also catches NaN
  if (r > 255.0L) return 255;
  return static_cast<uint8_t>(r);
}

uint8_t Clamp(int x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }

constexpr int Red = 0, Green = 1, Blue = 2;

}  // namespace

void BuildTransferTables(TransferTables& tables, int16_t contrast, int16_t brightness, const long double gamma[3]) {
  uint8_t* red = tables.Tables[Red];
  for (int v = 0; v < 256; ++v) red[v] = static_cast<uint8_t>(v);
  tables.ThreeTables = false;

  if (contrast != 0) {
    int p = contrast;
    long double a;
    if (p == 100)
      a = 257.0L;  // a threshold: everything lands beyond 0 or 255
    else if (p > 0)
      a = 100.0L / (100 - p);
    else
      a = p / 100.0L + 1.0L;
    for (int v = 0; v < 256; ++v) red[v] = RoundClamp((red[v] - 127.5L) * a + 127.5L);
    tables.TransferActive = true;
  }

  if (brightness != 0) {
    int d = (256 * brightness) / 100;
    for (int v = 0; v < 256; ++v) red[v] = Clamp(red[v] + d);
    tables.TransferActive = true;
  }

  if (gamma[Red] == 1.0L && gamma[Green] == 1.0L && gamma[Blue] == 1.0L) return;
  if (gamma[Red] != gamma[Green] || gamma[Red] != gamma[Blue]) {
    for (int v = 0; v < 256; ++v) tables.Tables[Green][v] = tables.Tables[Blue][v] = red[v];
    tables.ThreeTables = true;
  }
  int valid = tables.ThreeTables ? 3 : 1;
  for (int t = 0; t < valid; ++t) {
    uint8_t* table = tables.Tables[t];
    long double g = gamma[t];
    for (int v = 0; v < 256; ++v) {
      if (table[v] == 0) continue;
      table[v] = RoundClamp(255.0L * std::exp(std::log(table[v] / 255.0L) / g));
    }
  }
  tables.TransferActive = true;
}

void ApplyTransfer(const TransferTables& tables, uint8_t* line, uint32_t pixels) {
  if (!tables.ThreeTables) {
    const uint8_t* table = tables.Tables[Red];
    for (uint32_t i = 0; i < 3 * pixels; ++i) line[i] = table[line[i]];
    return;
  }
  for (uint32_t i = 0; i < pixels; ++i, line += 3) {
    line[0] = tables.Tables[Blue][line[0]];
    line[1] = tables.Tables[Green][line[1]];
    line[2] = tables.Tables[Red][line[2]];
  }
}

void ApplyTransferToPalette(const TransferTables& tables, Palette& palette) {
  int valid = tables.ThreeTables ? 3 : 1;
  for (int t = 0; t < valid; ++t) {
    uint8_t levels[64];
    for (int d = 0; d < 64; ++d) levels[d] = static_cast<uint8_t>(tables.Tables[t][4 * d] >> 2);
    // Palette entries are red, green, blue, the same order as the tables.
    // Components are 6-bit; the mask keeps a stray larger value inside the table.
    if (!tables.ThreeTables) {
      for (uint8_t& component : palette) component = levels[component & 63];
    } else {
      for (size_t i = static_cast<size_t>(t); i < palette.size(); i += 3) palette[i] = levels[palette[i] & 63];
    }
  }
}
