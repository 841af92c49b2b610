// Latched wake-up signals for long-running loops.
//
// A loop does one pass of work and then sleeps until the first of a delay, a
// wake-up from another thread, a value on a queue or cancellation. Trigger is
// the wake-up: it never loses one and collapses many into one. TriggerGroup
// fires a set of triggers together, and Condition is a one-shot flag with a
// blocking wait. All three are embedded by value and need no constructor
// arguments; none of them can be copied.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/event.h"

namespace vivodareze::trigger {

class Trigger {
 public:
  Trigger() = default;
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Records one wake-up and wakes every thread waiting on the current event.
  void Fire();
  // The same as Fire, so that a trigger can be handed out as a callback:
  // std::function<void()> f = std::ref(trigger);
  void operator()() { Fire(); }
  // A callback bound to this trigger (the trigger must outlive it).
  std::function<void()> Callback() {
    return [this] { Fire(); };
  }

  // The event to wait on; already signalled when a wake-up is pending (which
  // this call consumes). Until the next wake-up every caller gets the same
  // unsignalled event. Holders only wait on it; they never fire it.
  Event Done();

 private:
  std::mutex mu_;
  std::optional<Event> done_;
  int64_t pending_triggers_ = 0;
};

// Fires a set of triggers together. The group owns the members it makes; a
// member stays valid for whoever holds it after it was removed.
class TriggerGroup {
 public:
  TriggerGroup() = default;
  TriggerGroup(const TriggerGroup&) = delete;
  TriggerGroup& operator=(const TriggerGroup&) = delete;

  // A new member trigger, appended to the group.
  std::shared_ptr<trigger::Trigger> Add();
  // Removes the member (by identity); a trigger that is not a member changes
  // nothing.
  void Remove(const std::shared_ptr<trigger::Trigger>& t);
  // Fires every member, in the order they were added.
  void Fire();
  // The same as Fire.
  void Trigger() { Fire(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<trigger::Trigger>> elements_;
};

// A one-shot flag: Wait blocks until Set was called; it is never cleared.
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void Set();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool set_ = false;
};

}  // namespace vivodareze::trigger
