#include "display/display.h"
// Placeholder until the window lands.
std::unique_ptr<PreviewDevice> MakeHostDisplay() { return MakeNullDisplay(); }
