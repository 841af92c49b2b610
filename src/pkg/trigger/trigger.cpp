#include "pkg/trigger/trigger.h"

#include <algorithm>

namespace vivodareze::trigger {

void Trigger::Fire() {
  std::lock_guard lock(mu_);
  ++pending_triggers_;
  if (done_) {
    done_->Fire();
    done_.reset();
  }
}

Event Trigger::Done() {
  std::lock_guard lock(mu_);
  // An event that a holder fired against the rules is never handed out again
  // as the current one: waiters would spin on it.
  if (!done_ || done_->Fired()) done_.emplace();
  if (pending_triggers_ > 0) {
    pending_triggers_ = 0;
    Event fired = std::move(*done_);
    done_.reset();
    fired.Fire();
    return fired;
  }
  return *done_;
}

std::shared_ptr<Trigger> TriggerGroup::Add() {
  auto t = std::make_shared<trigger::Trigger>();
  std::lock_guard lock(mu_);
  elements_.push_back(t);
  return t;
}

void TriggerGroup::Remove(const std::shared_ptr<trigger::Trigger>& t) {
  std::lock_guard lock(mu_);
  auto it = std::find(elements_.begin(), elements_.end(), t);
  if (it != elements_.end()) elements_.erase(it);
}

void TriggerGroup::Fire() {
  // The group lock is held while each member takes its own (group, then member).
  std::lock_guard lock(mu_);
  for (auto& t : elements_) t->Fire();
}

void Condition::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cond_.notify_all();
}

void Condition::Wait() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [this] { return set_; });
}

}  // namespace vivodareze::trigger
