// The work of a shard task that runs on the task's own thread.
//
// A shard task owns one thread: the one its Run is called on, where its state
// machine takes its steps. Whatever else must enter the machine (a message of
// the incoming channel, a shard or collection notice, a batch of the
// write-ahead-log stream) is posted to the task's inbox by whoever brings it
// (a timer, the HTTP client's answer, a queue) and runs on that thread while
// the machine waits between steps: one job at a time, in the order posted,
// never beside a step. Waiting holds no other thread.
//
// The inbox travels in the context the task hands its machine (WithInbox);
// the step loop waits through WaitServing, which runs the posted jobs while
// it waits. Only that wait serves the inbox: waits inside a step (a retry's
// pause, a wait for room in a topic) do not, so no job runs while the
// machine's lock is held. Jobs posted after Close are dropped.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pkg/trigger/trigger.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze::tasks::shard {

class taskInbox {
 public:
  // failed: told what a job that ended by an exception threw (the job goes
  // no further, the others run on).
  explicit taskInbox(std::function<void(const char* what)> failed = {}) : failed_(std::move(failed)) {}
  taskInbox(const taskInbox&) = delete;
  taskInbox& operator=(const taskInbox&) = delete;

  // Queues the job; false (the job dropped) once the inbox is closed. Quick:
  // it may be called under another source's lock.
  bool Post(std::function<void()> job);
  // Waits until one of the sources is ready and answers its index; runs the
  // jobs posted meanwhile (and those queued already) on the calling thread.
  size_t ServeUntil(std::span<Waitable* const> sources);
  // Refuses further jobs and drops those queued.
  void Close();
  bool Closed();

 private:
  class Ready;
  void run(std::function<void()>& job);

  const std::function<void(const char*)> failed_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Waiter*> waiters_;
  bool closed_ = false;
};

// A context whose waits through WaitServing run the inbox's jobs.
Context WithInbox(const Context& parent, std::shared_ptr<taskInbox> inbox);
// The inbox of the context; null when it has none.
std::shared_ptr<taskInbox> InboxOf(const Context& ctx);

// WaitWithContextAndTrigger that runs the jobs of ctx's inbox meanwhile.
trigger::Action WaitServing(const Context& ctx, Duration delay, trigger::Trigger& t);

}  // namespace vivodareze::tasks::shard
