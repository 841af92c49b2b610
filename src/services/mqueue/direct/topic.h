// One topic of the local direct queue: the messages published into it and not
// yet committed, in publishing order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "services/mqueue/bytes.h"
#include "services/mqueue/direct/held_fetch.h"
#include "services/mqueue/direct/message.h"

namespace vivodareze::services::mqueue::direct {

// One fetch answers messages while the bytes taken so far are below this
// (16 MiB), so at least one, and possibly a little more than 16 MiB.
inline constexpr int64_t kFetchBytes = 16'777'216;

class Topic {
 public:
  // What a reader sees at one instant: the messages of one fetch and the
  // events that tell it when to look again.
  struct Snapshot {
    std::vector<DirectMQMessage> messages;
    Event published;  // fired by the next publish
    Event removed;    // fired once the topic is removed
  };

  // The held fetches a publish or the removal answers, and for a publish
  // the messages they get.
  struct Woken {
    std::vector<std::shared_ptr<HeldFetch>> fetches;
    std::vector<DirectMQMessage> messages;
  };

  // Appends the message and answers its offset; the fetches held on the
  // topic are taken out into `woken`, to be answered outside the locks.
  int64_t Publish(mqueue::Bytes message, Woken* woken);
  // Drops the message with the offset and every older one; answers the bytes
  // freed, or DirectMQOffsetOutOfRangeError when the offset is not held.
  Result<int64_t> Commit(int64_t offset);
  Snapshot Fetch();
  // The messages of one fetch into `messages`; when none is held, the fetch
  // is held on the topic until the next publish or the removal (answered
  // fetches still listed are let go here). False when the topic was removed.
  bool FetchOrHold(const std::shared_ptr<HeldFetch>& fetch, std::vector<DirectMQMessage>* messages);
  // Fetches that waited for the topic to come into being.
  void Hold(std::vector<std::shared_ptr<HeldFetch>> fetches);
  // Drops every held message; answers the bytes it held. Offsets go on.
  int64_t Flush();
  // Fewer than 32 MiB held.
  bool CanTakeMoreData();
  int64_t BytesInUse();
  // Wakes every reader of the topic; called once, when it leaves the table.
  // Answers the held fetches, to be answered "no such channel".
  std::vector<std::shared_ptr<HeldFetch>> MarkRemoved();

 private:
  std::shared_mutex mu_;
  int64_t next_offset_ = 0;
  std::deque<DirectMQMessage> messages_;
  int64_t bytes_in_use_ = 0;
  // Replaced by a fresh event at the first publish after a reader took it,
  // so every reader that looked before the publish is woken and none after
  // it.
  Event published_;
  // A reader took published_ since it was made; set under the shared lock
  // (by readers side by side), read and cleared under the exclusive one.
  std::atomic<bool> published_handed_out_{false};
  Event removed_;
  std::vector<std::shared_ptr<HeldFetch>> held_;
  bool gone_ = false;

  std::vector<DirectMQMessage> PrefixLocked() const;
};

}  // namespace vivodareze::services::mqueue::direct
