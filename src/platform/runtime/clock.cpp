/*
 * Implements a real clock, whose single thread sleeps until the earliest timer is due, and a
 * manual one, whose timers fire inside Advance. Both keep timers in an ordered map, take a due
 * entry out under the lock and run its call after unlocking, so a call may itself arm or stop
 * timers. A handle carries just the entry's key: Stop erases that entry and reports whether it was
 * still there. It does not wait for a call already under way.
 */
#include "platform/runtime/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/thread.h"

namespace vivodareze {
namespace {

// Timers keyed by due time and a sequence number (fires in order of due time,
// then of creation).
template <class TimePoint>
struct TimerQueue {
  using Key = std::pair<TimePoint, uint64_t>;
  std::map<Key, std::function<void()>> entries;
  // Keeps keys distinct: without it, a second timer with the same due time would not be inserted
  // and would never fire.
  uint64_t next_seq = 0;
};

class RealClockImpl;

// Dropping the handle leaves the timer armed; it has to be stopped explicitly. A null clock marks
// a timer that already ran.
class RealTimerHandle : public TimerHandle {
 public:
  RealTimerHandle(RealClockImpl* clock, std::pair<std::chrono::steady_clock::time_point, uint64_t> key)
      : clock_(clock), key_(key) {}
  bool Stop() override;

 private:
  RealClockImpl* clock_;
  std::pair<std::chrono::steady_clock::time_point, uint64_t> key_;
};

class RealClockImpl : public Clock {
 public:
  ~RealClockImpl() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so Loop cannot read the old value and then start waiting after the
      // notify has passed. Timers still queued are dropped without being called.
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Time Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  std::unique_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    // Runs on the caller's thread and before mu_ is taken, so fn may use the clock.
    if (d <= Duration::zero()) {
      fn();
      return std::make_unique<RealTimerHandle>(nullptr, std::pair{std::chrono::steady_clock::time_point{}, 0});
    }
    // Due times are on the steady clock, so a change of the wall time that Now reports does not
    // shift a timer.
    auto due = std::chrono::steady_clock::now() + d;
    std::pair<std::chrono::steady_clock::time_point, uint64_t> key;
    bool wake;
    {
      std::lock_guard lock(mu_);
      // The new thread blocks on mu_ in Loop until this block ends, so it finds the first entry
      // without a notify.
      if (!thread_.joinable()) thread_ = std::thread([this] {
        SetThreadName("vz-clock");
        Loop();
      });
      key = {due, queue_.next_seq++};
      // Only a timer due before the thread's wake-up needs it woken: one
      // due later is found when it wakes anyway (a timer stopped meanwhile
      // leaves that wake-up in place), and a thread not waiting looks at
      // the queue before it waits again.
      wake = due < sleeping_until_;
      queue_.entries.emplace(key, std::move(fn));
    }
    if (wake) cv_.notify_one();
    return std::make_unique<RealTimerHandle>(this, key);
  }

  bool Remove(const std::pair<std::chrono::steady_clock::time_point, uint64_t>& key) {
    std::lock_guard lock(mu_);
    // Loop erases an entry before calling it, so false also covers a call that is running now.
    return queue_.entries.erase(key) > 0;
  }

 private:
  // Each wake-up, whether by notify, timeout or spurious, goes back to the top and looks at the
  // flag and the queue afresh. A timer's call runs on this thread, so a slow one delays the timers
  // behind it.
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.entries.empty()) {
        sleeping_until_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        sleeping_until_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto it = queue_.entries.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        sleeping_until_ = it->first.first;  // the entry may go while we wait
        cv_.wait_until(lock, sleeping_until_);
        sleeping_until_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      // Taken out before unlocking: once the lock is free, a Stop could erase the entry and leave
      // the iterator dangling.
      auto fn = std::move(it->second);
      queue_.entries.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue<std::chrono::steady_clock::time_point> queue_;
  bool stopping_ = false;
  // When the thread wakes up by itself: the due time it waits for, the
  // latest time when it waits for none, the earliest while it is awake.
  std::chrono::steady_clock::time_point sleeping_until_ = std::chrono::steady_clock::time_point::min();
  std::thread thread_;  // joined by the destructor
};

bool RealTimerHandle::Stop() {
  if (!clock_) return false;
  return clock_->Remove(key_);
}

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

// Shared with the handles through weak pointers, so a Stop after the clock is gone returns false
// instead of touching freed memory.
struct ManualClock::State {
  std::mutex mu;
  Time now;
  TimerQueue<Time> queue;
};

namespace {
class ManualTimerHandle : public TimerHandle {
 public:
  ManualTimerHandle(std::weak_ptr<ManualClock::State> state, std::pair<Time, uint64_t> key)
      : state_(std::move(state)), key_(key) {}
  bool Stop() override {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    return s->queue.entries.erase(key_) > 0;
  }

 private:
  std::weak_ptr<ManualClock::State> state_;
  std::pair<Time, uint64_t> key_;
};
}  // namespace

ManualClock::ManualClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }
ManualClock::~ManualClock() = default;

Time ManualClock::Now() {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::unique_ptr<TimerHandle> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  if (d <= Duration::zero()) {
    fn();
    return std::make_unique<ManualTimerHandle>(std::weak_ptr<State>(), std::pair<Time, uint64_t>{});
  }
  std::lock_guard lock(state_->mu);
  std::pair<Time, uint64_t> key{state_->now + d, state_->queue.next_seq++};
  state_->queue.entries.emplace(key, std::move(fn));
  return std::make_unique<ManualTimerHandle>(state_, key);
}

// With timers due at 1s, 2s and 3s, advancing from 0 by 2.5s runs the first two, whose calls read
// 1s and 2s from Now, and leaves the time at 2.5s.
void ManualClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(state_->mu);
    target = state_->now + d;
  }
  // The queue is read anew in each pass, so a timer that a call arms fires in this same Advance if
  // it is due by the target.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(state_->mu);
      auto& entries = state_->queue.entries;
      if (entries.empty() || entries.begin()->first.first > target) {
        state_->now = target;
        return;
      }
      auto it = entries.begin();
      if (it->first.first > state_->now) state_->now = it->first.first;
      fn = std::move(it->second);
      entries.erase(it);
    }
    fn();
  }
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lock(state_->mu);
  return state_->queue.entries.size();
}

std::optional<Time> ManualClock::NextTimerDue() {
  std::lock_guard lock(state_->mu);
  if (state_->queue.entries.empty()) return std::nullopt;
  return state_->queue.entries.begin()->first.first;
}

bool ManualClock::AwaitTimers(size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The count is checked before the limit, so enough waiting timers give true even with a limit of
  // zero.
  while (PendingTimers() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // would overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (ns < 0) sign = "-";
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      // Adding the unit keeps the leading zeros of the fraction: for 1005000 ns in ms, rest is
      // 5000, 1000000 + 5000 without its first digit is "005000", and trimming gives "1.005".
      std::string digits = std::to_string(unit + rest).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + frac(u, 1'000) + "µs";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  uint64_t h = u / 3'600'000'000'000ULL;
  uint64_t rest = u % 3'600'000'000'000ULL;
  uint64_t m = rest / 60'000'000'000ULL;
  rest %= 60'000'000'000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Zero minutes are written when there are hours, so one hour reads "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  out += frac(rest, 1'000'000'000) + "s";
  return out;
}

}  // namespace vivodareze
