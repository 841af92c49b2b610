// What synchronization tasks and publishers program against: a message queue
// of named topics, a connection to it and a subscription to one topic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/bytes.h"
#include "services/mqueue/errors.h"

namespace vivodareze::services::mqueue {

class MessageQueueSubscription;

class MessageQueueConnection {
 public:
  virtual ~MessageQueueConnection() = default;

  // Whether the topic exists and can hold more without refusing.
  virtual bool CanTakeMoreData(const std::string& topic) = 0;
  virtual void Close() = 0;
  virtual Result<void> CreateTopic(const Context& ctx, const std::string& topic) = 0;
  virtual Result<void> DeleteTopics(const std::vector<std::string>& topics) = 0;
  // The largest message Publish accepts, in bytes.
  virtual int64_t GetMaxMessageSize() = 0;
  // The message must be one JSON value; it is held as given, not copied.
  virtual Result<void> Publish(const std::string& topic, Bytes message) = 0;
  virtual Result<std::shared_ptr<MessageQueueSubscription>> Subscribe(const Context& ctx, const std::string& topic,
                                                                      const std::string& database,
                                                                      const std::string& collection,
                                                                      uint64_t shard_index) = 0;
};

// Confirms that a message was handled; the holder then frees it and every
// older one.
using CommitFunc = std::function<Result<void>(const Context& ctx)>;

struct Delivery {
  Bytes Message;
  CommitFunc Commit;
  // The message's place in its topic, for the log; -1 when the queue does
  // not tell.
  int64_t Offset = -1;
};

class MessageQueueSubscription {
 public:
  virtual ~MessageQueueSubscription() = default;
  virtual Result<void> Close() = 0;
  // The next message in topic order; blocks until one arrives or ctx ends.
  virtual Result<Delivery> Next(const Context& ctx) = 0;
  // Next without a waiting caller: `done` gets what Next would answer, once,
  // later, on some thread (quick: hand real work on). This default runs
  // Next as a job of the process's shared executor, so that one thread waits
  // meanwhile; a queue that can, answers without one.
  virtual void NextAsync(const Context& ctx, std::function<void(Result<Delivery>)> done);
};

class MessageQueue {
 public:
  virtual ~MessageQueue() = default;
  virtual std::shared_ptr<MessageQueueConnection> Connect() = 0;
  virtual Result<void> RenewTokens(const Context& ctx) = 0;
};

}  // namespace vivodareze::services::mqueue
