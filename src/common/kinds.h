#pragma once
// The kinds an option chooses that the pipeline and the colour reduction act
// on; here so that they need not see the option parser.
#include <cstdint>

enum DepthReductionKind : uint8_t { DepthDither = 0, DepthCutOff = 1, DepthNone = 2 };
enum AssignMethodKind : uint8_t { AssignDither = 0, AssignLightDither = 1, AssignNearest = 2 };
