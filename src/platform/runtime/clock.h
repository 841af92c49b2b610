// Time for every loop and wait.
//
// Production code asks a Clock for the time and for timers; tests hand in a
// ManualClock and advance it, so a loop that waits minutes in production is
// tested in microseconds and never by sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vivodareze {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A pending call of a timer; Stop prevents it when it has not run yet.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // True when the call was prevented, false when it already ran or was stopped.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Calls fn once after d, on a thread of the clock. A delay of zero or less
  // calls fn before AfterFunc returns. fn must be short and must not block.
  virtual std::unique_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(Time t) { return Now() - t; }
  Duration Until(Time t) { return t - Now(); }
};

// The process's real clock: wall time for Now, one timer thread (started on
// first use, joined at exit) for AfterFunc.
Clock& RealClock();

// A clock that only moves when told. Timers fire inside Advance, in the order
// of their due times.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  Time Now() override;
  std::unique_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time forward by d and fires every timer that is due.
  void Advance(Duration d);
  // Number of timers that wait to fire.
  size_t PendingTimers();
  // When the earliest waiting timer is due (nullopt when none waits). Tests
  // use it to measure a delay that is drawn at random.
  std::optional<Time> NextTimerDue();
  // Blocks (polling, up to `limit` of real time) until at least n timers
  // wait; false when the limit passed first. Tests use it to know that a loop
  // has reached its wait before they advance the clock.
  bool AwaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Formats a duration the way operators read it: "1.5s", "250ms", "2m0s", "1h2m3s".
std::string FormatDuration(Duration d);

}  // namespace vivodareze
