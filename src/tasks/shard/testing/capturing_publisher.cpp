/*
 * Stores published messages in memory so that a test can look at them or wait for them. One mutex
 * guards the state, so the code under test may publish on one thread while the test scripts and
 * reads on another. A publish passes the hold first, then the scripted failures, and only then is
 * stored; the waits in Await are woken for each stored chunk.
 */
#include "tasks/shard/testing/capturing_publisher.h"

#include <algorithm>
#include <memory>

namespace vivodareze::tasks::shard::testing {

bool CapturingPublisher::CanTakeMoreData() {
  std::lock_guard lock(mu_);
  return can_take_more_;
}

void CapturingPublisher::SetCanTakeMoreData(bool v) {
  std::lock_guard lock(mu_);
  can_take_more_ = v;
}

void CapturingPublisher::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
}

int CapturingPublisher::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

void CapturingPublisher::FailNext(Error err, int n, int64_t code) {
  std::lock_guard lock(mu_);
  failures_.push_back({std::move(err), n, code});
}

void CapturingPublisher::SetChunkSize(uint64_t size) {
  std::lock_guard lock(mu_);
  chunk_size_ = size;
}

// Armed for one attempt; a second call before that attempt replaces the code.
void CapturingPublisher::HoldNext(int64_t code) {
  std::lock_guard lock(mu_);
  hold_code_ = code;
}

bool CapturingPublisher::AwaitHeld(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return hold_changed_.wait_for(lock, limit, [&] { return held_; });
}

std::thread::id CapturingPublisher::HeldThread() const {
  std::lock_guard lock(mu_);
  return held_thread_;
}

// A Release before any attempt is held changes nothing: the hold stays armed.
void CapturingPublisher::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  hold_changed_.notify_all();
}

Result<void> CapturingPublisher::PublishMessage(tasks::statemachine::Messenger& m) {
  std::unique_lock lock(mu_);
  ++attempts_;
  bool first = true;
  for (;;) {
    // The counter moves on only when a chunk is stored, so a failed attempt's number is given to
    // the next message.
    m.SetCounter(counter_);
    auto text = m.ChunkCreator(chunk_size_);
    if (!text) return ::vivodareze::Failure(text.error());
    auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(*text));
    if (!header) return ::vivodareze::Failure(Wrap(header.error(), "published message has no readable header"));
    Published p{std::move(*text), std::move(*header), clock_.Now()};
    if (first && hold_code_ == p.code()) {
      hold_code_.reset();
      held_ = true;
      held_thread_ = std::this_thread::get_id();
      hold_changed_.notify_all();
      // Waiting gives up the mutex, which lets other publishes and Release in.
      hold_changed_.wait(lock, [&] { return !held_; });
      continue;  // numbered anew: others may have published meanwhile
    }
    if (first) {
      first = false;
      // Only the first chunk can fail, so a message cut into chunks uses up one scripted failure,
      // not one per chunk. Of several matching entries the oldest is used first. With n = 2, left
      // goes 2, 1, 0 and the entry is gone before the third attempt.
      auto f = std::find_if(failures_.begin(), failures_.end(),
                            [&](const Failure& f) { return f.code == 0 || f.code == p.code(); });
      if (f != failures_.end()) {
        Error err = f->err;
        if (--f->left <= 0) failures_.erase(f);
        return ::vivodareze::Failure(err);
      }
    }
    ++counter_;
    last_ = clock_.Now();
    messages_.push_back(std::move(p));
    published_.notify_all();
    if (!m.ChunkSent()) return Ok();
  }
}

Result<void> CapturingPublisher::PublishWithRetryMessage(const Context&, tasks::statemachine::Messenger& m) {
  return PublishMessage(m);
}

Time CapturingPublisher::TimeOfLastPublish() {
  std::lock_guard lock(mu_);
  return last_;
}

std::vector<Published> CapturingPublisher::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<Published> CapturingPublisher::MessagesOf(int64_t code) const {
  std::vector<Published> out;
  // Messages takes the lock itself; locking here too would deadlock.
  for (auto& p : Messages()) {
    if (p.code() == code) out.push_back(std::move(p));
  }
  return out;
}

size_t CapturingPublisher::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

bool CapturingPublisher::Await(const std::function<bool(const std::vector<Published>&)>& pred,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // pred runs with the mutex held, so it must not call this publisher's methods.
  return published_.wait_for(lock, limit, [&] { return pred(messages_); });
}

bool CapturingPublisher::AwaitCount(int64_t code, size_t n, std::chrono::milliseconds limit) const {
  return Await(
      [&](const std::vector<Published>& all) {
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                 [&](const Published& p) { return p.code() == code; })) >= n;
      },
      limit);
}

}  // namespace vivodareze::tasks::shard::testing
