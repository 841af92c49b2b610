#include "tasks/shard/write_window.h"

#include "platform/runtime/executor.h"
#include "tasks/shard/send_state_machine.h"

namespace vivodareze::tasks::shard {

struct writeWindow::entry {
  explicit entry(CancelContext child) : scope(std::move(child)) {}
  CancelScope scope;
  writeWindow::Settler settle;
  bool ended = false;  // under the window's lock
  Error err;
};

writeWindow::writeWindow(size_t limit, log::Logger log, std::function<void()> finished)
    : limit_(std::max<size_t>(limit, 1)), log_(std::move(log)), finished_(std::move(finished)) {}

writeWindow::~writeWindow() { Abandon(); }

writeWindow::ProcessResult writeWindow::Start(const Context& ctx, Write write, Settler settle_fn) {
  ProcessResult out = settle(ctx, false, 0);
  if (out.err) return out;
  // Room for this one: the oldest are settled (waited for) first.
  ProcessResult room = settle(ctx, true, limit_ - 1);
  out.dataChanged = out.dataChanged || room.dataChanged;
  if (room.err) {
    room.dataChanged = out.dataChanged;
    return room;
  }
  auto e = std::make_shared<entry>(WithCancel(ctx));
  e->settle = std::move(settle_fn);
  {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  }
  // The job holds what it uses after its entry is marked ended: the window
  // may be gone by then.
  auto job = [this, e, write = std::move(write), finished = finished_, log = log_] {
    Error err = New("document write ended by an exception");
    Guarded(log, "document write", [&] { err = write(e->scope.ctx()); });
    // Notified under the lock, finished too: the window (and whoever waits
    // for its writes to end before going away) cannot end before this
    // returns.
    std::lock_guard lock(mu_);
    e->ended = true;
    e->err = std::move(err);
    ended_.notify_all();
    if (finished) finished();
  };
  if (auto submitted = Executor::Shared().Submit(job); !submitted) {
    log_.Debug().Err(submitted.error()).Msg("no thread for a document write, writing on the caller's");
    job();
  }
  return out;
}

writeWindow::ProcessResult writeWindow::Settle(const Context& ctx, bool wait) { return settle(ctx, wait, 0); }

writeWindow::ProcessResult writeWindow::settle(const Context& ctx, bool wait, size_t keep_below) {
  ProcessResult out;
  for (;;) {
    std::shared_ptr<entry> front;
    {
      std::unique_lock lock(mu_);
      if (entries_.empty()) return out;
      if (!entries_.front()->ended) {
        if (!wait || entries_.size() <= keep_below) return out;
        ended_.wait(lock, [&] { return entries_.front()->ended; });
      }
      front = std::move(entries_.front());
      entries_.pop_front();
    }
    if (!front->err) {
      ProcessResult r = front->settle(ctx, Error());
      out.dataChanged = out.dataChanged || r.dataChanged;
      continue;
    }
    // The writes after a failed one are not wanted (the machine starts over
    // or fails), but they must have ended before the failure is settled:
    // a truncation of the shard must not be overtaken by them.
    for (auto& later : cancelAll()) {
      if (!later->err) {
        out.dataChanged = later->settle(ctx, Error()).dataChanged || out.dataChanged;
      } else if (!ctx.IsDone()) {
        log_.Debug().Err(later->err).Msg("document write after a failed one dropped");
      }
    }
    ProcessResult failed = front->settle(ctx, front->err);
    failed.dataChanged = out.dataChanged;
    return failed;
  }
}

void writeWindow::Abandon() { cancelAll(); }

std::deque<std::shared_ptr<writeWindow::entry>> writeWindow::cancelAll() {
  std::deque<std::shared_ptr<entry>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(entries_);
  }
  for (auto& e : all) e->scope.Cancel();
  std::unique_lock lock(mu_);
  for (auto& e : all) ended_.wait(lock, [&] { return e->ended; });
  return all;
}

bool writeWindow::Idle() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

size_t writeWindow::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vivodareze::tasks::shard
