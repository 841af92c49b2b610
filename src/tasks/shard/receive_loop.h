// The loop through which a shard task reads its incoming channel on the
// other data center's queue: subscribe, hand every message to the state
// machine one at a time in queue order, commit it once handled, and
// subscribe anew after a pause when the subscription breaks.
//
// The loop holds no thread of its own. Subscribing, handing a message to the
// machine and committing it run on the task's thread, as jobs of the inbox
// in the loop's context (task_inbox.h); the wait for the next message is a
// fetch the remote queue answers later (the holder keeps it open until a
// message comes), and the pauses are timers.
//
// The sender reads the control channel (envelope version "0.3"), the
// receiver the data channel ("0.4"). Only two things end the loop with an
// error: no subscription could be made (for 180 s, or the master answers
// that the peer's synchronization failed), or a message whose header cannot
// be read or whose version is not the expected one. Such a message is left
// uncommitted and logged with its channel and offset: a task made again on
// the same channel meets it first and fails the same way, so the log says
// which message holds the channel up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/mqueue.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::shard {

inline constexpr Duration kSubscribeTimeout = std::chrono::seconds(180);
inline constexpr Duration kSubscribeAttemptTimeout = std::chrono::seconds(90);
inline constexpr Duration kNextMessageTimeout = std::chrono::seconds(90);
inline constexpr Duration kCanTakeMoreDataPause = std::chrono::seconds(1);
inline constexpr Duration kSubscribeAfterClosed = std::chrono::milliseconds(1);
inline constexpr Duration kMinSubscribeBackoff = std::chrono::milliseconds(250);
inline constexpr Duration kMaxSubscribeBackoff = std::chrono::seconds(5);

// What the loop needs of the task's state machine.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Sender: whether its data channel can take more; the receiver always can.
  virtual bool CanTakeMoreData() = 0;
  // Sender: fired after each publish on its data channel (the first one
  // makes the channel's topic, which cannot take data before), so that the
  // pause of a sender that could not take more ends then rather than a
  // second later. None: the pause alone.
  virtual trigger::Trigger* PublishedTrigger() { return nullptr; }
  // Only used with state 9999 and a failure reason.
  virtual void ChangeState(int64_t state, const std::vector<std::string>& reasons) = 0;
  virtual void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) = 0;
};

struct ReceiveLoopOptions {
  std::shared_ptr<services::mqueue::MessageQueue> remoteMQ;
  // The incoming channel: the control channel of a sender, the data channel
  // of a receiver.
  std::string channel;
  bool sender = false;
  std::string database;
  std::string collection;
  uint64_t shardIndex = 0;
  log::Logger log;
};

// True when the innermost cause is the master's 404 "shard's status failed":
// the peer task's synchronization has failed.
bool IsFailedError(const Error& err);

// The pause before the next subscription, after one that ended with err
// (empty: no error) following a pause of `previous`.
Duration subscribeAndReceiveBackoff(Duration previous, const Error& err);

// A running loop; Stop it on the task's thread once its context has ended.
class receiveLoop {
 public:
  virtual ~receiveLoop() = default;
  // Nothing of the loop runs after this returns (its timers stopped, a
  // fetch's late answer dropped).
  virtual void Stop() = 0;
};

// Starts the loop under ctx, whose inbox runs its jobs; the sink must
// outlive Stop. must_end is told (on the task's thread, once) when the task
// must end, with the error wrapped with "subscribeAndReceive failed such
// that task must be ended"; the end of ctx ends the loop without it.
std::shared_ptr<receiveLoop> startSubscribeAndReceive(const Context& ctx, const ReceiveLoopOptions& options,
                                                      MessageSink& sink, std::function<void(Error)> must_end);

// The loop on the calling thread, which serves its jobs: until ctx ends (no
// error) or the task must end.
Result<void> runSubscribeAndReceive(const Context& ctx, const ReceiveLoopOptions& options, MessageSink& sink);

}  // namespace vivodareze::tasks::shard
