/*
 * Keeps two process-wide counters, the bytes now in use and the highest value they reached, and
 * passes allocations and releases through Add and Sub to update them. A block is measured with
 * malloc_usable_size both times, so no table of sizes is needed, but a release has to be counted
 * while its block is still alive. HeapPeak resets the shared peak and reports how far it has risen
 * above its own starting point.
 */
#include "platform/json/testing/heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
void* __real_malloc(std::size_t size);
void __real_free(void* p);
void* __real_realloc(void* p, std::size_t size);
void* __real_calloc(std::size_t n, std::size_t size);
}

namespace vivodareze::json::testing {
namespace {

std::atomic<int64_t> in_use{0};
std::atomic<int64_t> peak{0};

void Add(void* p) {
  if (p == nullptr) return;
  // fetch_add returns the count before the addition, so the size is added once more to get the
  // total with this block.
  const int64_t now = in_use.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into seen, so the loop ends once now is stored or
  // another thread has stored at least as much.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void Sub(void* p) {
  if (p != nullptr) in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* NewBlock(std::size_t size) {
  // operator new may not return null for size 0, hence the one byte. Calling __real_malloc, not
  // malloc, keeps __wrap_malloc from counting the block a second time.
  void* p = __real_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Add(p);
  return p;
}

void* NewAligned(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment: 20 bytes at 16 become 35 / 16 * 16 =
  // 32.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  Add(p);
  return p;
}

void Delete(void* p) {
  Sub(p);
  __real_free(p);
}

}  // namespace

int64_t HeapInUse() { return in_use.load(std::memory_order_relaxed); }

HeapPeak::HeapPeak() : base_(HeapInUse()) { peak.store(base_, std::memory_order_relaxed); }

int64_t HeapPeak::Bytes() const { return peak.load(std::memory_order_relaxed) - base_; }

}  // namespace vivodareze::json::testing

using vivodareze::json::testing::Add;
using vivodareze::json::testing::Sub;

extern "C" {
void* __wrap_malloc(std::size_t size) {
  void* p = __real_malloc(size);
  Add(p);
  return p;
}
void __wrap_free(void* p) {
  Sub(p);
  __real_free(p);
}
void* __wrap_realloc(void* p, std::size_t size) {
  // Read before the call, since realloc may free p.
  const int64_t old = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void* q = __real_realloc(p, size);
  if (q == nullptr && size != 0) return nullptr;  // p is untouched
  // The old size comes off before the new one goes on, so the peak never includes both. When size
  // is 0 and q is null, only the subtraction takes effect.
  vivodareze::json::testing::in_use.fetch_sub(old, std::memory_order_relaxed);
  Add(q);
  return q;
}
void* __wrap_calloc(std::size_t n, std::size_t size) {
  void* p = __real_calloc(n, size);
  Add(p);
  return p;
}
}

void* operator new(std::size_t size) { return vivodareze::json::testing::NewBlock(size); }
void* operator new[](std::size_t size) { return vivodareze::json::testing::NewBlock(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so failure becomes null here.
  try {
    return vivodareze::json::testing::NewBlock(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vivodareze::json::testing::NewBlock(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return vivodareze::json::testing::NewAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) {
  return vivodareze::json::testing::NewAligned(size, align);
}
void operator delete(void* p) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete[](void* p) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete(void* p, std::size_t) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete[](void* p, std::size_t) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { vivodareze::json::testing::Delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { vivodareze::json::testing::Delete(p); }
