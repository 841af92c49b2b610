// The ping loop of a shard state machine: a ping goes out only on a channel
// on which nothing was published for a minute, so an idle peer still hears
// that this side lives and in which state it is.
//
// The loop holds no thread: it is a timer on the clock, and each look at the
// channel runs as a short job on the process's shared executor, beside
// whatever the task's own thread is doing. A queue whose memory is full is
// tried again after a growing pause (half a second up to 5 s) for up to
// 300 s before the ping counts as failed; a failed ping is tried again after
// 5 s.
#pragma once

#include <functional>
#include <memory>

#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "tasks/shard/publisher.h"
#include "tasks/shard/timed_job.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::tasks::shard {

inline constexpr Duration kPingInterval = std::chrono::seconds(60);
inline constexpr Duration kPingRetry = std::chrono::seconds(5);

// Makes the ping to publish (null: none this time).
using PingMessageFactory = std::function<std::unique_ptr<tasks::statemachine::Messenger>()>;

// Starts the loop on the clock; Stop the job to end it. Nothing runs (null)
// without a publisher or a factory. The factory runs on the executor's
// threads, without the machine's lock.
std::shared_ptr<timedJob> runPingLoop(Clock& clock, std::shared_ptr<MessagePublisher> publisher, log::Logger log,
                                      PingMessageFactory factory);

}  // namespace vivodareze::tasks::shard
