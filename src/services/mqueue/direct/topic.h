// One topic of the local direct queue: the messages published into it and not
// yet committed, in publishing order.
#pragma once

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "services/mqueue/bytes.h"

namespace vivodareze::services::mqueue::direct {

// One held message as a fetch answers it. The bytes are shared with the
// topic: a held message is never changed in place, only dropped.
struct DirectMQMessage {
  int64_t Offset = 0;
  mqueue::Bytes Message;
};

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

  // Appends the message and answers its offset.
  int64_t Publish(mqueue::Bytes message);
  // Drops the message with the offset and every older one; answers the bytes
  // freed, or DirectMQOffsetOutOfRangeError when the offset is not held.
  Result<int64_t> Commit(int64_t offset);
  Snapshot Fetch();
  // Drops every held message; answers the bytes it held. Offsets go on.
  int64_t Flush();
  // Fewer than 32 MiB held.
  bool CanTakeMoreData();
  int64_t BytesInUse();
  // Wakes every reader of the topic; called once, when it leaves the table.
  void MarkRemoved();

 private:
  std::shared_mutex mu_;
  int64_t next_offset_ = 0;
  std::deque<DirectMQMessage> messages_;
  int64_t bytes_in_use_ = 0;
  // Replaced by a fresh event at each publish, so every reader that looked
  // before the publish is woken and none after it.
  Event published_;
  Event removed_;
};

}  // namespace vivodareze::services::mqueue::direct
