// The ping loop of a shard state machine: a ping goes out only on a channel
// on which nothing was published for a minute, so an idle peer still hears
// that this side lives and in which state it is.
#pragma once

#include <functional>
#include <memory>

#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "tasks/shard/publisher.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::tasks::shard {

inline constexpr Duration kPingInterval = std::chrono::seconds(60);
inline constexpr Duration kPingRetry = std::chrono::seconds(5);

// Makes the ping to publish (null: none this time).
using PingMessageFactory = std::function<std::unique_ptr<tasks::statemachine::Messenger>()>;

// Returns when ctx ends; does nothing without a publisher or a factory. Waits
// run on ctx's clock.
void runPingLoop(const Context& ctx, const std::shared_ptr<MessagePublisher>& publisher, const log::Logger& log,
                 const PingMessageFactory& factory);

}  // namespace vivodareze::tasks::shard
