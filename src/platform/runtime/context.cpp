/*
 * Builds contexts as nodes linked to their parents, with cancellation kept apart in shared
 * CancelState objects. Deriving a node copies the parent's clock, deadline and state pointer; a
 * cancellable one then gets a state of its own, registered with the parent's. Ending a state
 * travels down the children lists, while value lookup travels up the parent links. Timers, cancel
 * functions and child-to-parent links hold a state only weakly, so they never keep a dropped
 * context alive.
 */
#include "platform/runtime/context.h"

#include <algorithm>

namespace vivodareze {

namespace {
class DeadlineExceededError : public ErrorNode {
 public:
  std::string Text() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};
}  // namespace

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = MakeError<DeadlineExceededError>();

struct Context::Node::CancelState {
  std::mutex mu;
  Event done;
  Error err;
  std::vector<std::shared_ptr<CancelState>> children;
  std::weak_ptr<CancelState> parent;  // the nearest cancellable ancestor
  std::unique_ptr<TimerHandle> timer;

  // A context dropped without being cancelled leaves no timer behind.
  ~CancelState() {
    if (timer) timer->Stop();
  }

  // The first call to set err wins and does the rest; later calls return at once. Children and
  // timer are taken out under mu but ended after its release, because each child locks its own mu
  // and RemoveChild locks the parent's, so no two are held together.
  void Cancel(Error cause, bool detach_from_parent) {
    std::vector<std::shared_ptr<CancelState>> kids;
    std::unique_ptr<TimerHandle> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(cause);
      kids.swap(children);
      t = std::move(timer);
    }
    // err is set before the event fires, so a waiter woken by done finds the reason in Err().
    done.Fire();
    if (t) t->Stop();
    // Children need no detaching: the swap has already emptied this list.
    for (auto& k : kids) k->Cancel(err, false);
    if (detach_from_parent) {
      if (auto p = parent.lock()) p->RemoveChild(this);
    }
  }

  void RemoveChild(CancelState* child) {
    std::lock_guard lock(mu);
    auto it = std::find_if(children.begin(), children.end(), [child](auto& c) { return c.get() == child; });
    if (it != children.end()) children.erase(it);
  }

  Error Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {
std::shared_ptr<Context::Node> MakeRoot(Clock& clock) {
  auto n = std::make_shared<Context::Node>();
  n->clock = &clock;
  return n;
}
}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Node> root = MakeRoot(RealClock());
  return Context(root);
}

Context Context::Background(Clock& clock) { return Context(MakeRoot(clock)); }

const Event& Context::Done() const {
  static const Event never = Event::Never();
  return n_->cancel ? n_->cancel->done : never;
}

Error Context::Err() const { return n_->cancel ? n_->cancel->Err() : Error(); }

std::optional<Time> Context::Deadline() const { return n_->deadline; }

Clock& Context::clock() const { return *n_->clock; }

const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<Context::Node> Derive(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node();
  n->clock = parent.node()->clock;
  n->cancel = parent.node()->cancel;
  n->deadline = parent.node()->deadline;
  return n;
}

CancelContext MakeCancellable(const Context& parent, std::optional<Time> deadline) {
  auto n = Derive(parent);
  auto state = std::make_shared<Context::Node::CancelState>();
  n->cancel = state;
  if (deadline && (!n->deadline || *deadline < *n->deadline)) n->deadline = deadline;

  if (auto pstate = parent.node()->cancel) {
    state->parent = pstate;
    // Testing err and registering under one lock leaves no gap: a concurrent Cancel of the parent
    // either finds the child in its list or is seen here.
    std::unique_lock lock(pstate->mu);
    if (pstate->err) {
      Error perr = pstate->err;
      lock.unlock();
      state->Cancel(perr, false);
    } else {
      pstate->children.push_back(state);
    }
  }

  if (deadline && !state->done.Fired()) {
    std::weak_ptr<Context::Node::CancelState> weak = state;
    // No lock is held here, so a callback that runs before AfterFunc returns can still take mu.
    // That matters for a deadline already past, where the delay is negative.
    auto handle = n->clock->AfterFunc(*deadline - n->clock->Now(), [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded, true);
    });
    {
      std::lock_guard lock(state->mu);
      if (!state->err) state->timer = std::move(handle);
    }
    // Ended meanwhile (its parent was cancelled): leave no timer behind.
    if (handle) handle->Stop();
  }

  std::weak_ptr<Context::Node::CancelState> weak = state;
  CancelFunc cancel([weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(std::move(cause), true);
  });
  return CancelContext{Context(n), std::move(cancel)};
}

}  // namespace

CancelContext WithCancel(const Context& parent) { return MakeCancellable(parent, std::nullopt); }

CancelContext WithDeadline(const Context& parent, Time deadline) { return MakeCancellable(parent, deadline); }

CancelContext WithTimeout(const Context& parent, Duration timeout) {
  return MakeCancellable(parent, parent.clock().Now() + timeout);
}

// Only the clock changes: the inherited deadline stays, and a timer armed by an ancestor stays on
// the clock it was started on.
Context WithClock(const Context& parent, Clock& clock) {
  auto n = Derive(parent);
  n->clock = &clock;
  return Context(n);
}

Context WithValueAny(const Context& parent, const void* key, std::any value) {
  auto n = Derive(parent);
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

}  // namespace vivodareze
