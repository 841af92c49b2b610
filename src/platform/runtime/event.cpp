/*
 * Blocks threads until a one-shot event, a timer or the first of several sources is ready. WaitAny
 * hangs one Waiter on its sources, then polls and sleeps in turn: Notify only wakes it, and Poll
 * decides which source won. Firing an event sets its shared flag, then notifies blocked threads
 * and subscribed waiters under the event's lock. A timer case on the real clock gives WaitAny a
 * due time to sleep until; on another clock a timer fires an event.
 */
#include "platform/runtime/event.h"

#include <algorithm>
#include <utility>

namespace vivodareze {

void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set until a wait clears it, so a Notify that comes before the wait still ends
    // it, and several in a row count as one.
    notified_ = true;
  }
  cv_.notify_one();
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

bool Waiter::WaitUntil(std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(mu_);
  const bool notified = cv_.wait_until(lock, due, [this] { return notified_; });
  notified_ = false;
  return notified;
}

size_t WaitAny(std::initializer_list<Waitable*> sources) {
  return WaitAny(std::span<Waitable* const>(sources.begin(), sources.size()));
}

size_t WaitAny(std::span<Waitable* const> sources) {
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->Poll()) return i;
  }
  bool timed = false;
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
  for (auto* s : sources) {
    std::chrono::steady_clock::time_point d;
    // Asked before subscribing, because a timer case's answer makes its next Subscribe skip the
    // timer.
    if (s->TakeDeadline(&d)) {
      timed = true;
      due = std::min(due, d);
    }
  }
  Waiter waiter;
  for (auto* s : sources) s->Subscribe(&waiter);
  size_t found = sources.size();
  while (found == sources.size()) {
    // Poll after subscribing, so that a source that became ready in between
    // is not missed.
    for (size_t i = 0; i < sources.size(); ++i) {
      // Stops at the first true answer, since a Poll may take a value and only one index can be
      // returned.
      if (sources[i]->Poll()) {
        found = i;
        break;
      }
    }
    if (found != sources.size()) break;
    if (timed) {
      (void)waiter.WaitUntil(due);
    } else {
      waiter.Wait();
    }
  }
  // The waiter lives on this stack, so no source may keep its pointer past the return.
  for (auto* s : sources) s->Unsubscribe(&waiter);
  return found;
}

Event::Event() : s_(std::make_shared<State>()) {}

bool Event::Fire() const {
  // Hold the state ourselves: a waiter that sees the event signalled may drop
  // the last other reference while this call still notifies.
  std::shared_ptr<State> s = s_;
  if (!s) return false;
  std::lock_guard lock(s->mu);
  if (s->fired.load(std::memory_order_relaxed)) return false;
  // Pairs with the acquire load in Fired, which reads without the lock.
  s->fired.store(true, std::memory_order_release);
  s->cv.notify_all();
  // Waiters unsubscribe under the same lock, so each one is alive here.
  for (auto* w : s->waiters) w->Notify();
  return true;
}

void Event::Wait() const {
  if (!s_) {
    // Never signalled: a Never() event blocks forever by definition.
    Waiter forever;
    forever.Wait();
    return;
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [this] { return s_->fired.load(std::memory_order_relaxed); });
}

void EventCase::Subscribe(Waiter* w) {
  if (!e_.s_) return;
  std::lock_guard lock(e_.s_->mu);
  e_.s_->waiters.push_back(w);
}

void EventCase::Unsubscribe(Waiter* w) {
  if (!e_.s_) return;
  std::lock_guard lock(e_.s_->mu);
  auto& ws = e_.s_->waiters;
  auto it = std::find(ws.begin(), ws.end(), w);
  if (it != ws.end()) ws.erase(it);
}

Timer::Timer(Clock& clock, Duration d) {
  // The callback holds a copy that shares the signal, not the Timer, so it does not depend on the
  // Timer's lifetime.
  Event e = expired_;
  handle_ = clock.AfterFunc(d, [e] { e.Fire(); });
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return handle_ && handle_->Stop(); }

TimerCase::TimerCase(Clock& clock, Duration d) : clock_(clock), immediate_(d <= Duration::zero()) {
  if (immediate_) return;
  if (&clock == &RealClock()) {
    real_ = true;
    due_ = std::chrono::steady_clock::now() + d;
    return;
  }
  timer_ = std::make_unique<Timer>(clock, d);
  event_case_ = std::make_unique<EventCase>(timer_->Expired());
}

bool TimerCase::Poll() {
  if (immediate_) return true;
  if (timer_ && timer_->Expired().Fired()) return true;
  return real_ && !stopped_ && std::chrono::steady_clock::now() >= due_;
}

bool TimerCase::TakeDeadline(std::chrono::steady_clock::time_point* due) {
  if (!real_ || stopped_ || timer_) return false;
  watched_ = true;
  *due = due_;
  return true;
}

void TimerCase::Subscribe(Waiter* w) {
  // The mark covers one Subscribe only, so a later waiter that does not watch the time still gets
  // a timer.
  if (std::exchange(watched_, false)) return;
  if (real_ && !stopped_ && !timer_) {
    // A waiter that does not watch the time: a timer notifies it.
    const auto left = std::chrono::duration_cast<Duration>(due_ - std::chrono::steady_clock::now());
    // A due time already past, say by 3 ms, leaves a negative rest; one tick keeps the delay
    // positive.
    timer_ = std::make_unique<Timer>(clock_, std::max(left, Duration(1)));
    event_case_ = std::make_unique<EventCase>(timer_->Expired());
  }
  if (event_case_) event_case_->Subscribe(w);
}

void TimerCase::Unsubscribe(Waiter* w) {
  if (event_case_) event_case_->Unsubscribe(w);
}

void TimerCase::Stop() {
  // Makes Poll ignore the due time; a delay of zero or less, or an expiry already signalled, still
  // polls as ready.
  stopped_ = true;
  if (timer_) timer_->Stop();
}

}  // namespace vivodareze
