// The local side of the direct queue: the topics that this process's own
// tasks publish into, held in memory until a reader in the other data center
// fetches and commits them over HTTP (the worker's routes call
// GetDirectMQMessages and CommitDirectMQMessage). It can only publish;
// subscribing is the remote queue's job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/direct/held_fetch.h"
#include "services/mqueue/direct/memory_manager.h"
#include "services/mqueue/direct/topic.h"
#include "services/mqueue/mqueue.h"

namespace vivodareze::logging {
class Service;
}

namespace vivodareze::services::mqueue::direct {

// The largest message the direct queue takes; a message of exactly this size
// is accepted.
inline constexpr int64_t kMaxMessageSize = 50'000'000;

class DirectLocalMQ : public mqueue::MessageQueue {
 public:
  // Removes the named topics that exist, waking their readers; answers how
  // many were removed.
  virtual int CleanupTopics(const std::vector<std::string>& topics) = 0;
  // Frees the message with the offset and every older one.
  virtual Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) = 0;
  // The long poll: the oldest held messages (about 16 MiB at most), waiting
  // up to timeout for some when none is held. NoSuchChannelError when the
  // topic does not come into being within the time-out or is removed.
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& topic,
                                                                   Duration timeout) = 0;
  // The same long poll without a waiting thread: the same answer, handed to
  // `done` once. At once (before this returns) when messages are held or
  // the time-out is not positive; else from the thread of the publish, of
  // the topic's removal, of the context's end, or the clock's timer at the
  // hold's end.
  virtual void HoldFetch(const Context& ctx, const std::string& topic, Duration timeout, FetchDone done) = 0;
  virtual bool CanTakeMoreData(const std::string& topic) = 0;
};

struct LocalOptions {
  // The machine's memory size; the kernel's when empty (tests set it).
  MemoryInfoFunc memory_info;
};

// logs may be null (nothing is logged).
Result<std::shared_ptr<DirectLocalMQ>> NewDirectMessageQueueLocal(const MemoryConfig& config,
                                                                  logging::Service* logs,
                                                                  const LocalOptions& options = {});

}  // namespace vivodareze::services::mqueue::direct
