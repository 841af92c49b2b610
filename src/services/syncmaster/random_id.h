// Identifiers of tasks and workers: letters and digits drawn at random.
#pragma once

#include <cstddef>
#include <string>

namespace vivodareze::services::syncmaster {

// n characters from A-Z, a-z and 0-9.
std::string NewRandomID(size_t n);

}  // namespace vivodareze::services::syncmaster
