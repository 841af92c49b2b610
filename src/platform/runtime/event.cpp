#include "platform/runtime/event.h"

#include <algorithm>

namespace vivodareze {

void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_one();
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

size_t WaitAny(std::span<Waitable* const> sources) {
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->Poll()) return i;
  }
  Waiter waiter;
  for (auto* s : sources) s->Subscribe(&waiter);
  size_t found = sources.size();
  while (found == sources.size()) {
    // Poll after subscribing, so that a source that became ready in between
    // is not missed.
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->Poll()) {
        found = i;
        break;
      }
    }
    if (found == sources.size()) waiter.Wait();
  }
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
  Event e = expired_;
  handle_ = clock.AfterFunc(d, [e] { e.Fire(); });
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return handle_ && handle_->Stop(); }

TimerCase::TimerCase(Clock& clock, Duration d) : immediate_(d <= Duration::zero()) {
  if (!immediate_) {
    timer_ = std::make_unique<Timer>(clock, d);
    event_case_ = std::make_unique<EventCase>(timer_->Expired());
  }
}

void TimerCase::Subscribe(Waiter* w) {
  if (event_case_) event_case_->Subscribe(w);
}

void TimerCase::Unsubscribe(Waiter* w) {
  if (event_case_) event_case_->Unsubscribe(w);
}

void TimerCase::Stop() {
  if (timer_) timer_->Stop();
}

}  // namespace vivodareze
