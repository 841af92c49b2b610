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
};

// Applies the policy, unless the operator tuned the allocator through the
// GLIBC_TUNABLES environment variable (`tunables`, its value, empty when
// unset): their choice stands. Answers whether the policy was applied. Call
// once at start-up, before threads are started.
bool ApplyAllocatorPolicy(std::string_view tunables, const AllocatorPolicy& policy = {});

// A benchmark's start: the allocator as the program sets it (GLIBC_TUNABLES
// read from the environment), and a line on standard output saying which
// allocator the figures were measured with.
void ApplyAllocatorPolicyForBenchmark();

}  // namespace vivodareze::cmd
