// An elastic pool of threads for work that may block for a long time.
//
// Each submitted job runs on an idle thread, or on a new one while fewer than
// the bound exist; a thread that stays idle for the idle time ends. Every
// thread is joined by the pool, at the latest by Close. No exception leaves
// a pool thread: one thrown by a job is swallowed there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/runtime/clock.h"

namespace vivodareze::http {

class ElasticPool {
 public:
  // Starts a thread that runs the function; it may throw (thread limit).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  enum class Submitted {
    kQueued,    // runs on a pool thread
    kClosed,    // not run: the pool is closed
    kNoThread,  // not run: no thread was idle and none could be started
  };

  ElasticPool(size_t max_threads, Duration idle_time, ThreadStarter start_thread = nullptr);
  ~ElasticPool();  // Close()
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the job; false (job not run) once the pool is closed. At the bound
  // the job waits for a free thread.
  bool Submit(std::function<void()> job) { return TrySubmit(std::move(job)) == Submitted::kQueued; }
  // As Submit, telling why a job was not taken.
  Submitted TrySubmit(std::function<void()> job);
  // Refuses new jobs, lets the queued and running ones finish, joins every thread.
  void Close();

  // Threads alive now (running or idle).
  size_t threads() const;
  size_t idle_threads() const;

 private:
  void Work();
  void ReapLocked(std::vector<std::thread>& out);

  const size_t max_threads_;
  const Duration idle_time_;
  const ThreadStarter start_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace vivodareze::http
