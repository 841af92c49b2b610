// A plain copy of the same bytes, the reference of a path bound by memory:
// past the caches a copy is itself several times slower per byte, so the
// ratio to it, not the bytes per second, compares sizes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vivodareze::bench {

// Seconds `count` copies of `from` take: into one reused buffer (memory
// the process already touched), or with `fresh` into a new buffer each, as
// a path that makes a buffer per message does.
double CopySeconds(std::string_view from, int64_t count, bool fresh = false);

}  // namespace vivodareze::bench
