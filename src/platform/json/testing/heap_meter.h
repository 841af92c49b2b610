// The heap a test's code takes, counted as it is taken, so that a test can
// bound the peak memory of one call (a decode, a read of an answer).
//
// Linking this package replaces operator new and delete and, through the
// linker's --wrap, the malloc family as the executable's own code calls it;
// every block counts with its usable size. What shared libraries allocate
// for themselves (the HTTP library, OpenSSL) is not counted. The counts are
// the allocator's, not the sanitizer's, so they mean the same in every build.
#pragma once

#include <cstdint>

namespace vivodareze::json::testing {

// Bytes of heap in use now.
int64_t HeapInUse();

// The highest HeapInUse from its construction on, less HeapInUse at its
// construction. One meter at a time: a second one starts the peak anew.
class HeapPeak {
 public:
  HeapPeak();
  int64_t Bytes() const;

 private:
  int64_t base_;
};

}  // namespace vivodareze::json::testing
