#include "platform/runtime/futex_hash.h"

#include <sys/prctl.h>

namespace vivodareze {

namespace {

// From the kernel's prctl.h of 6.16; older C library headers lack them.
constexpr int kFutexHash = 78;
constexpr unsigned long kFutexHashSetSlots = 1;
constexpr unsigned long kFutexHashGetSlots = 2;

}  // namespace

bool UseGlobalFutexHash() { return prctl(kFutexHash, kFutexHashSetSlots, 0UL, 0UL, 0UL) == 0; }

int FutexHashSlots() {
  const int slots = prctl(kFutexHash, kFutexHashGetSlots, 0UL, 0UL, 0UL);
  return slots < 0 ? 0 : slots;
}

}  // namespace vivodareze
