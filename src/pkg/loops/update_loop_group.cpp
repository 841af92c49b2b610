#include "pkg/loops/update_loop_group.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/event.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::loops {
namespace {

// A job that could not be handed to the executor (no thread to be had) is
// offered again after this long, on the real clock: the loop's own clock may
// be a test's, which moves only when told.
constexpr Duration kSubmitRetry = milliseconds(100);

class Loop;

// What the group and its loops share; it outlives whichever of them ends last.
struct Core {
  Core(Executor& e, std::shared_ptr<WorkerPool> w) : executor(&e), workers(std::move(w)) {}
  Executor* executor;
  std::shared_ptr<WorkerPool> workers;
  std::mutex mu;
  std::condition_variable all_ended;
  std::unordered_map<std::string, std::shared_ptr<Loop>> loops;
  bool closed = false;

  // Under mu.
  void CloseWorkersWhenIdleLocked() {
    if (closed && workers && loops.empty()) workers->Close();
  }
};

// Wakes its loop when an event it waits on fires (called under the event's
// lock: it only hands the loop to the executor).
class Wake : public Waiter {
 public:
  explicit Wake(Loop* loop) : loop_(loop) {}
  void Notify() override;

 private:
  Loop* loop_;
};

// One loop of the group. Its passes run as jobs on the executor; between
// passes it holds no thread, only a timer on its context's clock and a place
// among the waiters of its trigger and of the end of its context.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(std::shared_ptr<Core> core, std::string key, RunOnceFunc run_once, Context ctx, CancelFunc cancel,
       trigger::TriggerGroup& tg)
      : core_(std::move(core)),
        key_(std::move(key)),
        loop_{std::move(run_once), core_->workers},
        ctx_(std::move(ctx)),
        gauged_(ctx_),
        cancel_(std::move(cancel)),
        tg_(tg),
        trigger_(tg.Add()),
        wake_(this) {}

  void Cancel() { cancel_(); }

  // Runs the next pass soon, on the executor.
  void Schedule() {
    auto self = shared_from_this();
    auto submitted = core_->executor->Submit([self] { self->Resume(); });
    if (!submitted) {
      std::lock_guard lock(retry_mu_);
      retry_ = RealClock().AfterFunc(kSubmitRetry, [self] { self->Schedule(); });
    }
  }

  // Called from a waiter or the timer: the first of them resumes the loop.
  void Woken() {
    if (woken_.exchange(true)) return;
    gauged_.Wake();
    Schedule();
  }

 private:
  void Resume() {
    Disarm();
    // A wait that ended with the context ends the loop; the first pass runs
    // whatever the context, as UpdateLoop::Run does.
    if (waited_ && ctx_.IsDone()) return Finish();
    Result<RunOnceResult> pass;
    try {
      GaugedJobLoop::PassScope on_this_thread(gauged_);
      pass = loop_.Pass(ctx_, delay_);
    } catch (...) {
      // A pass that throws ends its loop, as one that answers stop: the
      // group must not wait for it forever.
      return Finish();
    }
    if (!pass) return Finish();
    delay_ = pass->delay;
    if (!pass->continue_loop) return Finish();
    if (delay_ == Duration::zero()) {
      if (ctx_.IsDone()) return Finish();
      return Schedule();
    }
    Arm(delay_);
  }

  // Waits for the first of the delay, the trigger and the end of the context
  // without a thread.
  void Arm(Duration delay) {
    // The delay counts from the end of the pass: once parked, a test's clock
    // may move on before the timer below is set.
    const Time due = ctx_.clock().Now() + delay;
    std::lock_guard lock(mu_);
    // Parked before any source can wake it, so that the waker counts the wake.
    gauged_.Park();
    waited_ = true;
    woken_ = false;
    done_.emplace(ctx_.Done());
    triggered_.emplace(trigger_->Done());
    done_->Subscribe(&wake_);
    triggered_->Subscribe(&wake_);
    auto self = shared_from_this();
    timer_ = ctx_.clock().AfterFunc(due - ctx_.clock().Now(), [self] { self->Woken(); });
    // Ready before the subscriptions were in place: no one would notify.
    if (done_->Poll() || triggered_->Poll()) Woken();
  }

  void Disarm() {
    std::lock_guard lock(mu_);
    if (done_) done_->Unsubscribe(&wake_);
    if (triggered_) triggered_->Unsubscribe(&wake_);
    done_.reset();
    triggered_.reset();
    if (timer_) timer_->Stop();
    timer_.reset();
    std::lock_guard retry_lock(retry_mu_);
    retry_.reset();
  }

  void Finish() {
    Disarm();
    tg_.Remove(trigger_);
    cancel_();  // the parent forgets the loop's context
    // The pass function and what it holds go now, before the group learns
    // that the loop has ended: whoever waits for that may tear down what the
    // function points to.
    loop_ = UpdateLoop{};
    std::shared_ptr<Core> core = core_;
    std::lock_guard lock(core->mu);
    if (auto it = core->loops.find(key_); it != core->loops.end() && it->second.get() == this) {
      core->loops.erase(it);
    }
    core->CloseWorkersWhenIdleLocked();
    core->all_ended.notify_all();
    gauged_.Leave();
  }

  const std::shared_ptr<Core> core_;
  const std::string key_;
  UpdateLoop loop_;  // Resume's alone
  const Context ctx_;
  // Counted from Add (in the adder's thread) until Finish; parked while armed.
  GaugedJobLoop gauged_;
  CancelFunc cancel_;
  trigger::TriggerGroup& tg_;
  const std::shared_ptr<trigger::Trigger> trigger_;
  Duration delay_ = milliseconds(1);
  bool waited_ = false;  // Resume's alone, like delay_

  std::mutex mu_;  // the wait's state below
  Wake wake_;
  std::optional<EventCase> done_;
  std::optional<EventCase> triggered_;
  std::unique_ptr<TimerHandle> timer_;
  std::atomic<bool> woken_{false};
  std::mutex retry_mu_;
  std::unique_ptr<TimerHandle> retry_;
};

void Wake::Notify() { loop_->Woken(); }

class UpdateLoopGroupImpl : public UpdateLoopGroup {
 public:
  UpdateLoopGroupImpl(std::shared_ptr<WorkerPool> workers, Executor& executor)
      : core_(std::make_shared<Core>(executor, std::move(workers))) {}

  ~UpdateLoopGroupImpl() override {
    std::vector<std::shared_ptr<Loop>> running;
    {
      std::lock_guard lock(core_->mu);
      for (auto& [key, loop] : core_->loops) running.push_back(loop);
    }
    for (auto& loop : running) loop->Cancel();
    running.clear();
    std::unique_lock lock(core_->mu);
    core_->all_ended.wait(lock, [&] { return core_->loops.empty(); });
  }

  void Add(const Context& ctx, const std::string& key, RunOnceFunc run_once, trigger::TriggerGroup& tg) override {
    std::shared_ptr<Loop> loop;
    {
      std::lock_guard lock(core_->mu);
      if (core_->loops.contains(key)) return;
      auto [loop_ctx, cancel] = WithCancel(ctx);
      loop = std::make_shared<Loop>(core_, key, std::move(run_once), loop_ctx, cancel, tg);
      core_->loops.emplace(key, loop);
    }
    loop->Schedule();
  }

  void Close() override {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->CloseWorkersWhenIdleLocked();
  }

  bool Exists(const std::string& key) override {
    std::lock_guard lock(core_->mu);
    return core_->loops.contains(key);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers, Executor& executor) {
  return std::make_unique<UpdateLoopGroupImpl>(std::move(workers), executor);
}

std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers) {
  return NewUpdateLoopGroup(std::move(workers), Executor::Shared());
}

}  // namespace vivodareze::loops
