// The send-shard state machine's streaming of the shard's write-ahead log:
// per stream a listener registered with the DB server's logger monitor,
// whose batches the machine's Run thread publishes (every batch marked for
// the receiver as 5010) between steps, advancing the streaming position.
#include "services/cluster/errors.h"
#include "tasks/shard/channel_watch.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/partitions.h"
#include "tasks/shard/send_state_machine.h"
#include "tasks/shard/task_inbox.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;
namespace cl = ::vivodareze::services::cluster;

struct sendStateMachine::Stream {
  std::string actionID;
  std::string receiverID;
  sdb::Tick from;
  log::Logger log;
  std::shared_ptr<cl::LoggerEventBatchQueue> queue = std::make_shared<cl::LoggerEventBatchQueue>(kEventBatchQueueSize);
  // The publishing's context; cancelled when the stream ends.
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Set once, by whichever end of the stream forces the restart.
  std::atomic<bool> restartSent{false};
  // The tick the stream last stored in lastTick (its own).
  sdb::Tick storedTick;
  std::shared_ptr<WALSource> source;
  std::shared_ptr<WALListener> listener;  // holds the source
  std::shared_ptr<channelWatch<cl::LoggerEventBatch>> batches;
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
  if (stream_) endStream(*stream_);
  auto s = std::make_shared<Stream>();
  s->actionID = action_id;
  s->receiverID = receiver_id;
  s->from = lastTick_;
  s->storedTick = lastTick_;
  s->source = std::move(*source);
  s->log = log_.With().Str("db", config_.database).Str("actionID", action_id).Str("colID", *collection_id).Logger();
  CancelContext publishing = WithCancel(ctx);
  s->ctx = publishing.ctx;
  s->cancel = publishing.cancel;
  // The stream's batches and its end come as jobs of Run's thread.
  std::shared_ptr<taskInbox> inbox = InboxOf(ctx);
  auto post = [inbox](std::function<void()> job) { return inbox->Post(std::move(job)); };
  std::weak_ptr<Stream> weak = s;
  s->log.Info().Str("initial-tick", s->from.String()).Msg("adding listener");
  auto filter = cl::CreateLoggerEventFilter(config_.database, *collection_id);
  auto listener = s->source->Listen(config_.serverID, s->from, std::move(filter), s->queue, [this, weak, post](Error err) {
    (void)post([this, weak, err] {
      if (auto s = weak.lock()) onListenerEnded(*s, err);
    });
  });
  if (!listener) {
    // Nothing to listen to: as a listener that failed at once.
    s->log.Info().Err(listener.error()).Str("initial-tick", s->from.String()).Msg("ending listener");
    s->cancel();
    forceStart();
    return Ok();
  }
  s->listener = std::move(*listener);
  s->batches = channelWatch<cl::LoggerEventBatch>::Start(s->queue, post, [this, weak](cl::LoggerEventBatch batch) {
    if (auto s = weak.lock()) publishBatch(*s, batch);
  });
  stream_ = s;
  changeState(kSendDocumentUpdates, true);
  return Ok();
}

void sendStateMachine::onListenerEnded(Stream& s, const Error& err) {
  s.log.Info().Err(err).Str("initial-tick", s.from.String()).Msg("ending listener");
  std::unique_lock lock(mutex_);
  if (err) {
    if (!Is(err, ErrCanceled) && !s.restartSent.exchange(true)) forceStart();
  } else if (sameStream(s)) {
    // Listening ended without error: a new stream from the last tick.
    changeState(kSendStartDocumentUpdates, true);
  }
}

void sendStateMachine::endStaleStream() {
  if (!stream_ || sameStream(*stream_)) return;
  stream_->log.Info().Msg("Current state has changed, stopping logger event listener");
  endStream(*stream_);
  stream_.reset();
}

void sendStateMachine::endStream(Stream& s) {
  if (s.batches) s.batches->Stop();
  if (s.listener) s.listener->Stop();
  s.queue->Close();
  s.cancel();
}

void sendStateMachine::publishBatch(Stream& s, const cl::LoggerEventBatch& batch) {
  int64_t state;
  std::string task_id;
  {
    std::shared_lock lock(mutex_);
    if (!sameStream(s)) {
      lock.unlock();
      std::unique_lock write(mutex_);
      endStaleStream();
      return;
    }
    state = state_;
    task_id = config_.taskID;
  }
  // Published without the machine's lock; no other stream can start
  // meanwhile, since streams start on this thread too.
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

}  // namespace vivodareze::tasks::shard
