// Background loops that repeat a pass function.
//
// Each pass says whether the loop goes on and how long to wait before the
// next one; a trigger wakes the loop early, and an optional pool of run
// tokens bounds how many passes of many loops run at the same moment.
#pragma once

#include <functional>
#include <memory>

#include "pkg/trigger/trigger.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::loops {

// What a pass answers: whether the loop continues, and the delay before the
// next pass (zero: at once, without looking at the trigger).
struct RunOnceResult {
  bool continue_loop;
  Duration delay;
};

// One pass. last_delay is the delay the previous pass returned (1 ms before
// the first pass).
using RunOnceFunc = std::function<RunOnceResult(const Context& ctx, Duration last_delay)>;

// A run token.
using Worker = int;

// A bounded queue of run tokens shared by the loops of a group.
class WorkerPool {
 public:
  // A pool holding the tokens 0 to num_workers - 1.
  explicit WorkerPool(int num_workers);

  // Takes a token, waiting while none is free. Fails with ctx's error when ctx
  // ends first, or with ErrWorkerPoolClosed once the pool is closed.
  Result<Worker> Take(const Context& ctx);
  // Gives a token back (dropped once the pool is closed).
  void Put(Worker w);
  void Close() { tokens_.Close(); }
  bool Closed() { return tokens_.Closed(); }

 private:
  Channel<Worker> tokens_;
};

extern const Error ErrWorkerPoolClosed;  // "worker pool closed"

std::shared_ptr<WorkerPool> NewWorkerPool(int num_workers);

struct UpdateLoop {
  RunOnceFunc RunOnce;
  std::shared_ptr<WorkerPool> workers;  // null: passes run without tokens

  // Runs the loop on the caller's thread until a pass says stop (no error) or
  // ctx ends (ctx's error, text unchanged).
  Result<void> Run(const Context& ctx, trigger::Trigger& t) const;
  // One pass, holding a run token while it runs when there is a pool: the
  // pass's answer, or the error of taking the token.
  Result<RunOnceResult> Pass(const Context& ctx, Duration last_delay) const;
};

}  // namespace vivodareze::loops
