#include "platform/runtime/for_each_on.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vivodareze {

namespace {

// Shared with the pool jobs, which may start after the call has returned:
// they then find every item taken and leave fn alone.
struct Items {
  explicit Items(size_t n) : taken(n), running(n) {}
  std::vector<std::atomic<bool>> taken;
  std::mutex mu;
  std::condition_variable cv;
  size_t running;  // items not yet finished

  bool Take(size_t i) { return !taken[i].exchange(true); }
  void Finished() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
};

}  // namespace

void ForEachOn(Executor& executor, size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto items = std::make_shared<Items>(n);
  for (size_t i = 1; i < n; ++i) {
    auto submitted = executor.Submit([items, i, &fn] {
      if (!items->Take(i)) return;
      fn(i);
      items->Finished();
    });
    if (!submitted) break;  // the caller takes the rest
  }
  for (size_t i = 0; i < n; ++i) {
    if (!items->Take(i)) continue;
    fn(i);
    items->Finished();
  }
  std::unique_lock lock(items->mu);
  items->cv.wait(lock, [&] { return items->running == 0; });
}

}  // namespace vivodareze
