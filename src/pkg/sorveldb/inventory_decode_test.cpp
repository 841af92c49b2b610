// Decoding a large inventory answer: the memory it takes and the deadline it
// keeps.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/sorveldb/inventory.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#define VZ_HEAP_HOOKS 1
#endif

namespace vivodareze::sorveldb {
namespace {

// An answer with `collections` collections of four shards and two indexes
// each (about 600 bytes apiece, as a coordinator writes them) and a few views.
std::string InventoryAnswer(int collections) {
  std::string out = R"({"properties":{"name":"db","id":"1"},"collections":[)";
  for (int i = 0; i < collections; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"parameters":{{"name":"c{0}","id":"{0}","planId":"{0}","globallyUniqueId":"h{0:x}/{0}","type":2,)"
        R"("replicationFactor":2,"writeConcern":1,"numberOfShards":4,"shardKeys":["_key"],"waitForSync":false,)"
        R"("keyOptions":{{"type":"traditional","allowUserKeys":true,"lastValue":{0}}},"shards":{{)"
        R"("s{1}":["PRMR-aaaa","PRMR-bbbb"],"s{2}":["PRMR-bbbb","PRMR-cccc"],"s{3}":["PRMR-cccc","PRMR-aaaa"],)"
        R"("s{4}":["PRMR-aaaa","PRMR-cccc"]}}}},"indexes":[{{"id":"0","type":"primary","fields":["_key"],)"
        R"("unique":true,"sparse":false}},{{"id":"{0}1","type":"persistent","fields":["a","b"],"unique":false,)"
        R"("sparse":true,"name":"idx_{0}"}}],"planVersion":7,"isReady":true,"allInSync":true}})",
        i, 4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4);
  }
  out += R"(],"views":[)";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"name":"v{0}","id":"9{0}","type":"search","links":{{"c{0}":{{"includeAllFields":true}}}}}})", i);
  }
  out += R"(],"state":{"running":true,"lastLogTick":"77"},"tick":"99"})";
  return out;
}

#ifdef VZ_HEAP_HOOKS
// The heap bytes in use while a measurement runs, and their peak. The
// sanitizer calls the hooks on every allocation of the process; they count
// only while a measurement is on (one at a time).
struct HeapCount {
  static inline std::atomic<bool> on{false};
  static inline std::atomic<int64_t> in_use{0};
  static inline std::atomic<int64_t> peak{0};

  static void Malloc(const volatile void*, size_t size) {
    if (!on.load(std::memory_order_relaxed)) return;
    const int64_t now = in_use.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  static void Free(const volatile void* p) {
    if (!on.load(std::memory_order_relaxed) || p == nullptr) return;
    in_use.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
  }
  static void Install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&Malloc, &Free) != 0;
    ASSERT_TRUE(installed);
  }
};

// Runs fn and reports the peak growth of the heap during it and the growth
// that stays after it.
template <class Fn>
std::pair<int64_t, int64_t> MeasureHeap(Fn&& fn) {
  HeapCount::Install();
  HeapCount::in_use = 0;
  HeapCount::peak = 0;
  HeapCount::on = true;
  fn();
  HeapCount::on = false;
  return {HeapCount::peak.load(), HeapCount::in_use.load()};
}
#endif

TEST(InventoryDecoding, ALargeAnswerTakesABoundedMultipleOfItsSize) {
#ifndef VZ_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted through the sanitizer's allocation hooks";
#else
  const std::string answer = InventoryAnswer(3'000);  // about 2 MiB
  ASSERT_GT(answer.size(), size_t{1} << 20);
  std::unique_ptr<DatabaseInventory> kept;
  auto [peak, held] = MeasureHeap([&] {
    auto inv = ReadDatabaseInventory(answer);
    ASSERT_TRUE(inv) << inv.error().Text();
    kept = std::make_unique<DatabaseInventory>(std::move(*inv));
  });
  ASSERT_EQ(kept->Collections.size(), 3'000u);
  ASSERT_EQ(kept->Views.size(), 10u);
  const double size = static_cast<double>(answer.size());
  std::printf("inventory answer of %zu bytes: peak growth %.2f bytes per byte, of which %.2f stay with the result\n",
              answer.size(), static_cast<double>(peak) / size, static_cast<double>(held) / size);
  // What stays is the decoded inventory (about 10 bytes per byte of this
  // answer: every collection's record, shard map and index objects). What
  // decoding takes on top of it (about 2 bytes per byte) is the reader's
  // index of the answer and one collection at a time, never a decoded tree
  // of the whole answer, which costs 26 to 54 times its text.
  EXPECT_LE(static_cast<double>(peak - held), 3.0 * size);
  EXPECT_LE(static_cast<double>(peak), 14.0 * size);
#endif
}

// A clock whose time moves one second each time it is read, and whose
// timers never fire: a deadline can only be seen passing by reading it.
class SteppingClock : public Clock {
 public:
  Time Now() override {
    ++reads_;
    now_ += std::chrono::seconds(1);
    return now_;
  }
  std::unique_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    if (d <= Duration::zero()) fn();
    return std::make_unique<Idle>();
  }
  int reads() const { return reads_; }
  Time start() const { return Time(std::chrono::seconds(1'700'000'000)); }

 private:
  struct Idle : TimerHandle {
    bool Stop() override { return false; }
  };
  Time now_ = start();
  int reads_ = 0;
};

TEST(InventoryDecoding, EndsWithTheContextsErrorWhenItEndsOnTheWay) {
  const std::string answer = InventoryAnswer(50);
  {
    // The deadline passes after about twenty collections: decoding stops there.
    SteppingClock clock;
    CancelScope call(WithDeadline(Context::Background(clock), clock.start() + std::chrono::seconds(20)));
    auto inv = ReadDatabaseInventory(call.ctx(), answer);
    ASSERT_FALSE(inv);
    EXPECT_TRUE(Is(inv.error(), ErrDeadlineExceeded)) << inv.error().Text();
    EXPECT_LE(clock.reads(), 21);
  }
  {
    // A deadline that stays ahead lets it finish.
    SteppingClock clock;
    CancelScope call(WithDeadline(Context::Background(clock), clock.start() + std::chrono::hours(1)));
    auto inv = ReadDatabaseInventory(call.ctx(), answer);
    ASSERT_TRUE(inv) << inv.error().Text();
    EXPECT_EQ(inv->Collections.size(), 50u);
    EXPECT_GE(clock.reads(), 60);  // every collection and view was checked
  }
  {
    // A context ended before: nothing is decoded.
    ManualClock clock;
    CancelScope past(WithDeadline(Context::Background(clock), clock.Now() - std::chrono::seconds(1)));
    auto late = ReadDatabaseInventory(past.ctx(), answer);
    ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Text();
    CancelContext canceled = WithCancel(Context::Background());
    canceled.cancel();
    auto gone = ReadDatabaseInventory(canceled.ctx, answer);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(Is(gone.error(), ErrCanceled)) << gone.error().Text();
  }
}

}  // namespace
}  // namespace vivodareze::sorveldb
