// The publisher of one task and topic: numbers the queue messages, cuts large
// data messages into chunks the queue accepts, keeps the chunks of one message
// together, waits while the queue's memory is full, and copies every accepted
// queue message into the trace log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/mqueue.h"
#include "services/mqueue/util/publisher_log.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::services::mqueue::util {

// How long PublishWithRetryMessage keeps trying while the memory is full.
inline constexpr Duration kPublishRetryTimeout = std::chrono::seconds(300);

class Publisher {
 public:
  Publisher(std::shared_ptr<mqueue::MessageQueue> mq, std::string topic, std::shared_ptr<PublisherLog> log,
            Clock& clock);

  const std::string& Topic() const { return topic_; }
  // False while there is no connection (before the first publish, after a
  // failure), else whether the topic can take more.
  bool CanTakeMoreData();
  // Drops the connection; the next publish connects again.
  void Close();
  // One attempt, no retry. The chunks of the message are published together.
  Result<void> PublishMessage(tasks::statemachine::Messenger& m);
  // Attempts until success, an error other than memory full, or 300 s (or
  // the end of ctx); the waits between attempts run on ctx's clock.
  Result<void> PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m);
  // Zero until the first successful publish.
  Time TimeOfLastPublish();

 private:
  Result<void> PublishLocked(tasks::statemachine::Messenger& m);

  std::shared_ptr<mqueue::MessageQueue> mq_;
  const std::string topic_;
  std::shared_ptr<PublisherLog> log_;
  Clock& clock_;

  std::shared_mutex info_mu_;
  Time last_message_{};

  std::mutex conn_mu_;  // held for the whole of one attempt
  std::shared_ptr<mqueue::MessageQueueConnection> conn_;
  int64_t message_counter_ = 1;
};

// "topic cannot be empty", "mq cannot be nil". clock stamps the last publish.
Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<mqueue::MessageQueue> mq, std::string topic,
                                                std::shared_ptr<PublisherLog> log, Clock& clock = RealClock());

}  // namespace vivodareze::services::mqueue::util
