// How the process's memory allocator keeps freed memory.
//
// The data path allocates and frees large buffers all the time (fetch
// answers of up to 16 MiB, message bodies, bulk bodies). With glibc's
// defaults such a buffer is mapped fresh from the system and handed back on
// free, so every one pays for first-touching all its pages again, which
// costs more than the copying and parsing done with it. The policy keeps
// freed memory for reuse instead, within a bound: few heaps, each handing
// free memory at its top back past a threshold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vivodareze::cmd {

struct AllocatorPolicy {
  // Whether large blocks are mapped on their own. glibc maps every block
  // past its threshold (at most 32 MiB) fresh and unmaps it on free; off,
  // they come from the heaps like small ones and their pages are reused.
  bool map_large_blocks = false;
  // Free memory at the top of a heap is handed back once it grows past
  // this much. It is above twice the largest message's chunks (two of 40 MB),
  // so that a large message reuses the pages of the one before it.
  std::size_t trim_threshold = std::size_t{128} << 20;
  // At most this many heaps; 0 leaves glibc's own limit (eight per core).
  // Every heap keeps its own free memory: with one per thread that
  // allocates, what a copy of a shard freed stayed spread over many of them
  // and was not reused by the others.
  int heaps = 2;
  // Freed small blocks (up to 1,032 bytes) each thread keeps per size for
  // its own next allocations; 0 leaves glibc's 7. A reader hands out a
  // fetch's hundreds of messages and frees them together: past the seventh
  // each one went back to the shared heap under its lock, and the next
  // fetch took them back the same way. glibc reads this only at start-up
  // (GLIBC_TUNABLES), so it takes a restart of the program, see
  // RestartWithAllocatorTunables.
  int thread_cache_blocks = 256;
};

// The GLIBC_TUNABLES value that sets the whole policy, appended to the
// operator's other tunables (`tunables`, empty when unset); nothing when
// they tune the allocator themselves (their choice stands).
std::optional<std::string> AllocatorTunables(std::string_view tunables, const AllocatorPolicy& policy = {});

// Starts the program (`argv`, as main got it) again in its place, the same
// process, with GLIBC_TUNABLES set to the policy, unless the allocator is
// tuned already (by the operator, or by this restart). Returns only when no
// restart was needed or it failed; then ApplyAllocatorPolicy sets what a
// running process can. Call first thing in main, before threads start.
void RestartWithAllocatorTunables(char** argv, const AllocatorPolicy& policy = {});

// Applies the policy, unless the operator tuned the allocator through the
// GLIBC_TUNABLES environment variable (`tunables`, its value, empty when
// unset): their choice stands. Answers whether the policy was applied. Call
// once at start-up, before threads are started.
bool ApplyAllocatorPolicy(std::string_view tunables, const AllocatorPolicy& policy = {});

// The program's start: RestartWithAllocatorTunables, then
// ApplyAllocatorPolicy under the environment it then has. Answers whether
// the policy is in force (set by the restart or here), not the operator's
// tunables. Call first thing in main, before threads start.
bool StartWithAllocatorPolicy(char** argv, const AllocatorPolicy& policy = {});

// A benchmark's start: StartWithAllocatorPolicy, and a line on standard
// output saying which allocator the figures were measured with.
void ApplyAllocatorPolicyForBenchmark(char** argv);

}  // namespace vivodareze::cmd
