// PNG reader: palette and every line of both passes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The flip option changes which way the picture is delivered.
  FuzzPicture(data, size, "PNG", false);
  FuzzPicture(data, size, "PNG", true);
  return 0;
}
