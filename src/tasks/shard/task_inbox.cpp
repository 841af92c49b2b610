#include "tasks/shard/task_inbox.h"

#include <algorithm>

#include "platform/runtime/loop_gauge.h"

namespace vivodareze::tasks::shard {

namespace {
const ContextKey<std::shared_ptr<taskInbox>> kInboxKey("shard.task-inbox");
}  // namespace

// Ready while a job is queued.
class taskInbox::Ready final : public Waitable {
 public:
  explicit Ready(taskInbox& inbox) : inbox_(inbox) {}
  bool Poll() override {
    std::lock_guard lock(inbox_.mu_);
    return !inbox_.jobs_.empty();
  }
  void Subscribe(Waiter* w) override {
    std::lock_guard lock(inbox_.mu_);
    inbox_.waiters_.push_back(w);
  }
  void Unsubscribe(Waiter* w) override {
    std::lock_guard lock(inbox_.mu_);
    std::erase(inbox_.waiters_, w);
  }

 private:
  taskInbox& inbox_;
};

bool taskInbox::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  for (Waiter* w : waiters_) w->Notify();
  return true;
}

size_t taskInbox::ServeUntil(std::span<Waitable* const> sources) {
  Ready ready(*this);
  std::vector<Waitable*> all(sources.begin(), sources.end());
  all.push_back(&ready);
  for (;;) {
    // The sources first: a job that made one of them ready is not followed
    // by the next job before the caller sees it.
    const size_t which = ParkAny(all);
    if (which < sources.size()) return which;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run(job);
      // A source made ready by the job ends the wait before the next one.
      bool source_ready = false;
      for (Waitable* s : sources) {
        if (s->Poll()) {
          source_ready = true;
          break;
        }
      }
      if (source_ready) break;
    }
  }
}

void taskInbox::run(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    if (failed_) failed_(e.what());
  } catch (...) {
    if (failed_) failed_("unknown exception");
  }
}

void taskInbox::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a job's captures may post or close on their way out.
}

bool taskInbox::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

Context WithInbox(const Context& parent, std::shared_ptr<taskInbox> inbox) {
  return WithValue(parent, kInboxKey, std::move(inbox));
}

std::shared_ptr<taskInbox> InboxOf(const Context& ctx) {
  const auto* inbox = ctx.Value(kInboxKey);
  return inbox != nullptr ? *inbox : nullptr;
}

trigger::Action WaitServing(const Context& ctx, Duration delay, trigger::Trigger& t) {
  std::shared_ptr<taskInbox> inbox = InboxOf(ctx);
  if (!inbox) return trigger::WaitWithContextAndTrigger(ctx, delay, t);
  TimerCase timer(ctx.clock(), delay);
  EventCase triggered(t.Done());
  ContextCase done(ctx);
  Waitable* sources[] = {&triggered, &timer, &done};
  switch (inbox->ServeUntil(sources)) {
    case 0:
      timer.Stop();
      return trigger::Action::Triggered;
    case 1:
      return trigger::Action::Expired;
    default:
      timer.Stop();
      return trigger::Action::ContextDone;
  }
}

}  // namespace vivodareze::tasks::shard
