// One-shot broadcast events and the wait on the first of several sources.
#pragma once

#include <atomic>
#include <chrono>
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
  // Wait, but no later than `due`; false when it came and no Notify did.
  bool WaitUntil(std::chrono::steady_clock::time_point due);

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
  // For a source that becomes ready at a time of the steady clock and
  // notifies no one then: that time. WaitAny asks before it subscribes, and
  // then sleeps no later than the earliest such time instead of having a
  // timer thread wake it. A source that answers must be polled by then.
  virtual bool TakeDeadline(std::chrono::steady_clock::time_point* /*due*/) { return false; }
};

// Blocks until one of the sources is ready and returns its index. When several
// are ready at once, any one of them may be named. (Both out of line: making
// a span from the list here costs every includer the span's constraint checks.)
size_t WaitAny(std::span<Waitable* const> sources);
size_t WaitAny(std::initializer_list<Waitable*> sources);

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
//
// On the real clock no timer is made for WaitAny: it sleeps until the due
// time itself. A wait with a time-out then wakes one thread when it runs out,
// not the clock's timer thread and then the waiting one. Other waiters (that
// only subscribe) get a timer made when they subscribe.
class TimerCase : public Waitable {
 public:
  TimerCase(Clock& clock, Duration d);
  bool Poll() override;
  void Subscribe(Waiter* w) override;
  void Unsubscribe(Waiter* w) override;
  bool TakeDeadline(std::chrono::steady_clock::time_point* due) override;
  // Stops the timer so that it never fires afterwards.
  void Stop();

 private:
  Clock& clock_;
  bool immediate_;
  // On the real clock: when it runs out, and whether the waiter about to
  // subscribe (WaitAny) watches that time itself, so that no timer is made.
  bool real_ = false;
  bool watched_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<EventCase> event_case_;
};

}  // namespace vivodareze
