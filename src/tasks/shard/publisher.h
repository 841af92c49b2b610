// What a shard state machine needs of the publisher of its outgoing channel.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::services::mqueue::util {
class Publisher;
}

namespace vivodareze::tasks::shard {

class MessagePublisher {
 public:
  virtual ~MessagePublisher() = default;
  // Whether the channel's topic can take more now.
  virtual bool CanTakeMoreData() = 0;
  virtual void Close() = 0;
  // One attempt; a full topic fails with a cause of services::mqueue::TopicFullError.
  virtual Result<void> PublishMessage(tasks::statemachine::Messenger& m) = 0;
  // Retries while the queue's memory is full, up to 300 s or the end of ctx.
  virtual Result<void> PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) = 0;
  // Zero until the first successful publish.
  virtual Time TimeOfLastPublish() = 0;
};

// The task's publisher on the worker's local queue.
std::shared_ptr<MessagePublisher> NewQueuePublisher(std::shared_ptr<services::mqueue::util::Publisher> publisher);

// inner, with `published` called after each publish that succeeded.
std::shared_ptr<MessagePublisher> NewNotifyingPublisher(std::shared_ptr<MessagePublisher> inner,
                                                        std::function<void()> published);

}  // namespace vivodareze::tasks::shard
