#include "services/mqueue/receive_budget.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/runtime/event.h"
#include "platform/runtime/executor.h"

namespace vivodareze::services::mqueue {

namespace {

// Runs fn on an executor thread, or here when none takes it.
void Later(std::function<void()> fn) {
  if (!Executor::Shared().Submit(fn)) fn();
}

}  // namespace

// One request waiting for room. It listens to its context's end: Notify runs
// under the event's lock, so the request is dropped from an executor job.
struct ReceiveBudget::State : std::enable_shared_from_this<ReceiveBudget::State> {
  struct Request final : Waiter, std::enable_shared_from_this<Request> {
    Request(std::weak_ptr<State> s, const Context& c, int64_t bytes, Granted g)
        : state(std::move(s)), ctx(c), n(bytes), granted(std::move(g)), done(c.Done()) {}
    void Notify() override {
      std::weak_ptr<Request> weak = weak_from_this();
      Later([weak] {
        if (auto self = weak.lock()) {
          if (auto s = self->state.lock()) s->Cancel(self);
        }
      });
    }
    std::weak_ptr<State> state;
    Context ctx;
    int64_t n;
    Granted granted;
    EventCase done;
  };

  explicit State(int64_t l) : limit(l) {}

  bool FitsLocked(int64_t n) const { return held == 0 || held + n <= limit; }
  void AddLocked(int64_t n) {
    held += n;
    peak = std::max(peak, held);
  }

  // Takes n bytes back and grants the waiting requests that fit now.
  void Release(int64_t n) {
    if (n == 0) return;
    std::vector<std::shared_ptr<Request>> grant;
    {
      std::lock_guard lock(mu);
      held -= n;
      GrantLocked(grant);
    }
    Deliver(std::move(grant));
  }

  // The requests that fit, in order: one that does not fit holds up the
  // large ones after it, so that it is not passed forever; small ones pass it
  // while they fit.
  void GrantLocked(std::vector<std::shared_ptr<Request>>& grant) {
    bool blocked = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      const int64_t n = (*it)->n;
      if ((!blocked || Small(n)) && FitsLocked(n)) {
        AddLocked(n);
        grant.push_back(std::move(*it));
        it = waiting.erase(it);
        continue;
      }
      blocked = true;
      ++it;
    }
  }

  // A request this small (the fetch of an idle or streaming topic, not a
  // copy's) is not held up by a large one that waits.
  bool Small(int64_t n) const { return n <= limit / 16; }

  void Deliver(std::vector<std::shared_ptr<Request>> grant) {
    if (grant.empty()) return;
    auto self = shared_from_this();
    Later([self, grant = std::move(grant)] {
      for (const auto& r : grant) {
        r->done.Unsubscribe(r.get());
        r->granted(Ticket(self, r->n));
      }
    });
  }

  void Cancel(const std::shared_ptr<Request>& r) {
    std::vector<std::shared_ptr<Request>> grant;
    {
      std::lock_guard lock(mu);
      auto it = std::find(waiting.begin(), waiting.end(), r);
      if (it == waiting.end()) return;  // granted meanwhile
      waiting.erase(it);
      GrantLocked(grant);
    }
    r->done.Unsubscribe(r.get());
    r->granted(Failure(r->ctx.Err()));
    Deliver(std::move(grant));
  }

  const int64_t limit;
  mutable std::mutex mu;
  int64_t held = 0;
  int64_t peak = 0;
  std::deque<std::shared_ptr<Request>> waiting;
};

ReceiveBudget::Ticket& ReceiveBudget::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

void ReceiveBudget::Ticket::Resize(int64_t n) {
  n = std::max<int64_t>(n, 0);
  if (!state_ || n == bytes_) return;
  if (n < bytes_) {
    const int64_t back = bytes_ - n;
    bytes_ = n;
    state_->Release(back);
    return;
  }
  std::lock_guard lock(state_->mu);
  state_->AddLocked(n - bytes_);
  bytes_ = n;
}

ReceiveBudget::Ticket ReceiveBudget::Ticket::Split(int64_t n) {
  n = std::clamp<int64_t>(n, 0, bytes_);
  bytes_ -= n;
  return Ticket(state_, n);
}

void ReceiveBudget::Ticket::Reset() {
  if (state_) state_->Release(bytes_);
  bytes_ = 0;
  state_.reset();
}

ReceiveBudget::ReceiveBudget(int64_t limit) : state_(std::make_shared<State>(limit)) {}

// Tickets out keep the state; waiting requests are ended here.
ReceiveBudget::~ReceiveBudget() {
  std::deque<std::shared_ptr<State::Request>> waiting;
  {
    std::lock_guard lock(state_->mu);
    waiting.swap(state_->waiting);
  }
  for (const auto& r : waiting) {
    r->done.Unsubscribe(r.get());
    r->granted(Failure(New("the receive budget is gone")));
  }
}

ReceiveBudget& ReceiveBudget::Process() {
  // Never destroyed: tickets are given back until the process's very end.
  static ReceiveBudget* const budget = new ReceiveBudget(kReceiveBudgetBytes);
  return *budget;
}

void ReceiveBudget::Acquire(const Context& ctx, int64_t n, Granted granted) {
  n = std::max<int64_t>(n, 0);
  auto r = std::make_shared<State::Request>(state_, ctx, n, std::move(granted));
  // Listening before it is queued: a grant may come from another thread at
  // once, and it stops the listening.
  r->done.Subscribe(r.get());
  bool now = false;
  {
    std::lock_guard lock(state_->mu);
    if ((state_->waiting.empty() || state_->Small(n)) && state_->FitsLocked(n)) {
      state_->AddLocked(n);
      now = true;
    } else {
      state_->waiting.push_back(r);
    }
  }
  if (now) {
    r->done.Unsubscribe(r.get());
    return r->granted(Ticket(state_, n));
  }
  // Ended before it was queued: its end's job may have found nothing.
  if (r->done.Poll()) state_->Cancel(r);
}

ReceiveBudget::Ticket ReceiveBudget::Charge(int64_t n) {
  n = std::max<int64_t>(n, 0);
  std::lock_guard lock(state_->mu);
  state_->AddLocked(n);
  return Ticket(state_, n);
}

int64_t ReceiveBudget::Limit() const { return state_->limit; }

int64_t ReceiveBudget::Held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

int64_t ReceiveBudget::Peak() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

size_t ReceiveBudget::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

}  // namespace vivodareze::services::mqueue
