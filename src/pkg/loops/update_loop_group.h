// Keyed background loops: at most one loop per key, all woken by one trigger
// group, each forgotten when it ends so that its key can be started again.
//
// A loop holds no thread of its own: each pass runs as a job on an executor,
// and between passes the loop waits as a timer on its context's clock and a
// subscription to its trigger and to the end of its context. A thousand idle
// loops cost a thousand timers, not a thousand threads; the passes that run
// at the same moment are bounded by the executor (and by the run tokens).
#pragma once

#include <memory>
#include <string>

#include "pkg/loops/update_loop.h"
#include "pkg/trigger/trigger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/executor.h"

namespace vivodareze::loops {

class UpdateLoopGroup {
 public:
  // Destroying a group cancels the loops still running and waits until each
  // has ended (a pass in progress first returns).
  virtual ~UpdateLoopGroup() = default;

  // Starts a loop under key unless one is registered there
  // (the running loop keeps its own pass function and context). The loop's
  // trigger is a member of tg while it runs; tg must outlive the loop.
  virtual void Add(const Context& ctx, const std::string& key, RunOnceFunc run_once, trigger::TriggerGroup& tg) = 0;
  // Marks the group closed; the worker pool is closed once no loop is left.
  // Running loops go on until their context ends or their pass says stop.
  virtual void Close() = 0;
  // Whether a loop is registered under key.
  virtual bool Exists(const std::string& key) = 0;
};

// A new, open group whose loops share the run tokens of workers (null: none)
// and run their passes on the executor (the process's shared one by default).
std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers);
std::unique_ptr<UpdateLoopGroup> NewUpdateLoopGroup(std::shared_ptr<WorkerPool> workers, Executor& executor);

}  // namespace vivodareze::loops
