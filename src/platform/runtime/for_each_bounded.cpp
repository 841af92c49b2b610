#include "platform/runtime/for_each_bounded.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace vivodareze {

void ForEachBounded(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::jthread> threads;
  const size_t extra = std::min(n, std::max<size_t>(workers, 1)) - 1;
  try {
    threads.reserve(extra);
    for (size_t t = 0; t < extra; ++t) threads.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer helpers: the items are shared among those that exist.
  }
  work();
}  // the helpers are joined here

}  // namespace vivodareze
