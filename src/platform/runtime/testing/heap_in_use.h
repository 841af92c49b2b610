// The heap bytes this process uses now: what a test compares before and
// after some work to show that the work gave its memory back. Blocks a
// sanitizer still holds back after they were freed do not count.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vivodareze::runtime::testing {

inline std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks may be mapped apart from the heaps.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace vivodareze::runtime::testing
