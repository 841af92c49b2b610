/*
 * Drives the receiving side of one shard's synchronisation as a state machine. Run calls step in a
 * loop; step does the work of the current state under mutex_ and answers how long to wait, and
 * changedTrigger_ cuts that wait short when a state or the shard's leader changes. The normal path
 * is starting, waiting for keys chunks, comparing them, incremental sync and then document
 * updates; restart leads back to the start and fail to the failed state. No state is worked on
 * until OnShardChanged has named a leader. Changes are copied into a snapshot for Status and
 * announced through the notifier given to Run.
 */
#include "tasks/shard/receive_state_machine.h"

#include <algorithm>

#include "pkg/sorveldb/client.h"
#include "pkg/trigger/wait.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/shard/action_id.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/ping_loop.h"
#include "tasks/shard/shard_status.h"
#include "tasks/shard/task_inbox.h"
#include "tasks/shard/restorer.h"
#include "tasks/shard/send_state_machine.h"
#include "tasks/statemachine/control_message.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;
namespace sm = ::vivodareze::tasks::statemachine;

namespace {

// The longest wait of the step loop, so that a message time-out lowered
// meanwhile takes effect.
constexpr Duration kMaxReceiveStepDelay = std::chrono::seconds(60);

// Aliases an empty shared_ptr, so the result owns nothing and dropping the last copy does not
// delete the global tracker.
std::shared_ptr<sdb::StatusTracker> ProcessCoordinatorTracker() {
  // The process-wide tracker lives as long as the process.
  return std::shared_ptr<sdb::StatusTracker>(std::shared_ptr<void>(), &sdb::CoordinatorTracker());
}

}  // namespace

// Starting from 0 the delays are 100 ms, 150 ms, 225 ms and so on up to 5 s. The lower bound is
// what gets the series off zero, as 1.5 times 0 would stay 0.
Duration noShardMasterBackoff(Duration last) {
  auto next = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(last.count() * 1.5));
  return std::clamp<Duration>(next, std::chrono::milliseconds(100), std::chrono::seconds(5));
}

// Without an answer the waits grow as 120 s, 180 s, 270 s, 405 s, 607.5 s, about 911 s and 1367 s,
// after which they stay at 1800 s.
Duration recentStartIncrementalSyncDelayBackoff(Duration delay) {
  auto next = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(delay.count() * 1.5));
  return std::clamp<Duration>(next, kStartIncrementalSyncDelay, kMaxStartIncrementalSyncDelay);
}

std::string getReceiverStatusMessage(int64_t state) { return ReceiveStateText(state); }

std::shared_ptr<PingMessage> NewControlPingMessage(bool outOfSyncRestart) {
  auto ping = std::make_shared<PingMessage>(kControlPing);
  ping->OutOfSyncRestart = outOfSyncRestart;
  return ping;
}

std::shared_ptr<receiveStateMachine> NewReceiveStateMachine(receiveStateMachineConfig config,
                                                            receiveStateMachineDeps deps) {
  return std::make_shared<receiveStateMachine>(std::move(config), std::move(deps));
}

// The initialisers read the member deps_, since the parameter has been moved from by then; this
// needs deps_ to be declared before the members made from it. The clock pointer is dereferenced
// here and must not be null. The closing refresh gives Status a valid snapshot of the starting
// state before Run is called.
receiveStateMachine::receiveStateMachine(receiveStateMachineConfig config, receiveStateMachineDeps deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      clock_(*deps_.clock),
      log_(deps_.log),
      coordinatorStatus_(deps_.coordinatorStatus ? deps_.coordinatorStatus : ProcessCoordinatorTracker()),
      dbserverStatus_(deps_.dbserverStatus ? deps_.dbserverStatus : sdb::NewDBServerTracker()) {
  std::lock_guard lock(mutex_);
  refreshStatus();
}

receiveStateMachine::~receiveStateMachine() = default;

// Must be called with mutex_ held. Setting the state it already has keeps the time stamp and the
// in-sync flag and does not notify, but still fires the trigger when wake_up is set.
void receiveStateMachine::changeState(int64_t state, bool wake_up) {
  log_.Info().Int("state", state).Msg("changing state");
  bool changed = state != state_.state;
  if (changed) {
    state_.inSync = false;
    state_.inSyncAt = Time{};
    state_.state = state;
    state_.timestamp = clock_.Now();
    refreshStatus();
  }
  if (wake_up) changedTrigger_->Fire();
  // Runs with mutex_ held, so the notifier must not call a method that locks it again. Status
  // takes only statusMu_ and can be called from there.
  if (changed && stateNotifierTrigger_) stateNotifierTrigger_();
}

void receiveStateMachine::fail(const std::string& reason) {
  // The reason is stored before the state changes, because changeState refreshes the snapshot and
  // notifies at once; the other order would report a failure with an old or empty reason.
  failureStatus_.reason = reason;
  changeState(kReceiveFailed, true);
  refreshStatus();  // the reason, also when the state was 9999 already
}

// Going in sync leaves inSyncAt as it was, normally zero, until dateInSync supplies the date;
// status leaves InSyncAt out while it is zero. Going out of sync clears the date so that it cannot
// be taken for that of a later sync.
void receiveStateMachine::changeInSync(bool value) {
  state_.inSync = value;
  if (!value) state_.inSyncAt = Time{};
  refreshStatus();
  if (stateNotifierTrigger_) stateNotifierTrigger_();
}

void receiveStateMachine::dateInSync(Time fetched) {
  if (!state_.inSync || state_.inSyncAt == fetched) return;
  state_.inSyncAt = fetched;
  refreshStatus();
  // Reported without waiting for the routine pass: a barrier waits for it.
  // The worker queues the reports and sends them together every few
  // seconds, so a date that moves with every fetch costs no more calls.
  if (stateNotifierTrigger_) stateNotifierTrigger_();
}

void receiveStateMachine::restart(const Context& ctx) {
  // The writes of the exchange given up are not wanted; the comparison of
  // the next one must see the shard after them.
  writes_.Abandon();
  lastMsgCounter_ = 0;
  // Gives the new exchange the full message time-out instead of what was left of the old one.
  lastMsgTime_ = clock_.Now();
  incrSyncActions_.Clear();
  closeKeyExchange(ctx, true);
  changeState(kReceiveStarting, true);
}

// Can be called repeatedly: the batch is moved out of the member first, so a second call finds
// null and closes nothing. A failed close is ignored. Without reset_chunk_lists both sides' chunk
// lists are kept.
void receiveStateMachine::closeKeyExchange(const Context& ctx, bool reset_chunk_lists) {
  keyExchange_.currentKeyExchange.reset();
  if (auto batch = std::move(keyExchange_.currentBatch)) (void)batch->Close(ctx);
  if (reset_chunk_lists) {
    keyExchange_.local.keysChunks.reset();
    keyExchange_.remote.data.KeysChunks.clear();
    keyExchange_.remoteList.clear();
  }
}

// Opens the collection through the target cluster's client, and records database and collection
// errors in the coordinator tracker. openShard differs in both respects: it goes to the shard's
// leader and only wraps its errors.
Result<std::shared_ptr<sdb::TargetCollection>> receiveStateMachine::openCollection(const Context& ctx) {
  auto v2 = deps_.client ? deps_.client->ClientV2() : nullptr;
  if (!v2) return Failure(New("no client of the target cluster"));
  auto db = v2->Database(ctx, config_.database);
  if (!db) {
    coordinatorStatus_->Track(log_, db.error());
    return Failure(db.error());
  }
  auto col = (*db)->Collection(ctx, config_.collection);
  if (!col) {
    coordinatorStatus_->Track(log_, col.error());
    return Failure(col.error());
  }
  return std::shared_ptr<sdb::TargetCollection>(std::move(*col));
}

Result<std::shared_ptr<sdb::Restorer>> receiveStateMachine::getRestorer(const Context& ctx,
                                                                       sdb::TargetCollection& collection) {
  if (deps_.cluster) return GetRestorer(ctx, collection, *deps_.cluster);
  // Without the cluster service the cluster's version is not known.
  return GetRestorer(ctx, collection, deps_.client, "");
}

// Needs the client from the last OnShardChanged, which may be null when a leader is named without
// one; that gives an error here, not a crash.
Result<std::shared_ptr<sdb::TargetCollection>> receiveStateMachine::openShard(const Context& ctx) {
  auto v2 = dbserver_.client ? dbserver_.client->ClientV2() : nullptr;
  if (!v2) return Failure(New("shard master client is nil"));
  auto db = v2->Database(ctx, config_.database);
  if (!db) return Failure(Wrapf(db.error(), "failed to get database '{}'", config_.database));
  auto shard = (*db)->Collection(ctx, dbserver_.shardID);
  if (!shard) return Failure(Wrapf(shard.error(), "failed to get shard '{}'", dbserver_.shardID));
  return std::shared_ptr<sdb::TargetCollection>(std::move(*shard));
}

Result<void> receiveStateMachine::truncateShard(const Context& ctx) {
  auto shard = openShard(ctx);
  if (!shard) return Failure(shard.error());
  if (auto r = (*shard)->Truncate(ctx); !r) {
    return Failure(Wrapf(r.error(), "failed to truncate shard '{}'", dbserver_.shardID));
  }
  return Ok();
}

// Only the first reason is used, and only for the failed state. Failing without a reason leaves
// the stored one in place.
void receiveStateMachine::ChangeState(int64_t state, const std::vector<std::string>& reasons) {
  std::lock_guard lock(mutex_);
  if (state == kReceiveFailed && !reasons.empty()) {
    fail(reasons.front());
  } else {
    changeState(state, true);
  }
}

Result<void> receiveStateMachine::OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                                 const std::string& server_id,
                                                 std::shared_ptr<sdb::Client> leader) {
  std::lock_guard lock(mutex_);
  auto log = log_.With()
                 .Str("old-db-server-id", dbserver_.id)
                 .Str("new-db-server-id", server_id)
                 .Str("old-shard-id", dbserver_.shardID)
                 .Str("new-shard-id", shard_id)
                 .Logger();
  // The task is recreated when the shard ID differs from a known one, or when a named leader is
  // not the first one this task had. With DBS-1 as the first leader, a change to an empty ID and
  // back to DBS-1 goes on with the same task, while DBS-2 resets it, even after an empty ID in
  // between.
  bool reset = (!dbserver_.shardID.empty() && shard_id != dbserver_.shardID) ||
               (!dbserver_.initialID.empty() && !server_id.empty() && server_id != dbserver_.initialID);
  if (reset) {
    dbserver_.lastChangeTime = clock_.Now();
    refreshStatus();
    log.Debug().Msg("shard has changed, task is being recreated");
    // Uses the index stored so far, not the shard_index passed in. On this path the stored leader
    // and shard stay as they were, whether or not the reset succeeds.
    if (auto r = deps_.controller->ResetTask(ctx, config_.database, config_.collection, dbserver_.shardIndex); !r) {
      log.Error().Err(r.error()).Msg("shard has changed, cancelling task");
      return Failure(Wrap(r.error(), "can not reset shard"));
    }
    log.Info().Msg("shard has changed, task has been recreated");
    return Ok();
  }
  if (server_id != dbserver_.id) dbserver_.lastChangeTime = clock_.Now();
  // The endpoints are gathered for the log line alone, so a missing client or connection just
  // leaves the list empty.
  std::vector<std::string> endpoints;
  if (leader) {
    if (auto v2 = leader->ClientV2(); v2 && v2->Connection()) {
      if (auto endpoint = v2->Connection()->GetEndpoint()) endpoints = endpoint->List();
    }
  }
  log.Info().Strs("endpoints", endpoints).Msg("shard has changed");
  // Set once, from the first non-empty server ID, and kept from then on, because the reset test
  // above compares with it.
  if (dbserver_.initialID.empty()) dbserver_.initialID = server_id;
  dbserver_.id = server_id;
  dbserver_.client = std::move(leader);
  dbserver_.shardID = shard_id;
  dbserver_.shardIndex = shard_index;
  refreshStatus();
  // Ends the wait of a step that found no leader, so that work starts without sitting out the
  // back-off.
  changedTrigger_->Fire();
  return Ok();
}

// Called by the ping loop without mutex_: it reads only constant members and the atomic
// pingState_. Pings therefore go on while a long step holds the lock, but the state they carry can
// be one step old.
std::unique_ptr<sm::Messenger> receiveStateMachine::makePing() {
  return sm::NewControlMessage(config_.taskID, "", pingState_.load(), NewControlPingMessage(false), clock_.Now());
}

void receiveStateMachine::Run(const Context& run_ctx, std::function<void()> cancel, std::function<void()> notify) {
  // The task's jobs run on this thread while it waits between steps: in the
  // task's inbox, or in one of its own.
  std::shared_ptr<taskInbox> own_inbox;
  Context ctx = run_ctx;
  if (!InboxOf(run_ctx)) {
    own_inbox = std::make_shared<taskInbox>();
    ctx = WithInbox(run_ctx, own_inbox);
  }
  {
    std::lock_guard lock(mutex_);
    stateNotifierTrigger_ = std::move(notify);
    // The time-out counts from here. Left at its zero value, lastMsgTime_ would make the first
    // step with a known leader fail at once.
    Time now = clock_.Now();
    state_.timestamp = now;
    lastMsgTime_ = now;
    dbserver_.lastChangeTime = now;
    recentStartIncrementalSyncDelay_ = kStartIncrementalSyncDelay;
    keyExchange_.requestedChunkSize = kRequestedChunkSize;
    refreshStatus();
  }
  auto ping = runPingLoop(clock_, deps_.controlPublisher, log_, [this] { return makePing(); });

  Duration delay{};
  bool first = true;
  for (;;) {
    StepResult r;
    // Preset so that a step that throws, and so never assigns r, is handled as an ordinary error
    // and retried after kStepRetryDelay.
    r.err = New("state machine step ended by an exception");
    Guarded(log_, "state machine step", [&] { r = step(ctx, delay); });
    if (r.stop) break;
    pingState_.store(static_cast<int32_t>(r.state));
    if (r.err) {
      // An error after the context has ended is taken as part of the shutdown, so it is neither
      // logged nor retried.
      if (ctx.IsDone()) break;
      log_.Error().Err(r.err).Int("state", r.state).Msg("Failed to make state machine step");
      delay = kStepRetryDelay;
    } else {
      delay = r.delay;
    }
    // The first step is announced even when it changed no state, so the initial status does not
    // wait for a later change.
    if (first) {
      first = false;
      std::lock_guard lock(mutex_);
      if (stateNotifierTrigger_) stateNotifierTrigger_();
    }
    // A fired trigger and an elapsed delay both lead to the next step; only the end of the context
    // leaves the loop here. The delay is also passed to the next step, where the no-leader
    // back-off grows from it.
    if (WaitServing(ctx, delay, *changedTrigger_) == trigger::Action::ContextDone) break;
  }

  log_.Debug().Msg("ending Run");
  if (ping) ping->Stop();
  {
    std::lock_guard lock(mutex_);
    // A failed state is kept, with its reason, as the final status; any other end counts as
    // cancelled. Nothing waits on the trigger any more, so it is not fired.
    if (state_.state != kReceiveCancelled && state_.state != kReceiveFailed) changeState(kReceiveCancelled, false);
    writes_.Abandon();
    closeKeyExchange(ctx, true);
    incrSyncActions_.Clear();
  }
  if (own_inbox) own_inbox->Close();
  if (deps_.controlPublisher) deps_.controlPublisher->Close();
  if (cancel) cancel();
  // Gives back the initial-sync place when the run ended before document updates were reached. The
  // call is also made after the place was already given back, so it must accept a task that is no
  // longer queued.
  deps_.controller->RemoveTaskFromInitialSyncQueue(config_.taskID);
  log_.Debug().Msg("ended Run");
}

// With a time-out of 5 min, a last message 4 min 50 s ago and a requested delay of an hour, 10 s
// are left and the result is 10.001 s. The extra millisecond matters because step tests for
// strictly more than the time-out. A time-out already passed gives 1 ms.
Duration receiveStateMachine::capToMessageTimeout(Duration delay, Duration timeout) const {
  // The time-out is tested when a step runs: a step must run when it may
  // have passed, whatever the state asks, or a dead peer is noticed only
  // when the state's own wait ends (an hour while streaming). The worker's
  // time-out can also shrink meanwhile, so no wait is longer than a minute.
  Duration left = timeout - (clock_.Now() - lastMsgTime_);
  return std::min({delay, std::max(left, Duration::zero()) + std::chrono::milliseconds(1), kMaxReceiveStepDelay});
}

receiveStateMachine::StepResult receiveStateMachine::step(const Context& ctx, Duration last_delay) {
  std::lock_guard lock(mutex_);
  auto log = log_.With().Int("state", state_.state).Str("control-channel", deps_.controlChannel).Logger();
  StepResult res;
  // The state is read at the end, so the result, and with it the ping, carries the state the step
  // moved to and not the one it began with.
  auto finish = [&](StepResult r) {
    r.state = state_.state;
    refreshStatus();
    return r;
  };
  // Without a leader neither the message time-out nor the state is acted on, so cancellation has
  // to be tested here too; otherwise a cancelled machine would go on backing off until its context
  // ended.
  if (dbserver_.id.empty()) {
    log.Debug().Msg("no shard master known, retry later");
    res.delay = noShardMasterBackoff(last_delay);
    res.stop = state_.state == kReceiveCancelled;
    return finish(res);
  }
  Duration timeout = deps_.controller->GetMessageTimeout();
  if (clock_.Now() - lastMsgTime_ > timeout) {
    // The reason first, so that the status reported for the change has it.
    failureStatus_.reason =
        fmt::format("Did not receive any messages for {}. This is a failure.", FormatDuration(timeout));
    changeState(kReceiveFailed, false);
    // One attempt to tell the sender, after which the machine stops whether or not it worked. The
    // failed state below instead retries and waits for an acknowledgement, which a silent peer
    // would not give.
    if (auto r = sendFailureMessage(ctx); !r) log.Error().Err(r.error()).Msg("sendFailedMessage failed");
    res.stop = true;
    return finish(res);
  }
  res.delay = kIdleStepDelay;
  switch (state_.state) {
    case kReceiveStarting:
      res.delay = onStart(ctx, log);
      break;
    case kReceiveWaitForKeysChunks:
      // Only the state changes here; the next step repeats the request through onStart. The
      // interval is lengthened so that a slow sender gets more time before it is asked again.
      if (clock_.Now() - lastStartIncrementalSyncMsg_ > recentStartIncrementalSyncDelay_) {
        auto stamp = record::Timestamp::Local(originalStartIncrementalSyncMsg_).Format();
        log.Warn().Str("last-request", stamp ? *stamp : std::string()).Msg(
            "Did not receive keys chunks response. Requesting again");
        changeState(kReceiveStarting, true);
        recentStartIncrementalSyncDelay_ = recentStartIncrementalSyncDelayBackoff(recentStartIncrementalSyncDelay_);
        res.delay = std::chrono::milliseconds(1);
      } else {
        res.delay = kWaitForKeysChunksDelay;
      }
      break;
    case kReceiveKeysChunks: {
      auto r = deps_.standIns.compareLocalKeysChunks ? deps_.standIns.compareLocalKeysChunks(ctx)
                                                      : compareLocalKeysChunks(ctx);
      if (!r) {
        res.err = Wrap(r.error(), "compareLocalKeysChunks failed");
        res.delay = kStepRetryDelay;
      } else {
        changeState(kReceiveIncrementalSync, true);
        // The comparison goes on in the next step, without a pause, while the lock is released in
        // between.
        res.delay = Duration::zero();
      }
      break;
    }
    case kReceiveIncrementalSync: {
      // Writes that ended since: a failure among them restarts or fails
      // the machine before anything more is asked.
      if (auto settled = writes_.Settle(ctx, false); settled.err || settled.dataChanged) {
        onActionResult(ctx, settled, log);
        // onActionResult may have restarted or failed the machine. The work of this state no
        // longer applies then, and both restart and fail have fired the trigger, so the new state
        // is handled promptly.
        if (state_.state != kReceiveIncrementalSync) break;
      }
      auto r = deps_.standIns.createActions ? deps_.standIns.createActions(ctx) : createActions(ctx);
      if (!r) {
        res.err = Wrap(r.error(), "createActions failed");
        // createActions has three outcomes: an error is retried, false means the comparison is
        // still pending and is polled every 5 s, and true means the sender can be asked to stream
        // its updates.
        res.delay = kStepRetryDelay;
      } else if (!*r) {
        res.delay = kComparisonPendingDelay;
      } else {
        res.delay = kStepRetryDelay;
        if (auto s = onStartSendingDocumentUpdates(ctx, log); !s) {
          res.err = Wrap(s.error(), "onStartSendingDocumentUpdates failed");
        }
      }
      break;
    }
    case kReceiveDocumentUpdates:
      // The initial sync is over, so its place is freed for another task and the request interval
      // returns to 120 s. The step has nothing else to do, as updates arrive through
      // ProcessMessage.
      deps_.controller->RemoveTaskFromInitialSyncQueue(config_.taskID);
      recentStartIncrementalSyncDelay_ = kStartIncrementalSyncDelay;
      break;
    case kReceiveCancelled:
      res.delay = Duration::zero();
      res.stop = true;
      return finish(res);
    case kReceiveFailed: {
      // The step repeats until onFailed answers true. The failure message itself goes out once,
      // and the later rounds only look for the acknowledgement.
      res.delay = kStepRetryDelay;
      auto r = onFailed(ctx);
      if (r) {
        res.stop = *r;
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

// Asks the sender to begin and returns the delay until the next step. Admission comes first, then
// validation, then the request; when admission or publishing fails the state stays at starting, so
// the next step tries everything again.
Duration receiveStateMachine::onStart(const Context& ctx, const log::Logger& log) {
  if (!deps_.controller->AddTaskToInitialSyncQueue(config_.taskID)) {
    // A sender that went ahead goes back to its state 0 and waits for us.
    auto ping = sm::NewControlMessage(config_.taskID, "", state_.state, NewControlPingMessage(true), clock_.Now());
    if (auto r = deps_.controlPublisher->PublishWithRetryMessage(ctx, *ping); !r) {
      log.Warn().Err(r.error()).Msg("failed to publish ping message with restart option");
    }
    return kNotAdmittedDelay;
  }
  if (auto r = deps_.controller->Validate(ctx, config_.taskID); !r) {
    log.Error().Err(r.error()).Msg("Task assignment validation failed. Ending task, not sending restart message");
    // The short delay lets the next step find the cancelled state and stop the run.
    changeState(kReceiveCancelled, false);
    return std::chrono::milliseconds(1);
  }
  if (!handshakeID_.empty()) {
    // A handshake ID serves one request: the exchange empties it, so a repeated start makes a new
    // ID.
    expectedActionID_ = std::exchange(handshakeID_, std::string());
  } else {
    expectedActionID_ = NewActionID();
  }
  log.Debug().Str("action-id", expectedActionID_).Msg("sending start initial sync message");
  auto body = std::make_shared<IncrementalSyncRequestMessage>();
  body->ChunkSize = keyExchange_.requestedChunkSize;
  body->AvoidFailureHandshake = true;
  auto msg = sm::NewControlMessage(config_.taskID, expectedActionID_, state_.state, body, clock_.Now());
  if (auto r = deps_.controlPublisher->PublishWithRetryMessage(ctx, *msg); !r) {
    log.Warn().Err(r.error()).Msg("Failed to publish start initial sync message");
    return kStepRetryDelay;
  }
  log.Debug().Msg("published start initial sync message");
  // The state changes only after the request was published, so a failed publish is retried. An
  // answer that comes at once cannot overtake the change, since ProcessMessage needs the lock held
  // here.
  changeState(kReceiveWaitForKeysChunks, false);
  lastStartIncrementalSyncMsg_ = clock_.Now();
  originalStartIncrementalSyncMsg_ = lastStartIncrementalSyncMsg_;
  // Chunks of an earlier exchange must not mix with the new answer. Clearing failureStatus_ also
  // resets messageSent, without which a later failure would not be sent.
  keyExchange_.remote.data.KeysChunks.clear();
  keyExchange_.remoteList.clear();
  keyExchange_.local.keysChunks.reset();
  failureStatus_ = {};
  return kWaitForKeysChunksDelay;
}

// The message is published before the state changes, so it still carries the incremental-sync
// state. If publishing fails, the batch and the chunk lists stay open and the next step tries
// again with a new action ID.
Result<void> receiveStateMachine::onStartSendingDocumentUpdates(const Context& ctx, const log::Logger& log) {
  expectedActionID_ = NewActionID();
  log.Debug().Str("action-id", expectedActionID_).Msg("sending start normal document updates message");
  auto msg = sm::NewControlMessage(config_.taskID, expectedActionID_, state_.state,
                                   std::make_shared<sm::TypedMessage>(kStartSendingDocumentUpdates), clock_.Now());
  if (auto r = deps_.controlPublisher->PublishWithRetryMessage(ctx, *msg); !r) {
    return Failure(Wrapf(r.error(), "Failed to publish start sending document updates message for action-id={}",
                         expectedActionID_));
  }
  changeState(kReceiveDocumentUpdates, true);
  closeKeyExchange(ctx, true);
  return Ok();
}

// Answers whether the run may stop: at once when the handshake is to be avoided, otherwise when
// messageReceived is set. A failed send is returned as an error, which makes step try again later.
Result<bool> receiveStateMachine::onFailed(const Context& ctx) {
  if (avoidFailureHandshake_) {
    log_.Info().Msg("avoid failure handshake");
    return true;
  }
  VZ_TRY(sendFailureMessage(ctx));
  return failureStatus_.messageReceived;
}

Result<void> receiveStateMachine::sendFailureMessage(const Context& ctx) {
  if (failureStatus_.messageSent) return Ok();
  log_.Info().Str("reason", failureStatus_.reason).Msg("Sending fail message");
  auto msg = sm::NewControlMessage(config_.taskID, "", state_.state,
                                   std::make_shared<sm::StringMessage>(kFail, failureStatus_.reason), clock_.Now());
  if (auto r = deps_.controlPublisher->PublishWithRetryMessage(ctx, *msg); !r) {
    return Failure(Wrap(r.error(), "Failed to publish Fail message"));
  }
  // Set only after a successful publish, so a failed attempt is repeated and a successful one is
  // not.
  failureStatus_.messageSent = true;
  return Ok();
}

// Only logs and counts a mismatch; the machine's state is left alone.
void receiveStateMachine::checkValidSenderState(int64_t sender_state, const log::Logger& log) {
  if (SenderStateFits(state_.state, sender_state)) return;
  log.Info().Int("state", state_.state).Int("sender-state", sender_state).Msg("State machines are out of sync.");
  ReceiveOutOfSyncCounter().Inc();
}

client::SynchronizationStatus receiveStateMachine::Status() {
  std::lock_guard lock(statusMu_);
  return statusSnapshot_;
}

// Needs mutex_, because status() reads the machine's fields. The status is built before statusMu_
// is taken, so a reader of Status waits for no more than a move.
void receiveStateMachine::refreshStatus() {
  auto s = status();
  std::lock_guard lock(statusMu_);
  statusSnapshot_ = std::move(s);
}

client::SynchronizationStatus receiveStateMachine::status() const {
  client::SynchronizationStatus s;
  const int64_t state = state_.state;
  s.Status = ReceiveStateStatus(state);
  if (state == kReceiveIncrementalSync) {
    // Each triple is chunks done, comparison index and list size: "updates 3/5/8" means 3 chunks
    // matched, with the index at 5 in a list of 8. The local list is optional and counts as 0
    // while it is absent.
    s.StatusMessage = fmt::format(
        "incremental sync: updates {}/{}/{}, removals {}/{}/{}, pending actions {}", keyExchange_.remote.chunksMatched,
        keyExchange_.remote.index, keyExchange_.remote.data.KeysChunks.size(), keyExchange_.local.chunksRemoved,
        keyExchange_.local.index, keyExchange_.local.keysChunks ? keyExchange_.local.keysChunks->size() : 0,
        incrSyncActions_.Pending());
  } else if (state == kReceiveFailed) {
    s.StatusMessage = failureStatus_.reason;
  } else {
    s.StatusMessage = getReceiverStatusMessage(state);
  }
  s.Delay = dataDelay_;
  s.LastMessage = StatusTime(lastMsgTime_);
  s.LastDataChange = StatusTime(lastDataChangeTime_);
  s.LastShardMasterChange = StatusTime(dbserver_.lastChangeTime);
  s.ShardMasterKnown = !dbserver_.id.empty();
  // The flag counts only while document updates are streaming, and the date is added only when it
  // is known.
  s.InSync = state == kReceiveDocumentUpdates && state_.inSync;
  if (s.InSync && state_.inSyncAt != Time{}) s.InSyncAt = record::Timestamp::FromTime(state_.inSyncAt);
  return s;
}

}  // namespace vivodareze::tasks::shard
