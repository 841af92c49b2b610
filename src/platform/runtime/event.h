// One-shot broadcast events and the wait on the first of several sources.
#pragma once

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/runtime/clock.h"

namespace vivodareze {

// What a blocked thread sleeps on while it waits for any of several sources.
// Sources call Notify when they may have become ready. A subclass may do
// something else on Notify instead of waking a thread (hand work to an
// executor); Notify is called under the source's lock, so it must be short and
// must not touch that source.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Notify();
  // Blocks until Notify was called since the last Wait.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Something a thread can wait on together with others.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Whether the source is ready now. For sources that hand out a value (a
  // channel receive) a true answer also takes the value.
  virtual bool Poll() = 0;
  virtual void Subscribe(Waiter* w) = 0;
  virtual void Unsubscribe(Waiter* w) = 0;
};

// Blocks until one of the sources is ready and returns its index. When several
// are ready at once, any one of them may be named.
size_t WaitAny(std::span<Waitable* const> sources);
inline size_t WaitAny(std::initializer_list<Waitable*> sources) {
  return WaitAny(std::span<Waitable* const>(sources.begin(), sources.size()));
}

// A one-shot broadcast signal: it starts unsignalled, is signalled at most
// once, and every thread waiting on it, now or later, sees it signalled.
// Copies share the one signal.
class Event {
 public:
  // A new, unsignalled event.
  Event();
  // An event that is never signalled (and costs nothing).
  static Event Never() { return Event(nullptr); }

  // Signals the event; later calls do nothing. Returns whether this call did it.
  bool Fire() const;
  bool Fired() const { return s_ && s_->fired.load(std::memory_order_acquire); }
  // Blocks until the event is signalled (forever for Never()).
  void Wait() const;

  friend bool operator==(const Event& a, const Event& b) { return a.s_ == b.s_; }

  struct State {
    std::atomic<bool> fired{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Waiter*> waiters;
  };

 private:
  explicit Event(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend class EventCase;
  std::shared_ptr<State> s_;
};

// Waiting for an event among other sources.
class EventCase : public Waitable {
 public:
  explicit EventCase(Event e) : e_(std::move(e)) {}
  bool Poll() override { return e_.Fired(); }
  void Subscribe(Waiter* w) override;
  void Unsubscribe(Waiter* w) override;

 private:
  Event e_;
};

// A one-shot timer on a clock: its event is signalled when the delay has run
// out. Destroying the timer (or Stop) leaves nothing behind in the clock.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Event& Expired() const { return expired_; }
  // True when the timer was stopped before it fired.
  bool Stop();

 private:
  Event expired_;
  std::unique_ptr<TimerHandle> handle_;
};

// Waiting for a timer among other sources; a delay of zero or less is ready at
// once without a timer.
class TimerCase : public Waitable {
 public:
  TimerCase(Clock& clock, Duration d);
  bool Poll() override { return immediate_ || (timer_ && timer_->Expired().Fired()); }
  void Subscribe(Waiter* w) override;
  void Unsubscribe(Waiter* w) override;
  // Stops the timer so that it never fires afterwards.
  void Stop();

 private:
  bool immediate_;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<EventCase> event_case_;
};

}  // namespace vivodareze
