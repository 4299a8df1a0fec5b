// GIF reader: palette and every line of both passes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPicture(data, size, "GIF", false);
  return 0;
}
