/*
 * Checks the merge of the program's allocator settings with a GLIBC_TUNABLES text, passed in as a
 * literal. No test here calls SetUpAllocator, so the test process's own environment plays no part.
 */
#include "platform/runtime/allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vivodareze {
namespace {

// Flattens the list in its own order, so one string comparison also checks how many settings there
// are and how they are ordered.
std::string Describe(const std::vector<AllocatorSetting>& settings) {
  std::string out;
  for (const AllocatorSetting& s : settings) {
    const char* from = s.from == AllocatorSetting::From::kProgram       ? "program"
                       : s.from == AllocatorSetting::From::kEnvironment ? "env"
                                                                        : "default";
    out += (out.empty() ? "" : " ") + s.name + "=" + s.value + "/" + from;
  }
  return out;
}

// The program sets its own values but for those the operator's
// GLIBC_TUNABLES name, setting by setting; the thread cache only the
// environment sets.
TEST(Allocator, TheEnvironmentsSettingsStandOneByOne) {
  // In the third row arena_max is named twice, 8 and then 4, and the later one counts; the rseq
  // entry adds no setting. In the last row tcache_count has no "=value" and stays at its default.
  struct Case {
    const char* tunables;
    const char* want;
  } cases[] = {
      {"", "mmap_max=0/program trim_threshold=134217728/program arena_max=2/program tcache_count=default/default"},
      {"glibc.malloc.tcache_count=256",
       "mmap_max=0/program trim_threshold=134217728/program arena_max=2/program tcache_count=256/env"},
      {"glibc.pthread.rseq=0:glibc.malloc.arena_max=8:glibc.malloc.tcache_count=256:glibc.malloc.arena_max=4",
       "mmap_max=0/program trim_threshold=134217728/program arena_max=4/env tcache_count=256/env"},
      // Names that only look alike.
      {"glibc.malloc.mmap_maximum=1:xglibc.malloc.arena_max=3:glibc.malloc.tcache_count",
       "mmap_max=0/program trim_threshold=134217728/program arena_max=2/program tcache_count=default/default"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(AllocatorSettingsUnder(c.tunables)), c.want) << c.tunables;
}

}  // namespace
}  // namespace vivodareze
