// Histogram file loader, then palette construction and assignment on what
// it loaded.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Histogram* histogram = [] {
    auto* made = new Histogram;
    HistogramAllocate(*made);
    return made;
  }();
  HistogramClear(*histogram);
  FuzzHistogramThroughApi(data, size);
  if (LoadHistogramBytes(data, size, *histogram) != HistogramImageResult::Ok) return 0;
  // A full histogram gets no pass in the program, so no palette either.
  if (HistogramFull(*histogram)) return 0;
  // The file's last four bytes choose the options: in a version 1 file the
  // stored total, which the loader does not use, so files stay valid.
  PaletteChoices choices;
  if (size >= 4) {
    const uint8_t* tail = data + size - 4;
    choices.MaxColors = static_cast<uint16_t>(tail[0] == 0 ? 256 : tail[0]);
    choices.FirstEntry = static_cast<uint16_t>(tail[1] + 1);
    choices.ErrorLimit = static_cast<uint16_t>(tail[2] + 1);
  }
  FuzzPaletteAndAssign(*histogram, choices);
  return 0;
}
