// Writes of documents into the target that run while the receive-shard
// machine fetches and reads the next answers: in an initial copy the
// target's writes take most of the time, and one answer at a time leaves the
// pipeline idle while each of them runs.
//
// At most `limit` writes run at once, each on a thread of the process's
// shared executor (a write that gets no thread runs on the caller's). What a
// write's end means for the machine (counters, truncating the shard,
// starting over, failing) is settled by the machine itself, under its lock,
// in the order the writes were started: the settle function runs in the
// machine's calls below, never on the write's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/shard/action_registry.h"

namespace vivodareze::tasks::shard {

// Document writes of the initial synchronization running at once: the
// target writes while the next answers are fetched and read, and the memory
// held stays a few answers.
inline constexpr size_t kMaxDocumentWritesInFlight = 3;

class writeWindow {
 public:
  using ProcessResult = action::ProcessResult;
  // The write itself; runs without the machine's lock. Answers the error
  // the settle function judges, none when written.
  using Write = std::function<Error(const Context&)>;
  // The write's outcome for the machine, under its lock.
  using Settler = std::function<ProcessResult(const Context&, const Error&)>;

  // finished: called on the write's thread when a write ends, so that the
  // machine comes to settle it; called under the window's lock, before the
  // window or its destructor can see the write ended (it must take neither
  // the machine's lock nor call the window).
  writeWindow(size_t limit, log::Logger log, std::function<void()> finished = {});
  // Cancels the writes in flight and waits for them.
  ~writeWindow();
  writeWindow(const writeWindow&) = delete;
  writeWindow& operator=(const writeWindow&) = delete;

  // Settles the writes that have ended, waits (for the oldest) while the
  // limit runs, then starts write under a child of ctx. A failure settled
  // on the way is answered and write is not started; the writes still in
  // flight are waited for first, so that whatever the failure's settling
  // does to the shard comes after them. dataChanged: a write settled on the
  // way changed documents.
  ProcessResult Start(const Context& ctx, Write write, Settler settle);
  // Settles the writes that have ended (all of them with wait), in order;
  // the first failure as in Start.
  ProcessResult Settle(const Context& ctx, bool wait);
  // Cancels the writes in flight, waits for them and forgets every outcome
  // not settled yet (the machine starts over or ends).
  void Abandon();
  // No write in flight or waiting to be settled.
  bool Idle() const;
  size_t Size() const;

 private:
  struct entry;
  // Settles the front entries that have ended (waiting for each with wait).
  ProcessResult settle(const Context& ctx, bool wait, size_t keep_below);
  // Takes every entry out of the window, cancels each and waits until all
  // have ended; answers them, oldest first.
  std::deque<std::shared_ptr<entry>> cancelAll();

  const size_t limit_;
  const log::Logger log_;
  const std::function<void()> finished_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  // Started, not settled yet; the oldest first. Only the machine's thread
  // adds and removes; the writes' threads mark their entry ended.
  std::deque<std::shared_ptr<entry>> entries_;
};

}  // namespace vivodareze::tasks::shard
