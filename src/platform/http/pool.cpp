#include "platform/http/pool.h"

#include <chrono>

namespace vivodareze::http {

ElasticPool::ElasticPool(size_t max_threads, Duration idle_time, ThreadStarter start_thread)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time), start_thread_(std::move(start_thread)) {}

ElasticPool::~ElasticPool() { Close(); }

// Moves the threads that have ended out of the table so that they can be
// joined without the lock.
void ElasticPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

ElasticPool::Submitted ElasticPool::TrySubmit(std::function<void()> job) {
  std::vector<std::thread> done;
  Submitted result = Submitted::kQueued;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Submitted::kClosed;
    ReapLocked(done);
    jobs_.push_back(std::move(job));
    // Jobs already queued claim idle threads before this one does.
    if (idle_ >= jobs_.size()) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      try {
        std::thread t = start_thread_ ? start_thread_([this] { Work(); }) : std::thread([this] { Work(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (...) {
        // Out of threads: a busy thread may not come free for a long time
        // (a long-poll), so the job is handed back rather than left waiting.
        jobs_.pop_back();
        result = Submitted::kNoThread;
      }
    }
  }
  // Woken after the lock is let go, the thread does not block on it at once.
  if (wake) cv_.notify_one();
  for (auto& t : done) t.join();
  return result;
}

void ElasticPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_time_, [this] { return !jobs_.empty() || closed_; });
      --idle_;
      if (!woke) break;  // idle for too long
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
  finished_.push_back(std::this_thread::get_id());
  all_done_.notify_all();
}

void ElasticPool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  all_done_.wait(lock, [this] { return finished_.size() == threads_.size(); });
  std::vector<std::thread> done;
  ReapLocked(done);
  lock.unlock();
  for (auto& t : done) t.join();
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

size_t ElasticPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace vivodareze::http
