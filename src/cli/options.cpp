#include "cli/options.h"
// Placeholder until option parsing lands.
void ParseOptions(const std::vector<std::string>&, Settings&, Messages&, const NameRules&) {}
