// A repeated piece of a shard task's work that holds no thread between its
// passes: the wait is a timer on the clock (ended early by a trigger, when
// one is given), and each pass runs as a job on the process's shared
// executor, or wherever the runner given puts it (the task's inbox).
//
// The pass answers the wait before the next pass, or nothing to end the job.
// Stop prevents every later pass and waits for one in progress on another
// thread, so that nothing the pass uses is touched afterwards. A pass must
// be short: it runs on a thread shared by every task of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/trigger/trigger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/event.h"

namespace vivodareze::tasks::shard {

class timedJob : public std::enable_shared_from_this<timedJob> {
 public:
  // The wait before the next pass; none ends the job.
  using Pass = std::function<std::optional<Duration>()>;
  // Runs the job somewhere else, soon; false when it cannot (it is then
  // offered again a little later).
  using Runner = std::function<bool(std::function<void()>)>;

  // The first pass after `first`. No runner: the shared executor. The
  // trigger, when given, must outlive the job's Stop.
  static std::shared_ptr<timedJob> Start(Clock& clock, Duration first, Pass pass, Runner runner = {},
                                         trigger::Trigger* wake = nullptr);
  ~timedJob();
  timedJob(const timedJob&) = delete;
  timedJob& operator=(const timedJob&) = delete;

  void Stop();

  struct Private;
  timedJob(Clock& clock, Pass pass, Runner runner, trigger::Trigger* wake, const Private&);

 private:
  class Waker : public Waiter {
   public:
    explicit Waker(timedJob* job) : job_(job) {}
    void Notify() override;

   private:
    timedJob* job_;
  };

  // Under mu_; true when the trigger has fired already (the caller then
  // fires, without the lock).
  bool arm(Duration delay);
  void disarmLocked();
  void fire(uint64_t arming);
  void schedule();
  void runPass();

  Clock& clock_;
  Runner runner_;
  trigger::Trigger* const wake_;
  Waker waker_{this};

  std::mutex mu_;
  std::condition_variable idle_;
  Pass pass_;
  bool stopped_ = false;
  bool running_ = false;
  std::thread::id runningOn_;
  std::unique_ptr<TimerHandle> timer_;
  std::mutex retryMu_;  // taken after mu_, or alone
  std::unique_ptr<TimerHandle> retry_;
  std::optional<EventCase> woken_;
  // The arming under way, times two, plus one once it fired: the first of
  // its timer and the trigger runs the pass.
  uint64_t armings_ = 0;  // under mu_
  std::atomic<uint64_t> armed_{0};
};

}  // namespace vivodareze::tasks::shard
