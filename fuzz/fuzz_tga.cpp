// TGA reader: palette and every line of both passes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The flip option changes which way the file is read.
  FuzzPicture(data, size, "TGA", false);
  FuzzPicture(data, size, "TGA", true);
  return 0;
}
