#include "platform/runtime/for_each_bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/event.h"
#include "platform/runtime/testing/eventually.h"

namespace vivodareze {
namespace {

using runtime::testing::Eventually;

// Every item runs exactly once, on no more threads than the bound, for lists
// shorter and longer than the bound and for the empty list.
TEST(ForEachBounded, RunsEveryItemOnceOnAtMostTheBound) {
  struct Case {
    size_t n, workers, max_threads;
  };
  for (const Case& c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{3, 8, 3}, Case{200, 4, 4}, Case{5, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " workers=" << c.workers);
    std::mutex mu;
    std::vector<int> runs(c.n, 0);
    std::set<std::thread::id> threads;
    ForEachBounded(c.n, c.workers, [&](size_t i) {
      std::lock_guard lock(mu);
      ++runs[i];
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(runs, std::vector<int>(c.n, 1));
    EXPECT_LE(threads.size(), c.max_threads);
  }
}

// The bound holds while items block: with 3 workers, only 3 items run until
// one of them is let go, the rest wait their turn without a thread of their own.
TEST(ForEachBounded, BlockedItemsHoldTheirWorkers) {
  Event release;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::jthread caller([&] {
    ForEachBounded(10, 3, [&](size_t) {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      release.Wait();
      --running;
      ++done;
    });
  });
  EXPECT_TRUE(Eventually([&] { return running == 3; }));
  EXPECT_EQ(done, 0);
  release.Fire();
  caller.join();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(peak, 3);
}

}  // namespace
}  // namespace vivodareze
