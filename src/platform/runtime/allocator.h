// How the process's memory allocator (glibc's) keeps freed memory.
//
// The data path allocates and frees large buffers all the time (fetch
// answers of up to 16 MiB, message bodies, bulk bodies). With glibc's
// defaults such a buffer is mapped fresh from the system and handed back on
// free, so every one pays for first-touching all its pages again, which
// costs more than the copying and parsing done with it. The program keeps
// freed memory for reuse instead, within a bound:
//   mmap_max=0                large blocks come from the heaps like small
//                             ones, and their pages are reused;
//   trim_threshold=134217728  free memory at the top of a heap is handed
//                             back past 128 MiB (above twice the largest
//                             message's chunks, two of 40 MB);
//   arena_max=2               at most two heaps: with one per thread that
//                             allocates, what a shard's copy freed stayed
//                             spread over many of them, unused by the others.
// These a running process sets for itself (mallopt), at start-up. One more
// it cannot: the freed small blocks each thread keeps per size for its own
// next allocations (glibc's 7; a reader hands out a fetch's hundreds of
// messages and frees them together, and past the seventh each went back to
// the shared heap under its lock). glibc reads that only from the
// environment at start, so it is deployment configuration:
//   GLIBC_TUNABLES=glibc.malloc.tcache_count=256
// What the operator sets in GLIBC_TUNABLES stands, setting by setting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vivodareze {

// One setting of the allocator and where it comes from.
struct AllocatorSetting {
  std::string name;   // as in GLIBC_TUNABLES: "mmap_max", "tcache_count" ...
  std::string value;  // "default" where nothing set it
  enum class From { kProgram, kEnvironment, kDefault } from = From::kDefault;
};

// What the settings will be under GLIBC_TUNABLES' value `tunables` (empty
// when unset): the program's own, except those the environment names.
std::vector<AllocatorSetting> AllocatorSettingsUnder(std::string_view tunables);

// Sets the program's settings that the environment does not name, and
// answers what is in force, as one line for the start-up log:
//   "mmap_max=0, trim_threshold=134217728, arena_max=2, tcache_count=256 (GLIBC_TUNABLES)"
// ("name=default (refused)" where the allocator took no setting). Call
// first thing in main (and in a benchmark's), before threads are started.
std::string SetUpAllocator();

// What SetUpAllocator answered; empty before it ran (for the start-up log
// of a program whose main ran it).
const std::string& AllocatorInForce();

}  // namespace vivodareze
