// The send-shard state machine's streaming of the shard's write-ahead log:
// per stream a listener thread that registers with the DB server's logger
// monitor, and a publishing thread that sends every batch marked for the
// receiver as 5010 and advances the streaming position.
#include <thread>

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
  // The stream's context; cancel ends both threads.
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Fired with the machine's changedTrigger.
  std::shared_ptr<trigger::Trigger> wake;
  // Set once, by whichever thread of the stream forces the restart.
  std::atomic<bool> restartSent{false};
  // The tick the publishing thread last stored in lastTick (its own).
  sdb::Tick storedTick;
  // The listener only waits for the logger monitor to end it; the publisher
  // encodes the documents it sends (nested up to 512 levels): its stack stays
  // the system's.
  Thread listener;
  std::thread publisher;
  // Threads of the stream that have not finished yet.
  std::atomic<int> running{0};
};

bool sendStateMachine::sameStream(const Stream& s) const {
  return actionID_ == s.actionID && state_ == kSendDocumentUpdates;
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
  s->wake = changedTrigger_.Add();
  s->running = 2;
  try {
    s->listener = Thread(kWaitingStackBytes, [this, s] {
      Guarded(log_, "WAL listener", [&] { runListener(s->ctx, s); });
      s->queue->Close();  // also when the listener ended by an exception
      --s->running;
    });
  } catch (const std::system_error& e) {
    s->cancel();
    changedTrigger_.Remove(s->wake);
    return Failure(Errorf("cannot start the WAL listener: {}", e.what()));
  }
  try {
    s->publisher = std::thread([this, s] {
      Guarded(log_, "WAL publisher", [&] { runPublisher(s->ctx, s); });
      // Leaving ends the stream's listener too. The logger monitor may be
      // waiting, under its own lock, for room in this stream's queue, and
      // would hold up the listener's removal (and every other shard of the
      // server) until its time-out: what it still sends is taken and
      // dropped until the listener has gone and closed the queue.
      s->cancel();
      while (s->queue->Recv(Context::Background()).status == RecvStatus::kValue) {
      }
      --s->running;
    });
  } catch (const std::system_error& e) {
    s->running = 1;
    s->cancel();
    {
      std::lock_guard lock(streamsMu_);
      streams_.push_back(s);
    }
    return Failure(Errorf("cannot start the WAL publisher: {}", e.what()));
  }
  {
    std::lock_guard lock(streamsMu_);
    streams_.push_back(s);
  }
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

namespace {

struct Waited {
  std::optional<cl::LoggerEventBatch> batch;
  bool ended = false;
};

// A batch, a wake-up, 30 s, the queue's closing or the end of ctx.
Waited waitForEvents(const Context& ctx, cl::LoggerEventBatchQueue& queue, trigger::Trigger& wake, const log::Logger& log) {
  cl::LoggerEventBatchQueue::RecvCase recv(queue);
  EventCase woken(wake.Done());
  TimerCase timer(ctx.clock(), kStreamRecheck);
  ContextCase done(ctx);
  size_t which = WaitAny({&recv, &woken, &timer, &done});
  timer.Stop();
  // A batch taken while another source was named is not dropped.
  if (which == 0 || recv.Poll()) {
    auto got = recv.Take();
    if (got.status == RecvStatus::kValue) return Waited{std::move(*got.value), false};
    if (ctx.IsDone()) {
      log.Info().Msg("Context canceled, stopping logger event listener");
    } else {
      log.Debug().Msg("eventBatches channel has been closed");
    }
    return Waited{std::nullopt, true};
  }
  if (which == 3) {
    log.Info().Msg("Context canceled, stopping logger event listener");
    return Waited{std::nullopt, true};
  }
  return Waited{};
}

}  // namespace

void sendStateMachine::runPublisher(const Context& ctx, const std::shared_ptr<Stream>& s) {
  for (;;) {
    Waited w = waitForEvents(ctx, *s->queue, *s->wake, s->log);
    if (w.ended) break;
    int64_t state;
    std::string task_id;
    {
      std::shared_lock lock(mutex_);
      bool same = sameStream(*s);
      state = state_;
      task_id = config_.taskID;
      if (!same) {
        s->log.Info().Msg("Current state has changed, stopping logger event listener");
        break;
      }
    }
    if (!w.batch) continue;
    const cl::LoggerEventBatch& batch = *w.batch;
    if (batch.SendToReceiver) {
      auto body = std::make_shared<WriteAheadLogEvent>();
      body->Events = batch.Events;
      body->DatabaseReadOnly = batch.DatabaseReadOnly;
      body->Fetched = batch.Fetched;
      auto log = s->log.With()
                     .Int("events", static_cast<int64_t>(batch.Events.size()))
                     .Bool("readonly", batch.DatabaseReadOnly)
                     .Str("batch-firstTick", batch.FirstTick.String())
                     .Str("batch-lastTick", batch.LastTick.String())
                     .Logger();
      Time started = clock_.Now();
      OnePartition one(tasks::statemachine::NewDataMessage(task_id, s->receiverID, s->actionID, state, body, started));
      if (auto r = sendBatch(ctx, &one); !r) {
        if (ctx.IsDone()) break;  // the stream was ended meanwhile
        log.Error()
            .Err(r.error())
            .Dur("duration", clock_.Since(started))
            .Str("receiver", s->receiverID)
            .Msg("failed to publish event message, restarting");
        if (!s->restartSent.exchange(true)) {
          std::unique_lock lock(mutex_);
          forceStart();
        }
        break;
      }
      log.Debug().Dur("duration", clock_.Since(started)).Msg("LoggerEvent message has been published");
    }
    if (!batch.LastTick.empty()) {
      // Also over batches that were not sent; an older stream never moves
      // the position once a newer one has.
      std::unique_lock lock(mutex_);
      if (sameStream(*s) && lastTick_ == s->storedTick) {
        lastTick_ = batch.LastTick;
        s->storedTick = batch.LastTick;
      }
    }
  }
}

void sendStateMachine::reapStreams(bool wait) {
  std::list<std::shared_ptr<Stream>> ended;
  {
    std::lock_guard lock(streamsMu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (wait || (*it)->running == 0) {
        ended.push_back(std::move(*it));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) {
    s->cancel();
    if (s->listener.joinable()) s->listener.join();
    if (s->publisher.joinable()) s->publisher.join();
    changedTrigger_.Remove(s->wake);
  }
}

}  // namespace vivodareze::tasks::shard
