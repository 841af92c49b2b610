/*
 * Repeats a pass until it answers stop, fails to get a run token or the context ends. Run calls
 * Pass, which borrows a token from the pool if there is one, and then waits for the returned delay
 * or the trigger.
 */
#include "pkg/loops/update_loop.h"

#include <algorithm>

#include "pkg/trigger/wait.h"

namespace vivodareze::loops {

const Error ErrWorkerPoolClosed = Sentinel("worker pool closed");

// The channel gets room for at least one token even when num_workers is zero or less; such a pool
// holds none, so Take waits for a Put, a close or the end of ctx.
WorkerPool::WorkerPool(int num_workers) : tokens_(static_cast<size_t>(std::max(num_workers, 1))) {
  for (Worker w = 0; w < num_workers; ++w) Put(w);
}

Result<Worker> WorkerPool::Take(const Context& ctx) {
  Received<Worker> r = tokens_.Recv(ctx);
  switch (r.status) {
    case RecvStatus::kValue:
      return *r.value;
    case RecvStatus::kClosed:
      return Failure(ErrWorkerPoolClosed);
    default:
      return Failure(ctx.Err());
  }
}

// There is room for every token, so returning a taken one does not block.
void WorkerPool::Put(Worker w) { (void)tokens_.TrySend(w); }

std::shared_ptr<WorkerPool> NewWorkerPool(int num_workers) { return std::make_shared<WorkerPool>(num_workers); }

namespace {
// Gives a run token back when the pass returns, however it returns.
class TokenReturn {
 public:
  TokenReturn(WorkerPool* pool, Worker w) : pool_(pool), w_(w) {}
  ~TokenReturn() {
    if (pool_) pool_->Put(w_);
  }
  TokenReturn(const TokenReturn&) = delete;
  TokenReturn& operator=(const TokenReturn&) = delete;

 private:
  WorkerPool* pool_;
  Worker w_;
};
}  // namespace

Result<RunOnceResult> UpdateLoop::Pass(const Context& ctx, Duration last_delay) const {
  if (!workers) return RunOnce(ctx, last_delay);
  Result<Worker> token = workers->Take(ctx);
  if (!token) return Failure(WithStack(token.error()));
  TokenReturn give_back(workers.get(), *token);
  return RunOnce(ctx, last_delay);
}

Result<void> UpdateLoop::Run(const Context& ctx, trigger::Trigger& t) const {
  Duration delay = milliseconds(1);
  for (;;) {
    Result<RunOnceResult> pass = Pass(ctx, delay);
    if (!pass) return Failure(pass.error());
    delay = pass->delay;
    if (!pass->continue_loop) return Ok();
    // Without a delay there is no wait to notice the end of the context, so it is checked
    // directly.
    if (delay != Duration::zero()) {
      if (trigger::WaitWithContextAndTrigger(ctx, delay, t) == trigger::Action::ContextDone) {
        return Failure(WithStack(ctx.Err()));
      }
    } else if (ctx.IsDone()) {
      return Failure(WithStack(ctx.Err()));
    }
  }
}

}  // namespace vivodareze::loops
