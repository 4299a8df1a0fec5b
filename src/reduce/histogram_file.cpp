#include "reduce/histogram_file.h"
// Placeholder.
bool LoadHistogramFile(Histogram&, const std::string& name, HistogramFileRole, Messages&, bool&) { return name.empty(); }
bool SaveHistogramFile(const Histogram&, const std::string&, Messages&) { return true; }
size_t PackPlane(const uint8_t*, uint8_t*) { return 0; }
bool UnpackPlane(const uint8_t*, size_t, uint8_t*) { return false; }
