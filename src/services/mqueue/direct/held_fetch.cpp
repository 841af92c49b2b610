#include "services/mqueue/direct/held_fetch.h"

#include <utility>

namespace vivodareze::services::mqueue::direct {

void HeldFetch::WatchContext() {
  {
    std::lock_guard lock(mu_);
    watching_ = true;
  }
  ctx_done_.Subscribe(this);
  // Ended before the subscription: no notice will come.
  if (ctx_.IsDone()) Complete(Failure(ctx_.Err()));
}

void HeldFetch::Hold(Duration hold, std::function<FetchAnswer()> at_end) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  // A timer of the clock runs its function outside the clock's lock and on
  // its own thread (hold > 0), so taking this fetch's lock there is safe.
  timer_ = ctx_.clock().AfterFunc(hold, [self = shared_from_this(), at_end = std::move(at_end)] {
    if (!self->Finished()) self->Complete(at_end());
  });
}

bool HeldFetch::Complete(FetchAnswer answer) { return Finish(std::move(answer), false); }

bool HeldFetch::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

void HeldFetch::SetTopicKnown() {
  std::lock_guard lock(mu_);
  topic_known_ = true;
}

bool HeldFetch::TopicKnown() {
  std::lock_guard lock(mu_);
  return topic_known_;
}

void HeldFetch::Notify() {
  // Whatever else holds this fetch may let it go once it is answered.
  auto self = shared_from_this();
  Finish(Failure(ctx_.Err()), true);
}

bool HeldFetch::Finish(FetchAnswer answer, bool from_context) {
  FetchDone done;
  std::unique_ptr<TimerHandle> timer;
  bool watching;
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    finished_ = true;
    done = std::move(done_);
    timer = std::move(timer_);
    watching = watching_;
  }
  if (timer) timer->Stop();
  // The context's end notifies under its own lock, and never again: only
  // the other completions leave its list (which also waits for a notice
  // under way, so this fetch outlives it).
  if (watching && !from_context) ctx_done_.Unsubscribe(this);
  try {
    if (done) done(std::move(answer));
  } catch (...) {
    // The taker's failure is its own; the fetch is answered either way.
  }
  return true;
}

}  // namespace vivodareze::services::mqueue::direct
