#include "pkg/cmd/allocator_policy.h"

#include <malloc.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace vivodareze::cmd {

namespace {

bool TunesAllocator(std::string_view tunables) { return tunables.find("glibc.malloc.") != std::string_view::npos; }

}  // namespace

bool ApplyAllocatorPolicy(std::string_view tunables, const AllocatorPolicy& policy) {
  if (TunesAllocator(tunables)) return false;
  bool ok = policy.map_large_blocks || mallopt(M_MMAP_MAX, 0) == 1;
  // Fixing the threshold also turns off glibc's own adjustment of it.
  ok = mallopt(M_TRIM_THRESHOLD, static_cast<int>(policy.trim_threshold)) == 1 && ok;
  if (policy.heaps > 0) ok = mallopt(M_ARENA_MAX, policy.heaps) == 1 && ok;
  return ok;
}

std::optional<std::string> AllocatorTunables(std::string_view tunables, const AllocatorPolicy& policy) {
  if (TunesAllocator(tunables)) return std::nullopt;
  std::string out(tunables);
  auto add = [&out](std::string_view name, auto value) {
    if (!out.empty()) out += ':';
    out += fmt::format("glibc.malloc.{}={}", name, value);
  };
  if (!policy.map_large_blocks) add("mmap_max", 0);
  add("trim_threshold", policy.trim_threshold);
  if (policy.heaps > 0) add("arena_max", policy.heaps);
  if (policy.thread_cache_blocks > 0) add("tcache_count", policy.thread_cache_blocks);
  return out;
}

void RestartWithAllocatorTunables(char** argv, const AllocatorPolicy& policy) {
  if (argv == nullptr || argv[0] == nullptr) return;
  const char* before = std::getenv("GLIBC_TUNABLES");
  const std::string previous = before != nullptr ? before : "";
  auto tunables = AllocatorTunables(previous, policy);
  if (!tunables) return;
  // The program's own path rather than /proc/self/exe, whose name would
  // become the process's name ("exe") in ps, top and pgrep.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  execv(path, argv);
  // Still here: the program goes on as it is, under what a running process
  // can set, and hands its children the environment it got.
  if (before != nullptr) {
    (void)setenv("GLIBC_TUNABLES", previous.c_str(), 1);
  } else {
    (void)unsetenv("GLIBC_TUNABLES");
  }
}

bool StartWithAllocatorPolicy(char** argv, const AllocatorPolicy& policy) {
  RestartWithAllocatorTunables(argv, policy);
  const char* set = std::getenv("GLIBC_TUNABLES");
  const std::string_view tunables = set != nullptr ? set : "";
  if (ApplyAllocatorPolicy(tunables, policy)) return true;
  const auto own = AllocatorTunables("", policy);
  return own && tunables.ends_with(*own);
}

void ApplyAllocatorPolicyForBenchmark(char** argv) {
  const bool policy = StartWithAllocatorPolicy(argv);
  std::printf("Allocator: %s\n", policy ? "the program's policy" : "as GLIBC_TUNABLES sets it");
}

}  // namespace vivodareze::cmd
