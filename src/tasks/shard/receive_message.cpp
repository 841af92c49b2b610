// The receive-shard state machine's handling of one data message: the
// address, sender and counter checks, then the message by its type.
#include "pkg/trigger/trigger.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/counters.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/receive_state_machine.h"

namespace vivodareze::tasks::shard {

namespace sm = ::vivodareze::tasks::statemachine;

// The lock is held until the message is fully handled, writes included, so processData and
// onActionResult run under it. A cancelled machine drops the message before any counter or time is
// touched.
void receiveStateMachine::ProcessMessage(const Context& ctx, const sm::HeaderMessage& msg) {
  std::lock_guard lock(mutex_);
  if (state_.state == kReceiveCancelled) return;
  auto log = log_.With()
                 .Int("state", state_.state)
                 .Int("sender-state", msg.SenderState)
                 .Int("type", msg.Type)
                 .Int("counter", msg.Counter)
                 .Str("senderID", msg.SenderID)
                 .Str("actionID", msg.ActionID)
                 .Str("receiverID", msg.ReceiverID)
                 .Logger();
  log.Debug().Msg("process data message");
  processData(ctx, msg, log);
  // Runs after every way out of processData, so the status also follows a message that was
  // ignored.
  refreshStatus();
  log.Debug().Msg("after ProcessDataMessage");
}

// Receiver, sender and counter are checked in that order, and only a message that passes all three
// becomes the last one seen. An ignored message leaves the record alone, so the next one is still
// compared with the last accepted counter.
void receiveStateMachine::processData(const Context& ctx, const sm::HeaderMessage& msg, const log::Logger& log) {
  // Only a ping or a restart may come without a receiver ID. An ID that is given must be this
  // task's, for those two types as well.
  if (msg.ReceiverID.empty() ? (msg.Type != kDataPing && msg.Type != kRestart) : msg.ReceiverID != config_.taskID) {
    log.Info().Msg("Data message is not intended for me");
    return;
  }
  // The first sender is accepted because none is recorded yet. After that, only a restart message
  // can bring in a different one.
  if (msg.SenderID != lastMsgSenderID_ && !lastMsgSenderID_.empty() && msg.Type != kRestart) {
    log.Info()
        .Str("senderID", msg.SenderID)
        .Str("expected-senderID", lastMsgSenderID_)
        .Msg("Data message is from unexpected sender, ignoring it");
    return;
  }
  // The counter of a new sender is taken as it comes, since it has no relation to the counter
  // recorded for the old one.
  if (msg.SenderID == lastMsgSenderID_) {
    switch (CheckCounter(lastMsgCounter_, msg.Counter)) {
      case CounterVerdict::kDuplicate:
        DuplicateDataMessagesCounter().Inc();
        log.Info().Msg("Data message has old counter. Ignoring it");
        return;
      case CounterVerdict::kFuture:
        log.Error().Msg("Data message has future counter. We've lost messages. Restarting...");
        FutureDataMessagesCounter().Inc();
        restart(ctx);
        return;
      case CounterVerdict::kTake:
        break;
    }
  }
  // Recorded before the message is handled, so one that is refused or fails further down still
  // counts as seen.
  lastMsgCounter_ = msg.Counter;
  lastMsgSenderID_ = msg.SenderID;
  // A failed receiver takes no more content, but restart, ping and fail messages go on to the
  // switch.
  if (state_.state == kReceiveFailed &&
      (msg.Type == kChunkKeys || msg.Type == kDocuments || msg.Type == kLoggerEvent)) {
    log.Warn().Msg("Data message can not be processed because receiver task is failed");
    return;
  }
  // Kept so that a message for another action can put the old time back and not pass for a sign of
  // life.
  const Time previous_msg_time = lastMsgTime_;
  lastMsgTime_ = clock_.Now();
  // This clock's time minus the message's own timestamp: negative when the sender's clock runs
  // ahead, for example -1 s for a message stamped one second later than the local time.
  dataDelay_ = lastMsgTime_ - msg.Timestamp.ToTime();
  auto unexpected_here = [&] {
    log.Info().Msgf("received data message of unexpected type \"{}\" when receiver is in \"{}\" state", msg.Type,
                    getReceiverStatusMessage(state_.state));
  };

  switch (msg.Type) {
    case kKeysChunksKeepAlive:
    case kKeysChunks: {
      if (msg.ActionID != expectedActionID_) {
        log.Warn().Msg("Skipping message of unexpected action ID");
        lastMsgTime_ = previous_msg_time;
        return;
      }
      if (state_.state != kReceiveWaitForKeysChunks) {
        unexpected_here();
        return;
      }
      // A keep-alive carries nothing to collect; it only renews the time of the last start
      // message.
      if (msg.Type == kKeysChunksKeepAlive) {
        lastStartIncrementalSyncMsg_ = clock_.Now();
        return;
      }
      // A new message is read into a fresh record: members it leaves out
      // are zero, not what an earlier one said.
      if (msg.Index == 0) keyExchange_.remote.data = {};
      auto collected = keyExchange_.dataMessage.ChunkCollector(msg, keyExchange_.remote.data);
      if (!collected) {
        log.Warn().Err(collected.error()).Msg("failed to collect keys chunks message");
        // The pieces gathered so far are dropped before the restart, so that the next exchange
        // does not build on them.
        keyExchange_.dataMessage = {};
        restart(ctx);
        return;
      }
      if (!collected->complete) {
        // More pieces are to come: the state stays as it is, but the notifier is told of the
        // progress.
        if (stateNotifierTrigger_) stateNotifierTrigger_();
        return;
      }
      keyExchange_.dataMessage = {};
      keyExchange_.remoteList.assign(keyExchange_.remote.data.KeysChunks.begin(),
                                     keyExchange_.remote.data.KeysChunks.end());
      avoidFailureHandshake_ = keyExchange_.remote.data.AvoidFailureHandshake;
      // Set before the state changes, so that the new state does not begin with the positions of
      // an earlier exchange.
      keyExchange_.remote.index = 0;
      keyExchange_.remote.chunksMatched = 0;
      log.Debug().Int("keyCount", keyExchange_.remote.data.KeyCount).Msg("received KeysChunks data message");
      changeState(kReceiveKeysChunks, true);
      return;
    }
    case kChunkKeys:
    case kDocuments: {
      // The action ID is not compared here as in the other cases; an answer to an action no longer
      // pending comes back marked stale and is dropped in onActionResult.
      onActionResult(ctx, incrSyncActions_.ProcessDataMessage(ctx, msg), log);
      return;
    }
    case kLoggerEvent: {
      if (msg.ActionID != expectedActionID_) {
        log.Info().Msg("Skipping message of unexpected action ID");
        lastMsgTime_ = previous_msg_time;
        return;
      }
      if (state_.state != kReceiveDocumentUpdates) {
        unexpected_here();
        return;
      }
      // The batch lives for this call only, so the pieces of one sent in several messages have to
      // be kept in writeAheadLogMessage_.
      WriteAheadLogEvent batch;
      auto collected = writeAheadLogMessage_.ChunkCollector(msg, batch);
      if (!collected) {
        log.Error().Err(collected.error()).Msg("failed to decode write ahead log event");
        writeAheadLogMessage_ = {};
        restart(ctx);
        return;
      }
      if (!collected->complete) return;
      writeAheadLogMessage_ = {};
      log.Debug()
          .Int("events", static_cast<int64_t>(batch.Events.size()))
          .Bool("database-readonly", batch.DatabaseReadOnly)
          .Msg("received LoggerEvent data message");
      const size_t size = static_cast<size_t>(collected->size);
      auto r = deps_.standIns.processLoggerEvents ? deps_.standIns.processLoggerEvents(ctx, batch, size)
                                                   : processLoggerEvents(ctx, batch, size);
      // Has to come before the general failure check, or stopping the task would be taken for a
      // failed write and restart the machine.
      if (!r && ctx.IsDone()) {
        log.Info().Err(r.error()).Msg("LoggerEvent message ended by the end of the task");
        return;
      }
      if (!r) {
        log.Error().Err(r.error()).Msg("Process LoggerEvent message failed, restarting");
        restart(ctx);
        return;
      }
      lastDataChangeTime_ = clock_.Now();
      return;
    }
    case kDataPing:
      log.Debug().Msg("Received ping message");
      checkValidSenderState(msg.SenderState, log);
      return;
    case kRestart:
      log.Info().Str("handshakeID", handshakeID_).Msg("Received restart message");
      // The line above logs the handshake being left; the new ID is stored before the restart so
      // that the restart finds it in place.
      handshakeID_ = msg.ActionID;
      restart(ctx);
      return;
    case kFail: {
      sm::StringMessage fail_body(kFail);
      std::string reason;
      // A body that cannot be read still fails the receiver, with a fixed reason in place of the
      // sender's.
      if (auto r = msg.DecodeDataMessage(fail_body); !r) {
        log.Error().Err(r.error()).Msg("failed to decode fail message");
        reason = "could not be deserialized";
      } else {
        reason = fail_body.Value;
      }
      log.Info().Str("reason", reason).Msg("Received Fail message");
      failureStatus_.messageReceived = true;
      fail(reason);
      return;
    }
    // Nothing is done with it, but its counter and arrival time have been recorded above, so the
    // next message is not taken for one after a gap.
    default:
      log.Info().Msg("Received data message of unknown type");
  }
}

// The order of the checks matters: a stale answer and one cut short by the end of the task can
// both carry an error, and further down either would fail or restart the machine.
void receiveStateMachine::onActionResult(const Context& ctx, const action::ProcessResult& r, const log::Logger& log) {
  if (r.stale) {
    // Every restart drops the pending actions, but the sender still
    // answers each request it read before the new start, often in many
    // messages. Restarting on each would send a new start per message
    // and never let one exchange finish.
    log.Warn().Err(r.err).Msg("Skipping answer of an action that is no longer pending");
    return;
  }
  if (r.err && ctx.IsDone()) {
    // The task is being stopped: the write was cut short by that, not
    // refused. The message stays uncommitted for the task made next.
    log.Info().Err(r.err).Msg("action ended by the end of the task");
    return;
  }
  if (!r.err) {
    // A successful answer that wrote nothing leaves the time of the last data change alone.
    if (r.dataChanged) lastDataChangeTime_ = clock_.Now();
  } else if (!r.failedReason.empty()) {
    log.Error().Err(r.err).Str("failedReason", r.failedReason).Msg(
        "process actions' registry failed, and it is not recoverable");
    // A failure reason takes precedence over isRestart: the machine fails for good and does not
    // start over.
    fail(r.failedReason);
  } else if (r.isRestart) {
    log.Error().Err(r.err).Msg("process actions' registry failed, restarting state machine");
    restart(ctx);
  } else {
    log.Error().Err(r.err).Msg("process action message failed, restarting state machine");
    restart(ctx);
    // Leaves without the refresh and the wake-up below, unlike the restart asked for by the
    // registry.
    return;
  }
  // The step loop goes on with the next chunk at once.
  refreshStatus();
  if (stateNotifierTrigger_) stateNotifierTrigger_();
  changedTrigger_->Fire();
}

}  // namespace vivodareze::tasks::shard
