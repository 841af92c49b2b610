/*
 * Drives the sending side of one shard's synchronization. Run repeats step, which acts on the
 * current state and says how long to wait, while ProcessMessage takes the receiver's control
 * messages, answers chunk requests directly and otherwise changes the state and wakes the loop.
 * Both hold mutex_ throughout, so a step and a message never overlap. A run begins with a Restart
 * message, goes on once the receiver answers with a start command, and ends when the state is
 * cancelled, a failure is settled or the receiver stays silent too long. Status and pings are
 * served from copies under locks of their own.
 */
#include "tasks/shard/send_state_machine.h"

#include <algorithm>

#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "tasks/shard/action_id.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/counters.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/ping_loop.h"
#include "tasks/shard/shard_status.h"
#include "tasks/shard/task_inbox.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;

std::shared_ptr<sendStateMachine> NewSendStateMachine(sendStateMachineConfig config, sendStateMachineDeps deps) {
  return std::make_shared<sendStateMachine>(std::move(config), std::move(deps));
}

// clock_ and log_ are read from deps_, as the parameter has been moved from by then. The snapshot
// is filled here so that Status() has an answer before Run begins.
sendStateMachine::sendStateMachine(sendStateMachineConfig config, sendStateMachineDeps deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      clock_(*deps_.clock),
      log_(deps_.log),
      loopTrigger_(changedTrigger_.Add()),
      dbserverStatus_(deps_.dbserverStatus ? deps_.dbserverStatus : sdb::NewDBServerTracker()) {
  std::unique_lock lock(mutex_);
  refreshStatus();
}

// Matters when a stream outlives Run or Run was never called. Run resets stream_ after ending it,
// so a stream is not ended twice.
sendStateMachine::~sendStateMachine() {
  if (stream_) endStream(*stream_);
}

bool sendStateMachine::CanTakeMoreData() { return deps_.dataPublisher && deps_.dataPublisher->CanTakeMoreData(); }

// The caller holds mutex_. Setting the same state again leaves lastTransition_ alone and sends no
// notice, but still wakes the loop if asked to.
void sendStateMachine::changeState(int64_t state, bool wake_up) {
  log_.Info().Int("state", state).Msg("changing state");
  bool changed = state != state_;
  if (changed) {
    state_ = state;
    lastTransition_ = clock_.Now();
    refreshStatus();
  }
  if (wake_up) changedTrigger_.Fire();
  // Comes after refreshStatus, so a reader woken by the notice finds the new state. It runs under
  // mutex_ and therefore must not wait for a thread that needs that lock.
  if (changed && stateNotifierTrigger_) stateNotifierTrigger_();
}

void sendStateMachine::forceStart() {
  // A cancelled machine only ends; a late failure of one of its streams
  // must not bring it back.
  if (state_ == kSendWaitForStart || state_ == kSendCancelled) return;
  // With this flag onStart sends a Restart at once. Without it, merely entering the state would
  // first wait for the receiver to start by itself.
  forceRestart_ = true;
  changeState(kSendWaitForStart, true);
}

void sendStateMachine::ChangeState(int64_t state, const std::vector<std::string>& reasons) {
  std::unique_lock lock(mutex_);
  if (state_ == kSendCancelled) return;
  // Stored before the change, because changeState takes the snapshot and sends the notice. Only
  // the first reason is kept.
  if (state == kSendFailed && !reasons.empty()) failureStatus_.reason = reasons.front();
  changeState(state, true);
  refreshStatus();  // the reason, also when the state was 9999 already
}

void sendStateMachine::OnCollectionIDChanged(const std::string& previous_id, const std::string& current_id) {
  log_.Info()
      .Str("previous-id", previous_id)
      .Str("current-id", current_id)
      .Msg("Collection ID has changed, so shards' IDs should change too (each shard state machine will be restarted "
           "individually)");
}

// Wakes the loop, whose next step sees the cancelled state and ends the run, even when no shard
// master is known.
void sendStateMachine::OnCollectionNotFound(Time since) {
  auto stamp = record::Timestamp::Local(since).Format();
  log_.Info().Str("since", stamp ? *stamp : std::string()).Msg("Collection is not found for too long. Canceling task...");
  std::unique_lock lock(mutex_);
  changeState(kSendCancelled, true);
}

// The shard ID and the first known server are fixed for the life of the machine; a different one
// cancels it. An empty server ID only means that no leader is known. After s100 on DBS-1, a notice
// with no server keeps the task waiting, DBS-1 again lets it go on, and DBS-2 cancels it.
Result<void> sendStateMachine::OnShardChanged(const Context& ctx, int, const std::string& shard_id,
                                              const std::string& server_id, std::shared_ptr<ShardLeader> leader) {
  std::unique_lock lock(mutex_);
  auto log = log_.With()
                 .Str("old-db-server-id", dbserver_.id)
                 .Str("new-db-server-id", server_id)
                 .Str("old-shard-id", dbserver_.shardID)
                 .Str("new-shard-id", shard_id)
                 .Logger();
  bool cancel = (!dbserver_.shardID.empty() && shard_id != dbserver_.shardID) ||
                (!dbserver_.initialID.empty() && !server_id.empty() && server_id != dbserver_.initialID);
  if (cancel) {
    dbserver_.lastChangeTime = clock_.Now();
    refreshStatus();
    (void)closeKeyExchange(ctx);
    log.Info().Msg(
        "shard has changed, canceling task, restart data message will be sent when task is assigned to the worker");
    changeState(kSendCancelled, true);
    return Ok();
  }
  if (server_id != dbserver_.id) dbserver_.lastChangeTime = clock_.Now();
  log.Info().Strs("endpoints", leader ? leader->Endpoints() : std::vector<std::string>{}).Msg("shard has changed");
  // Stays empty until a server is named, so the first real server becomes the one that later
  // notices are compared with.
  if (dbserver_.initialID.empty()) dbserver_.initialID = server_id;
  dbserver_.id = server_id;
  dbserver_.client = std::move(leader);
  dbserver_.shardID = shard_id;
  dbserver_.collectionID.clear();
  refreshStatus();
  // The loop may be in its growing wait for a shard master, so it is woken to look again now.
  changedTrigger_.Fire();
  return Ok();
}

// Takes only pingMu_. A step can hold mutex_ for a long time, for instance while key chunks are
// computed, and pings must not stall with it. State and receiver are those of the last finished
// step.
std::unique_ptr<tasks::statemachine::Messenger> sendStateMachine::makePing() {
  int64_t state;
  std::string receiver;
  {
    std::lock_guard lock(pingMu_);
    state = pingState_;
    receiver = pingReceiver_;
  }
  return tasks::statemachine::NewDataMessage(config_.taskID, receiver, "", state, std::make_shared<PingMessage>(kDataPing),
                                      clock_.Now());
}

void sendStateMachine::Run(const Context& run_ctx, std::function<void()> cancel, std::function<void()> notify) {
  // The machine's jobs (a stream's batches and end) run on this thread while
  // it waits between steps: in the task's inbox, or in one of its own.
  std::shared_ptr<taskInbox> own_inbox;
  Context ctx = run_ctx;
  if (!InboxOf(run_ctx)) {
    own_inbox = std::make_shared<taskInbox>();
    ctx = WithInbox(run_ctx, own_inbox);
  }
  {
    std::unique_lock lock(mutex_);
    stateNotifierTrigger_ = std::move(notify);
    // The silence of the receiver is counted from the start of the run, not from an unset time,
    // which would fail the first step.
    lastCommandTime_ = clock_.Now();
    dbserver_.lastChangeTime = clock_.Now();
    isNew_ = true;
    refreshStatus();
  }
  auto ping = runPingLoop(clock_, deps_.dataPublisher, log_, [this] { return makePing(); });

  Duration delay{};
  for (;;) {
    StepResult r = step(ctx, delay);
    // Tested before the error: a missing database sets both, and the run then ends instead of
    // trying again.
    if (r.cancel) break;
    {
      std::lock_guard lock(pingMu_);
      pingState_ = r.state;
      pingReceiver_ = r.receiverID;
    }
    if (r.err) {
      if (ctx.IsDone()) break;
      log_.Error().Err(r.err).Int("state", r.state).Msg("Failed to make state machine step");
      delay = kStepRetryDelay;
    } else {
      delay = r.delay;
    }
    // The wait ends when the delay is over, the trigger fires or the context is done; only the
    // last of these leaves the loop.
    if (WaitServing(ctx, delay, *loopTrigger_) == trigger::Action::ContextDone) break;
  }

  log_.Debug().Msg("ending Run");
  // Stopped first, since pings go out through the publisher that is closed below, and before
  // mutex_ is taken.
  if (ping) ping->Stop();
  {
    std::unique_lock lock(mutex_);
    // A failed state is kept, so that the final status still carries the reason. Any other state
    // becomes cancelled.
    if (state_ != kSendCancelled && state_ != kSendFailed) changeState(kSendCancelled, false);
    (void)closeKeyExchange(ctx);
    if (stream_) endStream(*stream_);
    stream_.reset();
    refreshStatus();
  }
  if (own_inbox) own_inbox->Close();
  if (deps_.dataPublisher) deps_.dataPublisher->Close();
  // Called last, when the final status is stored and the publisher is closed.
  if (cancel) cancel();
  log_.Debug().Msg("ended Run");
}

Duration sendStateMachine::capToMessageTimeout(Duration delay, Duration timeout) {
  // The time-out is tested when a step runs: a step must run when it may
  // have passed, whatever the state asks, or a dead peer is noticed only
  // when the state's own wait ends (an hour in states 2 and 4).
  // The worker's time-out can also shrink meanwhile (3600 s until the
  // masters' value arrives), so no wait is longer than a minute either.
  Duration left = timeout - clock_.Since(lastCommandTime_);
  // The extra millisecond is needed because step tests for strictly more than the time-out. With a
  // time-out of 60 s, a last command 45 s ago and an hour asked for, the wait is 15.001 s. An
  // overdue time-out gives 1 ms.
  return std::min({delay, std::max(left, Duration::zero()) + std::chrono::milliseconds(1), kMaxStepDelay});
}

sendStateMachine::StepResult sendStateMachine::step(const Context& ctx, Duration last_delay) {
  std::unique_lock lock(mutex_);
  auto log = log_.With().Int("state", state_).Logger();
  StepResult res;
  // Each way out of a step passes through here, so the result carries the state and receiver as
  // they are after the step, ready for the next ping.
  auto finish = [&](StepResult r) {
    // A stream whose action or state changed ends here, at the latest.
    endStaleStream();
    refreshStatus();
    r.state = state_;
    r.receiverID = receiverID_;
    return r;
  };
  if (dbserver_.id.empty()) {
    log.Debug().Msg("no shard master known, retry later");
    // Grows by half each time within fixed bounds: 0 gives 100 ms, then 150 ms and 225 ms, and 4 s
    // gives 5 s, not 6 s.
    res.delay = std::clamp<Duration>(last_delay * 3 / 2, std::chrono::milliseconds(100), std::chrono::seconds(5));
    res.cancel = state_ == kSendCancelled;
    return finish(res);
  }
  // Read anew in each step, as the value can change during the run.
  Duration timeout = deps_.controller->GetMessageTimeout();
  if (clock_.Since(lastCommandTime_) > timeout) {
    // Set before the message is built, because the message carries the current state. The run ends
    // without waiting for an answer, even if publishing fails.
    changeState(kSendFailed, false);
    failureStatus_.reason = fmt::format("Did not receive any messages for {}. This is a failure.", FormatDuration(timeout));
    if (auto r = sendFailureMessage(ctx); !r) log.Error().Err(r.error()).Msg("sendFailedMessage failed");
    res.cancel = true;
    return finish(res);
  }
  res.delay = kIdleStepDelay;
  switch (state_) {
    case kSendWaitForStart:
      res.delay = onStart(ctx);
      break;
    case kSendStartRequested:
      // An error leaves the state as it is, so the next step tries the whole start again. Only a
      // missing database ends the run.
      if (auto r = onStartIncrementalSync(ctx, keyExchange_.chunkSize, receiverID_, actionID_); !r) {
        res.delay = kStepRetryDelay;
        res.cancel = sdb::IsDatabaseNotFound(r.error());
        res.err = r.error();
      }
      break;
    // Nothing to do but wait: in these states the work comes from control messages or from the
    // stream.
    case kSendKeysChunksSent:
    case kSendDocumentUpdates:
      break;
    case kSendStartDocumentUpdates:
      res.delay = kStepRetryDelay;
      if (auto r = onStartSendingDocumentUpdates(ctx, receiverID_, actionID_); !r) res.err = r.error();
      break;
    case kSendCancelled:
      res.delay = Duration::zero();
      res.cancel = true;
      break;
    case kSendFailed: {
      res.delay = kStepRetryDelay;
      auto r = onFailed(ctx);
      if (r) {
        // False means that our Fail message is out but the receiver's has not come yet; the state
        // is then looked at again after the retry delay.
        res.cancel = *r;
      } else {
        res.err = r.error();
      }
      break;
    }
    default:
      log.Warn().Msg("Unknown state");
  }
  res.delay = capToMessageTimeout(res.delay, timeout);
  return finish(res);
}

// Called for each step in the waiting state, and sends a Restart in three cases: on a new run,
// when forced, and when no start came in time. The return value is how long to wait for the
// receiver.
Duration sendStateMachine::onStart(const Context& ctx) {
  Duration timeout;
  if (isNew_) {
    isNew_ = false;
    handshakeID_ = NewActionID();
    restart(ctx, receiverID_);
    // A new machine may be in this state already. changeState then sees no change, so the time and
    // the notice are supplied by hand.
    lastTransition_ = clock_.Now();
    if (stateNotifierTrigger_) stateNotifierTrigger_();
    timeout = kRestartFromStartTimeout;
  } else if (forceRestart_) {
    forceRestart_ = false;
    log_.Info().Msg("sending restart forced");
    timeout = kRestartFromStartTimeout;
    restart(ctx, receiverID_);
  } else {
    timeout = restartFromStartTimeout_;
    Duration elapsed = clock_.Since(lastTransition_);
    // An early wake-up only waits for the rest. With a limit of T, a step at 0.4 T returns 0.6 T;
    // at T the Restart is repeated and the limit becomes 2 T, so a silent receiver is addressed
    // less and less often.
    if (elapsed < timeout) return timeout - elapsed;
    timeout *= 2;
    log_.Info().Dur("elapsed", elapsed).Dur("timeout", timeout).Msg("start has not been requested for too long, sending restart");
    restart(ctx, receiverID_);
  }
  restartFromStartTimeout_ = timeout;
  return timeout;
}

void sendStateMachine::restart(const Context& ctx, const std::string& receiver) {
  changeState(kSendWaitForStart, false);
  // The receiver counts its commands anew after a restart; with the old value they would be taken
  // for duplicates.
  lastCommandCounter_ = 0;
  // A task no longer assigned to this worker must not send a Restart, since it could draw the
  // receiver away from the worker that has the task now.
  if (auto r = deps_.controller->Validate(ctx, config_.taskID); !r) {
    log_.Error().Err(r.error()).Msg("Task assignment validation failed. Ending task, not sending restart message");
    changeState(kSendCancelled, false);
  } else {
    log_.Info()
        .Str("handshakeID", handshakeID_)
        .Str("receiver", receiver)
        .Str("serverID", std::to_string(config_.serverID))
        .Msg("Sending Restart message");
    auto msg = tasks::statemachine::NewDataMessage(config_.taskID, receiver, handshakeID_, state_,
                                            std::make_shared<tasks::statemachine::TypedMessage>(kRestart), clock_.Now());
    // A failed publish is only logged, because onStart repeats the message when no start arrives.
    if (auto p = deps_.dataPublisher->PublishWithRetryMessage(ctx, *msg); !p) {
      log_.Error().Err(p.error()).Str("receiver", receiver).Msg("Failed to publish Restart message");
    }
  }
  // Wakes the loop even though the caller asks for a long wait; a machine cancelled above would
  // otherwise linger until that wait is over.
  changedTrigger_.Fire();
}

Result<void> sendStateMachine::closeKeyExchange(const Context& ctx) {
  keyExchange_.currentKeyExchange.reset();
  // Moving the batch out empties the field first, so a second call does nothing, even if this
  // Close fails.
  if (auto batch = std::move(keyExchange_.currentBatch)) return batch->Close(ctx);
  return Ok();
}

Result<bool> sendStateMachine::onFailed(const Context& ctx) {
  if (avoidFailureHandshake_) {
    log_.Info().Msg("avoid failure handshake");
    return true;
  }
  // On an error messageSent stays false, and the next step sends again.
  VZ_TRY(sendFailureMessage(ctx));
  return failureStatus_.messageReceived;
}

Result<void> sendStateMachine::sendFailureMessage(const Context& ctx) {
  // At most one Fail message goes out per failure. The flags are cleared when the next incremental
  // sync starts.
  if (failureStatus_.messageSent) return Ok();
  log_.Info().Str("reason", failureStatus_.reason).Msg("Sending fail message");
  std::string receiver = failureStatus_.messageReceived ? std::string() : receiverID_;
  auto msg = tasks::statemachine::NewDataMessage(config_.taskID, receiver, "", state_,
                                          std::make_shared<tasks::statemachine::StringMessage>(kFail, failureStatus_.reason),
                                          clock_.Now());
  if (auto r = deps_.dataPublisher->PublishWithRetryMessage(ctx, *msg); !r) {
    return Failure(Wrapf(r.error(), "Failed to publish Fail message for receiverID {}", receiver));
  }
  failureStatus_.messageSent = true;
  return Ok();
}

client::SynchronizationStatus sendStateMachine::Status() {
  std::lock_guard lock(statusMu_);
  return statusSnapshot_;
}

// The caller holds mutex_, which status() needs for the fields it reads. statusMu_ is taken only
// for the swap, so readers of Status() do not wait for a running step.
void sendStateMachine::refreshStatus() {
  auto s = status();
  std::lock_guard lock(statusMu_);
  statusSnapshot_ = std::move(s);
}

client::SynchronizationStatus sendStateMachine::status() {
  client::SynchronizationStatus s;
  s.Status = SendStateStatus(state_);
  s.StatusMessage = state_ == kSendFailed ? failureStatus_.reason : SendStateText(state_);
  s.Delay = controlDelay_;
  s.LastMessage = StatusTime(lastCommandTime_);
  s.LastShardMasterChange = StatusTime(dbserver_.lastChangeTime);
  s.ShardMasterKnown = !dbserver_.id.empty();
  return s;
}

void sendStateMachine::ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) {
  std::unique_lock lock(mutex_);
  if (state_ == kSendCancelled) return;
  // Declared after the lock and thus run before it is released, so each return below refreshes the
  // snapshot under mutex_.
  Defer refreshed([this] { refreshStatus(); });
  auto log = log_.With()
                 .Int("state", state_)
                 .Str("senderID", msg.SenderID)
                 .Int("senderState", msg.SenderState)
                 .Str("actionID", msg.ActionID)
                 .Int("command", msg.Command)
                 .Int("counter", msg.Counter)
                 .Logger();
  log.Debug().Msg("process control message");
  // A start command is exempt, because it is how a new receiver introduces itself. Other commands
  // from a stranger are dropped, and the Restart goes to that sender.
  if (!receiverID_.empty() && receiverID_ != msg.SenderID && msg.Command != kStartIncrementalSync) {
    log.Warn().Str("receiverID", receiverID_).Msg("control message from wrong sender");
    restart(ctx, msg.SenderID);
    return;
  }
  switch (CheckCounter(lastCommandCounter_, msg.Counter)) {
    case CounterVerdict::kDuplicate:
      // Left before lastCommandTime_ is set, so repeated old messages do not count as a sign of
      // life.
      DuplicateControlMessagesCounter().Inc();
      log.Info().Msg("Control message has old counter. Ignoring it");
      return;
    case CounterVerdict::kFuture:
      // A start begins a new exchange, so a gap in the counter before it loses nothing.
      if (msg.Command == kStartIncrementalSync) break;
      FutureControlMessagesCounter().Inc();
      log.Error().Msg("Control message has future counter. We've lost messages. Restarting...");
      forceStart();
      return;
    case CounterVerdict::kTake:
      break;
  }
  lastCommandCounter_ = msg.Counter;
  lastCommandTime_ = clock_.Now();
  // Compares this clock with the sender's time stamp, so a difference between the two clocks is
  // part of the delay shown in the status.
  controlDelay_ = lastCommandTime_ - msg.Timestamp.ToTime();

  // A chunk request: decoded, answered, and a restart when either fails.
  auto answer = [&]<class Body>(Body body, const char* received, const char* undecodable, const char* failed,
                                auto send) {
    log.Debug().Msg(received);
    if (auto r = msg.DecodeControlMessage(body); !r) {
      log.Error().Err(r.error()).Msg(undecodable);
      forceStart();
      return;
    }
    if (auto r = send(body); !r) {
      log.Error().Err(r.error()).Int("chunkSize", keyExchange_.chunkSize).Str("receiver", msg.SenderID).Msg(failed);
      forceStart();
    }
  };

  switch (msg.Command) {
    case kStartIncrementalSync: {
      log.Debug().Msg("received StartIncrementalSync command");
      // No Restart of this run is out yet, so the command can only answer an earlier one.
      if (isNew_) {
        log.Debug().Msg("We've not send a restart yet, so I'm ignoring the StartIncrementalSync command");
        return;
      }
      if (!handshakeID_.empty()) {
        // The first start has to return the ID sent with the Restart. If that was "a1", a start
        // with "b7" is dropped; "a1" is taken and clears the field, after which later starts pass
        // with other IDs.
        if (handshakeID_ != msg.ActionID) {
          log.Warn().Str("handshakeID", handshakeID_).Msg("this incremental sync is not for me");
          return;
        }
        handshakeID_.clear();
      }
      // Set before decoding, so that the Restart after an unreadable body goes to this sender.
      receiverID_ = msg.SenderID;
      actionID_ = msg.ActionID;
      IncrementalSyncRequestMessage body;
      if (auto r = msg.DecodeControlMessage(body); !r) {
        log.Error().Err(r.error()).Msg("can not decode incremental sync message");
        forceStart();
        return;
      }
      avoidFailureHandshake_ = body.AvoidFailureHandshake;
      // Keeps the value within int: -5 becomes 0 and 3,000,000,000 becomes 2,147,483,647. The
      // lower limit for real use is applied when the sync starts.
      keyExchange_.chunkSize = static_cast<int>(std::clamp<int64_t>(body.ChunkSize, 0, INT32_MAX));
      // The long work is left to the next step, which the wake-up brings on at once.
      changeState(kSendStartRequested, true);
      restartFromStartTimeout_ = kRestartFromStartTimeout;
      return;
    }
    case kSendKeysOfChunk:
      answer(ChunkKeysRequestMessage{}, "received SendKeysOfChunk command", "can not decode chunk keys message",
             "sendKeysOfChunk failed", [&](const ChunkKeysRequestMessage& b) {
               return sendKeysOfChunk(ctx, msg.SenderID, msg.ActionID, static_cast<int>(b.ChunkIndex), b.Chunk);
             });
      return;
    case kSendAllDocsOfChunk:
      answer(AllDocumentsRequestMessage{}, "received SendAllDocsOfChunk command", "can not parse all documents message",
             "sendAllDocsOfChunk failed", [&](const AllDocumentsRequestMessage& b) {
               return sendAllDocsOfChunk(ctx, msg.SenderID, msg.ActionID, static_cast<int>(b.ChunkIndex), b.Chunk);
             });
      return;
    case kSendSomeDocsOfChunk:
      answer(UpdateDocsRequestMessage{}, "received SendSomeDocsOfChunk command", "can not parse some documents message",
             "sendSomeDocsOfChunk failed", [&](const UpdateDocsRequestMessage& b) {
               return sendSomeDocsOfChunk(ctx, msg.SenderID, msg.ActionID, static_cast<int>(b.ChunkIndex), b.Chunk,
                                          b.DocumentIndices);
             });
      return;
    case kStartSendingDocumentUpdates:
      log.Debug().Msg("received StartSendingDocumentUpdates command");
      (void)closeKeyExchange(ctx);
      actionID_ = msg.ActionID;
      changeState(kSendStartDocumentUpdates, true);
      return;
    case kControlPing: {
      log.Debug().Msg("received Ping command");
      PingMessage ping;
      if (auto r = msg.DecodeControlMessage(ping); !r) {
        log.Error().Err(r.error()).Msg("can not parse ping message");
        // The ping still counts when its body is unreadable; the states are compared, but no
        // restart is read into it.
        ping.OutOfSyncRestart = false;
      }
      if (msg.SenderState == kReceiveFailed) return;
      if (ReceiverStateFits(state_, msg.SenderState)) return;
      SendOutOfSyncCounter().Inc();
      if (ping.OutOfSyncRestart) {
        log.Info().Msg("state machines are out of sync, receiver requested restart");
        // Uses changeState and not forceStart: the receiver asked for this, so onStart gives it
        // time to send its start command before a Restart goes out.
        changeState(kSendWaitForStart, true);
      } else {
        log.Info().Msg("state machines are out of sync");
      }
      return;
    }
    case kFail: {
      tasks::statemachine::StringMessage fail(kFail);
      std::string reason;
      if (auto r = msg.DecodeControlMessage(fail); !r) {
        log.Error().Err(r.error()).Msg("failed to decode fail message");
        // An undecodable Fail is still a Fail; only the reason is lost.
        reason = "could not be deserialized";
      } else {
        reason = fail.Value;
      }
      log.Info().Str("reason", reason).Msg("Received Fail message");
      failureStatus_.reason = reason;
      // Lets onFailed end the run as soon as our own Fail message has been sent.
      failureStatus_.messageReceived = true;
      changeState(kSendFailed, true);
      return;
    }
    default:
      log.Warn().Msg("Unknown command");
  }
}

}  // namespace vivodareze::tasks::shard
