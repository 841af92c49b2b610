/*
 * Threads and the caller draw indexes from one atomic counter until it reaches n, so no index is
 * run twice.
 */
#include "services/syncworker/for_each_bounded.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace vivodareze::services::syncworker {

void ForEachBounded(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> threads;
  // The caller takes a share: 10 items and 4 workers start 3 threads, 2 items start 1, none start
  // 0.
  size_t extra = std::min(n, std::max<size_t>(workers, 1)) - (n > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : threads) t.join();
}

}  // namespace vivodareze::services::syncworker
