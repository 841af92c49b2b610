#include "pkg/cmd/allocator_policy.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace vivodareze::cmd {

bool ApplyAllocatorPolicy(std::string_view tunables, const AllocatorPolicy& policy) {
  if (tunables.find("glibc.malloc.") != std::string_view::npos) return false;
  bool ok = policy.map_large_blocks || mallopt(M_MMAP_MAX, 0) == 1;
  // Fixing the threshold also turns off glibc's own adjustment of it.
  ok = mallopt(M_TRIM_THRESHOLD, static_cast<int>(policy.trim_threshold)) == 1 && ok;
  if (policy.heaps > 0) ok = mallopt(M_ARENA_MAX, policy.heaps) == 1 && ok;
  return ok;
}

void ApplyAllocatorPolicyForBenchmark() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool policy = ApplyAllocatorPolicy(tunables != nullptr ? tunables : "");
  std::printf("Allocator: %s\n", policy ? "the program's policy" : "as GLIBC_TUNABLES sets it");
}

}  // namespace vivodareze::cmd
