// The promises every run keeps, whatever happened in it, checked on what one simulated run did
// (its journal) and left behind (registry, files, open handles).
#pragma once

#include <string>
#include <vector>

#include "run.h"

namespace velmo::sim {

// Every broken promise, as "invariant: what broke"; empty when all held.
std::vector<std::string> CheckInvariants(const RunView& run);

}  // namespace velmo::sim
