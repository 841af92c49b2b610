#include "platform/runtime/loop_gauge.h"

#include <atomic>

namespace vivodareze {

namespace {

const ContextKey<LoopGauge*> kLoopGauge("loop gauge");
const ContextKey<std::shared_ptr<LoopStart::Membership>> kLoopStart("loop start");

// The gauge of the loop whose pass the thread runs; null on other threads.
thread_local LoopGauge* t_loop_gauge = nullptr;

// The waiter of a parked loop. It counts the loop as running in Notify, which
// the source calls under its own lock inside the call that made it ready
// (Event::Fire, a manual clock's Advance), so the count changes before that
// call returns. A source that signalled after the last poll keeps the loop
// from parking: it polls again instead.
class Parker final : public Waiter {
 public:
  explicit Parker(LoopGauge& gauge, void (*change)(LoopGauge&, int)) : gauge_(gauge), change_(change) {}

  void Notify() override {
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
      if (parked_) {
        parked_ = false;
        change_(gauge_, +1);
      }
    }
    Waiter::Notify();
  }

  // False when a source signalled since the last call: poll again first.
  bool Park() {
    std::lock_guard lock(mu_);
    if (std::exchange(signalled_, false)) return false;
    parked_ = true;
    change_(gauge_, -1);
    return true;
  }

  // Counts the loop running again when no Notify did (a source found ready
  // by a poll that no Notify announced to this waiter).
  void Resume() {
    std::lock_guard lock(mu_);
    if (std::exchange(parked_, false)) change_(gauge_, +1);
  }

 private:
  LoopGauge& gauge_;
  void (*change_)(LoopGauge&, int);
  std::mutex mu_;
  bool parked_ = false;
  bool signalled_ = false;
};

}  // namespace

int LoopGauge::Loops() const {
  std::lock_guard lock(mu_);
  return loops_;
}

int LoopGauge::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int LoopGauge::Calling() const {
  std::lock_guard lock(mu_);
  return calling_;
}

uint64_t LoopGauge::Wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

bool LoopGauge::AwaitParked(int loops, std::chrono::milliseconds limit) const { return Await(loops, false, limit); }

bool LoopGauge::AwaitQuiet(int loops, std::chrono::milliseconds limit) const { return Await(loops, true, limit); }

bool LoopGauge::Await(int loops, bool calls_park, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    const int busy = calls_park ? running_ - calling_ : running_;
    return loops_ >= loops && busy <= 0 && (calls_park || calling_ == 0);
  });
}

void LoopGauge::Change(int loops, int running, int calling, int wakes) {
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    loops_ += loops;
    running_ += running;
    calling_ += calling;
    wakes_ += static_cast<uint64_t>(wakes);
    quiet = running_ - calling_ <= 0;
  }
  // A waiter can only be satisfied once no loop runs outside a call: the
  // changes of a busy gauge wake no one.
  if (quiet) changed_.notify_all();
}

Context WithLoopGauge(const Context& parent, LoopGauge& gauge) { return WithValue(parent, kLoopGauge, &gauge); }

LoopGauge* LoopGaugeOf(const Context& ctx) {
  auto* g = ctx.Value(kLoopGauge);
  return g ? *g : nullptr;
}

// A membership counted running since its LoopStart; taken over at most once.
struct LoopStart::Membership {
  explicit Membership(LoopGauge& g) : gauge(g) {}
  bool Take() { return !taken.exchange(true); }
  LoopGauge& gauge;
  std::atomic<bool> taken{false};
};

GaugedLoop::GaugedLoop(const Context& ctx) : gauge_(LoopGaugeOf(ctx)), outer_(t_loop_gauge) {
  if (gauge_ == nullptr) return;
  t_loop_gauge = gauge_;
  const auto* started = ctx.Value(kLoopStart);
  if (started && &(*started)->gauge == gauge_ && (*started)->Take()) return;
  gauge_->Change(1, 1, 0, 0);
}

GaugedLoop::~GaugedLoop() {
  if (gauge_ == nullptr) return;
  t_loop_gauge = outer_;
  gauge_->Change(-1, -1, 0, 0);
}

size_t GaugedLoop::Park(std::span<Waitable* const> sources) { return LoopGauge::Park(gauge_, sources); }

size_t ParkAny(std::span<Waitable* const> sources) { return LoopGauge::Park(t_loop_gauge, sources); }

size_t GaugedLoop::Park(std::initializer_list<Waitable*> sources) {
  return Park(std::span<Waitable* const>(sources.begin(), sources.size()));
}

size_t ParkAny(std::initializer_list<Waitable*> sources) {
  return ParkAny(std::span<Waitable* const>(sources.begin(), sources.size()));
}

size_t LoopGauge::Park(LoopGauge* gauge, std::span<Waitable* const> sources) {
  if (gauge == nullptr) return WaitAny(sources);
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->Poll()) return i;
  }
  Parker waiter(*gauge, [](LoopGauge& g, int d) { g.Change(0, d, 0, d > 0 ? 1 : 0); });
  for (auto* s : sources) s->Subscribe(&waiter);
  size_t found = sources.size();
  for (;;) {
    // Poll after subscribing, so that a source that became ready in between
    // is not missed.
    for (size_t i = 0; i < sources.size() && found == sources.size(); ++i) {
      if (sources[i]->Poll()) found = i;
    }
    if (found != sources.size()) break;
    if (waiter.Park()) waiter.Wait();
  }
  waiter.Resume();
  for (auto* s : sources) s->Unsubscribe(&waiter);
  return found;
}

LoopStart::LoopStart(const Context& starter_ctx) {
  if (auto* gauge = LoopGaugeOf(starter_ctx)) {
    membership_ = std::make_shared<Membership>(*gauge);
    gauge->Change(1, 1, 0, 0);
  }
}

LoopStart::~LoopStart() {
  if (membership_ && membership_->Take()) membership_->gauge.Change(-1, -1, 0, 0);
}

Context LoopStart::Pass(const Context& loop_ctx) const {
  if (!membership_) return loop_ctx;
  return WithValue(loop_ctx, kLoopStart, membership_);
}

GaugedJobLoop::GaugedJobLoop(const Context& ctx) : gauge_(LoopGaugeOf(ctx)) {
  if (gauge_) gauge_->Change(1, 1, 0, 0);
}

void GaugedJobLoop::Park() {
  std::lock_guard lock(mu_);
  if (gauge_ == nullptr || parked_) return;
  parked_ = true;
  gauge_->Change(0, -1, 0, 0);
}

void GaugedJobLoop::Wake() {
  std::lock_guard lock(mu_);
  if (gauge_ == nullptr || !parked_) return;
  parked_ = false;
  gauge_->Change(0, 1, 0, 1);
}

GaugedJobLoop::PassScope::PassScope(GaugedJobLoop& loop) : outer_(t_loop_gauge) {
  std::lock_guard lock(loop.mu_);
  if (loop.gauge_) t_loop_gauge = loop.gauge_;
}

GaugedJobLoop::PassScope::~PassScope() { t_loop_gauge = outer_; }

void GaugedJobLoop::Leave() {
  std::lock_guard lock(mu_);
  if (gauge_ == nullptr) return;
  gauge_->Change(-1, parked_ ? 0 : -1, 0, 0);
  gauge_ = nullptr;
}

// Ends the call's count once: at the end of its context (in the call that
// ended it) or when the call returns.
class GaugedCall::Mark final : public Waiter {
 public:
  explicit Mark(LoopGauge& gauge) : gauge_(gauge) { gauge_.Change(0, 0, 1, 0); }
  void Notify() override { End(); }
  void End() {
    if (!ended_.exchange(true)) gauge_.Change(0, 0, -1, 0);
  }

 private:
  LoopGauge& gauge_;
  std::atomic<bool> ended_{false};
};

GaugedCall::GaugedCall(const Context& call_ctx) : gauge_(LoopGaugeOf(call_ctx)) {
  if (gauge_ == nullptr) return;
  mark_ = std::make_unique<Mark>(*gauge_);
  done_ = std::make_unique<EventCase>(call_ctx.Done());
  done_->Subscribe(mark_.get());
  if (done_->Poll()) mark_->End();
}

GaugedCall::~GaugedCall() {
  if (gauge_ == nullptr) return;
  done_->Unsubscribe(mark_.get());
  mark_->End();
}

}  // namespace vivodareze
