#include "platform/runtime/executor.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "platform/runtime/cpus.h"

namespace vivodareze {

const Error ErrExecutorClosed = Sentinel("executor closed");
const Error ErrNoThread = Sentinel("no thread for the job");

Executor::Executor(Options options)
    : options_(std::move(options)),
      max_idle_(options_.max_idle_threads > 0 ? options_.max_idle_threads : std::max<size_t>(UsableCPUs(), 2)) {}

Executor::~Executor() { Close(); }

Executor& Executor::Shared() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = size_t{2} << 20;  // sanitizers' frames are larger
#else
  constexpr size_t kStack = size_t{512} << 10;
#endif
  // Lives until the process ends (jobs may still run while static objects
  // are destroyed); at exit, its ended threads are joined.
  static Executor* shared = [] {
    auto* executor =
        new Executor(Options{.max_threads = 256, .idle_time = std::chrono::seconds(10), .stack_bytes = kStack});
    std::atexit([] { Shared().KeepForExit(); });
    return executor;
  }();
  return *shared;
}

std::unique_ptr<Thread> Executor::Start(uint64_t id) {
  auto body = [this, id] { Work(id); };
  if (options_.start_thread) return std::make_unique<Thread>(options_.start_thread(body));
  return std::make_unique<Thread>(options_.stack_bytes, body);
}

// Moves the threads that have ended out of the table so that they can be
// joined without the lock.
void Executor::ReapLocked(std::vector<std::unique_ptr<Thread>>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

Result<void> Executor::Submit(std::function<void()> job) {
  std::vector<std::unique_ptr<Thread>> done;
  Result<void> result;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Failure(ErrExecutorClosed);
    ReapLocked(done);
    jobs_.push_back(std::move(job));
    if (!idle_.empty()) {
      // Woken under the lock: once it runs, the thread may end and take its
      // place in the stack with it.
      Idle* idle = idle_.back();
      idle_.pop_back();
      idle->woken = true;
      idle->cv.notify_one();
    } else if (threads_.size() < std::max<size_t>(options_.max_threads, 1)) {
      uint64_t id = next_id_++;
      try {
        // Registered before it runs: its end is found in the table.
        auto [it, _] = threads_.emplace(id, nullptr);
        try {
          it->second = Start(id);
        } catch (...) {
          threads_.erase(it);
          throw;
        }
      } catch (const std::exception& e) {
        // Out of threads: a busy thread may not come free for a long time
        // (a long-poll), so the job is handed back rather than left waiting.
        jobs_.pop_back();
        result = Failure(Wrapf(ErrNoThread, "{}: {}", ErrNoThread.Text(), e.what()));
      }
    }
  }
  done.clear();  // joins
  return result;
}

void Executor::Work(uint64_t id) {
  SetThreadName(options_.name);
  Idle me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) break;
      if (idle_.size() >= max_idle_ && !keep_idle_) break;  // enough are idle
      me.woken = false;
      idle_.push_back(&me);
      bool woke = me.cv.wait_for(lock, options_.idle_time, [&] { return me.woken || closed_; });
      // A thread not woken by a job is still in the stack (the longest idle
      // near its bottom).
      if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
      if (!woke && !keep_idle_) break;  // idle for too long
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job's own business; the thread serves on.
    }
    job = nullptr;  // release what the job holds before taking the lock
    lock.lock();
  }
  // The threads that ended before this one are joined here, so that their
  // stacks go now rather than at the next job, which may never come.
  std::vector<std::unique_ptr<Thread>> ended;
  ReapLocked(ended);
  finished_.push_back(id);
  all_done_.notify_all();
  lock.unlock();
}

void Executor::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (Idle* idle : idle_) idle->cv.notify_one();
  all_done_.wait(lock, [this] { return finished_.size() == threads_.size(); });
  std::vector<std::unique_ptr<Thread>> done;
  ReapLocked(done);
  lock.unlock();
}

void Executor::KeepForExit() {
  std::vector<std::unique_ptr<Thread>> ended;
  std::lock_guard lock(mu_);
  keep_idle_ = true;
  ReapLocked(ended);
}

size_t Executor::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

size_t Executor::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vivodareze
