// The process's pool of threads for background work that may block.
//
// Each submitted job runs on an idle thread, or on a new one while fewer than
// the bound exist; a thread that stays idle for the idle time ends, so an
// idle process holds no pool thread. The idle thread woken is the one that
// went idle last, so that a steady trickle of short jobs keeps as few threads
// busy as it needs and the rest reach their idle time, and no more than a
// few threads stay idle after a burst. At the bound, a job waits in the queue
// for a thread. When no thread is idle and none can be made (the system's
// limit), Submit answers an error and the job is not run: nothing is thrown.
// Every thread is joined by the executor: a thread that ends joins those that
// ended before it, and Close or KeepForExit joins the rest. No exception
// leaves a pool thread: one thrown by a job is swallowed there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "platform/runtime/thread.h"

namespace vivodareze {

// Submit's errors.
extern const Error ErrExecutorClosed;  // "executor closed"
extern const Error ErrNoThread;        // "no thread for the job"

class Executor {
 public:
  // Starts a thread that runs the function; it may throw (thread limit).
  // Tests make it fail.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct Options {
    size_t max_threads = 1000;
    Duration idle_time = std::chrono::seconds(30);
    // Threads kept idle at most; a thread that comes free beyond them ends.
    // 0: the number of usable cores (at least 2).
    size_t max_idle_threads = 0;
    // The stack of each thread; 0: the system's default. Jobs that mostly
    // wait (on a socket, a timer) need little.
    size_t stack_bytes = 0;
    // None: threads of the system (with stack_bytes).
    ThreadStarter start_thread;
    // The name its threads carry (15 bytes at most are kept).
    std::string name = "vz-exec";
  };

  explicit Executor(Options options);
  ~Executor();  // Close()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the job; ErrExecutorClosed or ErrNoThread (the job not run).
  Result<void> Submit(std::function<void()> job);
  // Refuses new jobs, lets the queued and running ones finish, joins every thread.
  void Close();

  // For an executor that lives until the process ends: joins the threads that
  // have ended and keeps the others from ending when idle, so that none has
  // ended unjoined when the process exits. Running jobs go on: closing would
  // wait for them, and a job may wait for long. Shared() runs it at exit.
  void KeepForExit();

  // Threads alive now (running or idle).
  size_t threads() const;
  size_t idle_threads() const;

  // The executor of short background calls shared by the whole process
  // (calls to several servers at once): at most 256 threads of small stacks.
  static Executor& Shared();

 private:
  // An idle thread's place in the stack of idle threads.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void Work(uint64_t id);
  void ReapLocked(std::vector<std::unique_ptr<Thread>>& out);
  std::unique_ptr<Thread> Start(uint64_t id);

  const Options options_;
  mutable std::mutex mu_;
  const size_t max_idle_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<uint64_t, std::unique_ptr<Thread>> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 0;
  // The idle threads, the one that went idle last at the back.
  std::vector<Idle*> idle_;
  bool closed_ = false;
  bool keep_idle_ = false;
};

}  // namespace vivodareze
