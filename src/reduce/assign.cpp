#include "reduce/assign.h"
// Placeholder.
void AssignLine(AssignContext&, const uint8_t*, uint16_t, uint16_t, uint8_t*) {}
