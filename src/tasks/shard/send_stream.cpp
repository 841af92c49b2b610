// The send-shard state machine's streaming of the shard's write-ahead log:
// per stream a listener thread that registers with the DB server's logger
// monitor; the batches it receives are published by the machine's Run thread
// (every batch marked for the receiver as 5010), which also advances the
// streaming position.
#include "pkg/trigger/wait.h"
#include "platform/runtime/thread.h"
#include "services/cluster/errors.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/partitions.h"
#include "tasks/shard/send_state_machine.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;
namespace cl = ::vivodareze::services::cluster;

struct sendStateMachine::Stream {
  std::string actionID;
  std::string receiverID;
  sdb::Tick from;
  std::shared_ptr<WALSource> source;
  cl::LoggerEventPredicate filter;
  log::Logger log;
  std::shared_ptr<cl::LoggerEventBatchQueue> queue = std::make_shared<cl::LoggerEventBatchQueue>(kEventBatchQueueSize);
  // The stream's context; cancel ends its listener and its publishing.
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Set once, by whichever end of the stream forces the restart.
  std::atomic<bool> restartSent{false};
  // The tick the stream last stored in lastTick (its own).
  sdb::Tick storedTick;
  // Only waits for the logger monitor to end it.
  Thread listener;
  std::atomic<bool> listening{false};
};

bool sendStateMachine::sameStream(const Stream& s) const {
  // The stream's identity, not only its action: a listener that ended
  // without error is followed by a new stream of the same action, and what
  // the old one still holds must not be sent after the new one's events.
  return stream_.get() == &s && actionID_ == s.actionID && state_ == kSendDocumentUpdates;
}

Result<std::string> sendStateMachine::getCollectionID(const Context& ctx) {
  if (!dbserver_.collectionID.empty()) return dbserver_.collectionID;
  if (!dbserver_.client) return Failure(New("shard master client is nil"));
  if (auto r = dbserver_.client->OpenDatabase(ctx, config_.database); !r) {
    return Failure(Wrapf(r.error(), "could not fetch database: {}", config_.database));
  }
  std::string mode = deps_.cluster->Mode();
  std::string name;
  if (mode == "full") {
    name = dbserver_.shardID;
  } else if (mode == "resilient-single") {
    name = config_.collection;
  } else {
    return Failure(Errorf("unknown cluster mode: {}", mode));
  }
  auto props = dbserver_.client->CollectionProperties(ctx, config_.database, name);
  if (!props) return Failure(props.error());
  if (props->Name != name) {
    return Failure(Errorf("collection properties return invalid name. Got '{}', expected '{}'", props->Name, name));
  }
  dbserver_.collectionID = props->GloballyUniqueID;
  return dbserver_.collectionID;
}

Result<void> sendStateMachine::onStartSendingDocumentUpdates(const Context& ctx, const std::string& receiver_id,
                                                             const std::string& action_id) {
  auto collection_id = getCollectionID(ctx);
  if (!collection_id) return Failure(Wrapf(collection_id.error(), "getCollectionID failed for actionID={}", action_id));
  auto source = deps_.cluster->GetLoggerMonitor(ctx, dbserver_.id, config_.database, rebootID_);
  if (!source) {
    // The batch's position in the log may be gone with the old life.
    if (Is(source.error(), cl::ErrServerRebooted)) forceStart();
    return Failure(Wrap(source.error(), "GetLoggerMonitor failed"));
  }
  reapStreams(false);
  if (stream_) endStream(*stream_);
  auto s = std::make_shared<Stream>();
  s->actionID = action_id;
  s->receiverID = receiver_id;
  s->from = lastTick_;
  s->storedTick = lastTick_;
  s->source = std::move(*source);
  s->filter = cl::CreateLoggerEventFilter(config_.database, *collection_id);
  s->log = log_.With().Str("db", config_.database).Str("actionID", action_id).Str("colID", *collection_id).Logger();
  CancelContext listen = WithCancel(ctx);
  s->ctx = listen.ctx;
  s->cancel = listen.cancel;
  s->listening = true;
  try {
    s->listener = Thread(kWaitingStackBytes, [this, s] {
      Guarded(log_, "WAL listener", [&] { runListener(s->ctx, s); });
      s->queue->Close();  // also when the listener ended by an exception
      s->listening = false;
    });
  } catch (const std::system_error& e) {
    s->cancel();
    return Failure(Errorf("cannot start the WAL listener: {}", e.what()));
  }
  {
    std::lock_guard lock(streamsMu_);
    streams_.push_back(s);
  }
  stream_ = s;
  changeState(kSendDocumentUpdates, true);
  return Ok();
}

void sendStateMachine::runListener(const Context& ctx, const std::shared_ptr<Stream>& s) {
  s->log.Info().Str("initial-tick", s->from.String()).Msg("adding listener");
  auto r = s->source->Listen(ctx, config_.serverID, s->from, s->filter, s->queue);
  s->log.Info().Err(ErrorOf(r)).Str("initial-tick", s->from.String()).Msg("ending listener");
  // A listener that never registered leaves the queue open; the publishing
  // thread must see its end either way.
  s->queue->Close();
  {
    std::unique_lock lock(mutex_);
    if (!r) {
      if (!Is(r.error(), ErrCanceled) && !s->restartSent.exchange(true)) forceStart();
    } else if (sameStream(*s)) {
      // Listening ended without error: a new stream from the last tick.
      changeState(kSendStartDocumentUpdates, true);
    }
  }
}

std::shared_ptr<sendStateMachine::Stream> sendStateMachine::currentStream() {
  std::unique_lock lock(mutex_);
  if (!stream_) return nullptr;
  if (sameStream(*stream_)) return stream_;
  stream_->log.Info().Msg("Current state has changed, stopping logger event listener");
  endStream(*stream_);
  stream_.reset();
  return nullptr;
}

void sendStateMachine::endStream(Stream& s) {
  // Closed from this side too: the logger monitor may be waiting for room
  // in the queue, and then takes the closing as the listener's leaving.
  s.queue->Close();
  s.cancel();
}

bool sendStateMachine::waitPublishing(const Context& ctx, Duration delay) {
  TimerCase timer(clock_, delay);
  std::shared_ptr<Stream> s = currentStream();
  for (;;) {
    EventCase woken(loopTrigger_->Done());
    ContextCase done(ctx);
    std::optional<cl::LoggerEventBatchQueue::RecvCase> recv;
    std::vector<Waitable*> sources{&woken, &timer, &done};
    if (s) sources.push_back(&recv.emplace(*s->queue));
    size_t which = WaitAny(sources);
    // A batch taken while another source was named is not dropped.
    if (recv && (which == 3 || recv->Poll())) {
      auto got = recv->Take();
      if (got.status != RecvStatus::kValue) {
        // The listener has ended; its end decides what follows.
        s->log.Debug().Msg("eventBatches channel has been closed");
        s.reset();
      } else {
        publishBatch(*s, *got.value);
        s = currentStream();
      }
      if (which == 3) continue;
    }
    timer.Stop();
    return which != 2;
  }
}

void sendStateMachine::publishBatch(Stream& s, const cl::LoggerEventBatch& batch) {
  int64_t state;
  std::string task_id;
  {
    std::shared_lock lock(mutex_);
    if (!sameStream(s)) return;  // the next wait ends the stream
    state = state_;
    task_id = config_.taskID;
  }
  // Published without the machine's lock; no other stream can start
  // meanwhile, since streams start on this thread.
  if (batch.SendToReceiver) {
    auto body = std::make_shared<WriteAheadLogEvent>();
    body->Events = batch.Events;
    body->DatabaseReadOnly = batch.DatabaseReadOnly;
    body->Fetched = batch.Fetched;
    auto log = s.log.With()
                   .Int("events", static_cast<int64_t>(batch.Events.size()))
                   .Bool("readonly", batch.DatabaseReadOnly)
                   .Str("batch-firstTick", batch.FirstTick.String())
                   .Str("batch-lastTick", batch.LastTick.String())
                   .Logger();
    Time started = clock_.Now();
    OnePartition one(tasks::statemachine::NewDataMessage(task_id, s.receiverID, s.actionID, state, body, started));
    if (auto r = sendBatch(s.ctx, &one); !r) {
      std::unique_lock lock(mutex_);
      if (s.ctx.IsDone()) return;  // the stream was ended meanwhile
      log.Error()
          .Err(r.error())
          .Dur("duration", clock_.Since(started))
          .Str("receiver", s.receiverID)
          .Msg("failed to publish event message, restarting");
      if (!s.restartSent.exchange(true)) forceStart();
      return;
    }
    log.Debug().Dur("duration", clock_.Since(started)).Msg("LoggerEvent message has been published");
  }
  if (!batch.LastTick.empty()) {
    // Also over batches that were not sent; an older stream never moves
    // the position once a newer one has.
    std::unique_lock lock(mutex_);
    if (sameStream(s) && lastTick_ == s.storedTick) {
      lastTick_ = batch.LastTick;
      s.storedTick = batch.LastTick;
    }
  }
}

void sendStateMachine::reapStreams(bool wait) {
  std::list<std::shared_ptr<Stream>> ended;
  {
    std::lock_guard lock(streamsMu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (wait || !(*it)->listening) {
        ended.push_back(std::move(*it));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) {
    endStream(*s);
    if (s->listener.joinable()) s->listener.join();
  }
}

}  // namespace vivodareze::tasks::shard
