/*
 * Keeps a topic's uncommitted messages in a deque under a shared mutex and gives readers two ways
 * to wait. Fetch copies the oldest messages along with events to watch, while FetchOrHold parks a
 * fetch until Publish or MarkRemoved takes it out again. Both hand parked fetches back to the
 * caller and fire their event after releasing the lock. Reading removes nothing; messages leave
 * through Commit or Flush.
 */
#include "services/mqueue/direct/topic.h"

#include <mutex>
#include <utility>

#include "services/mqueue/direct/errors.h"
#include "services/mqueue/direct/memory_manager.h"

namespace vivodareze::services::mqueue::direct {

int64_t Topic::Publish(mqueue::Bytes message, Woken* woken) {
  Event wake = Event::Never();
  int64_t offset;
  {
    std::unique_lock lock(mu_);
    offset = next_offset_++;
    bytes_in_use_ += static_cast<int64_t>(mqueue::Size(message));
    messages_.push_back(DirectMQMessage{offset, std::move(message)});
    // An event no reader holds wakes no one: it is kept, which spares a
    // publish that nobody waits for making and firing a fresh one.
    // Load and store rather than an exchange: readers set the flag only
    // under the shared lock, which this lock excludes, and an exchange is a
    // full barrier at every publish.
    if (published_handed_out_.load(std::memory_order_relaxed)) {
      published_handed_out_.store(false, std::memory_order_relaxed);
      wake = std::exchange(published_, Event());
    }
    if (!held_.empty()) {
      // Taken under the lock that appended the message, so the prefix reflects this publish. With
      // nothing held, woken stays as the caller passed it.
      woken->fetches = std::exchange(held_, {});
      woken->messages = PrefixLocked();
    }
  }
  wake.Fire();
  return offset;
}

Result<int64_t> Topic::Commit(int64_t offset) {
  std::unique_lock lock(mu_);
  int64_t freed = 0;
  size_t count = 0;
  bool found = false;
  // Walks from the oldest message and changes nothing until the offset is found. With offsets 3,
  // 4, 5 of 10, 20, 30 bytes, committing 4 frees 30 and leaves 5; committing 4 again fails.
  for (const auto& m : messages_) {
    freed += static_cast<int64_t>(mqueue::Size(m.Message));
    ++count;
    if (m.Offset == offset) {
      found = true;
      break;
    }
  }
  if (!found) return Failure(DirectMQOffsetOutOfRangeError);
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(count));
  bytes_in_use_ -= freed;
  return freed;
}

std::vector<DirectMQMessage> Topic::PrefixLocked() const {
  std::vector<DirectMQMessage> out;
  int64_t taken = 0;
  for (const auto& m : messages_) {
    // Tested before adding, so three 10 MiB messages yield two: 0 and 10 MiB pass, 20 MiB stops.
    if (taken >= kFetchBytes) break;
    out.push_back(m);
    taken += static_cast<int64_t>(mqueue::Size(m.Message));
  }
  return out;
}

Topic::Snapshot Topic::Fetch() {
  std::shared_lock lock(mu_);
  // Publish needs the exclusive lock, so it cannot slip between this store and the copy of
  // published_.
  published_handed_out_.store(true, std::memory_order_relaxed);
  return Snapshot{PrefixLocked(), published_, removed_};
}

bool Topic::FetchOrHold(const std::shared_ptr<HeldFetch>& fetch, std::vector<DirectMQMessage>* messages) {
  std::unique_lock lock(mu_);
  // MarkRemoved sets gone_ and empties held_ under one lock, so a fetch arriving here is either
  // taken by it or refused.
  if (gone_) return false;
  if (!messages_.empty()) {
    *messages = PrefixLocked();
    return true;
  }
  // Without this, finished fetches would pile up on a topic that sees no publish.
  std::erase_if(held_, [](const auto& f) { return f->Finished(); });
  fetch->SetTopicKnown();
  held_.push_back(fetch);
  return true;
}

void Topic::Hold(std::vector<std::shared_ptr<HeldFetch>> fetches) {
  std::unique_lock lock(mu_);
  for (auto& f : fetches) {
    f->SetTopicKnown();
    held_.push_back(std::move(f));
  }
}

int64_t Topic::Flush() {
  std::unique_lock lock(mu_);
  int64_t held = bytes_in_use_;
  messages_.clear();
  bytes_in_use_ = 0;
  return held;
}

bool Topic::CanTakeMoreData() {
  std::shared_lock lock(mu_);
  return bytes_in_use_ < kTopicFullBytes;
}

int64_t Topic::BytesInUse() {
  std::shared_lock lock(mu_);
  return bytes_in_use_;
}

std::vector<std::shared_ptr<HeldFetch>> Topic::MarkRemoved() {
  std::vector<std::shared_ptr<HeldFetch>> held;
  {
    std::unique_lock lock(mu_);
    gone_ = true;
    held = std::exchange(held_, {});
  }
  removed_.Fire();
  return held;
}

}  // namespace vivodareze::services::mqueue::direct
