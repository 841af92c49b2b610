// The send-shard state machine's snapshot of the shard, its key chunks, the
// answers to the receiver's chunk requests, and the sending of replies.
#include <algorithm>
#include <numeric>

#include "pkg/retry/retry.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "services/mqueue/errors.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/partitions.h"
#include "tasks/shard/send_state_machine.h"
#include "tasks/shard/timed_job.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;

Result<void> sendStateMachine::onStartIncrementalSync(const Context& ctx, int chunk_size, const std::string& receiver_id,
                                                      const std::string& action_id) {
  auto log = log_.With().Int("state", state_).Int("chunkSize", chunk_size).Str("actionID", action_id).Logger();
  failureStatus_ = {};
  if (!dbserver_.client) return Failure(New("shard master client is nil"));
  auto [reboot_id, known] = deps_.cluster->GetRebootID(dbserver_.id);
  if (!known) return Failure(Errorf("unknown reboot ID for DB server {}", dbserver_.id));
  rebootID_ = reboot_id;

  // Each failure of the leader goes to its tracker, which limits repeated
  // warnings, and is answered with its wrap.
  auto failed = [&](const Error& err, const char* wrap) {
    dbserverStatus_->Track(log, err);
    return Wrap(err, wrap);
  };
  if (auto r = dbserver_.client->OpenDatabase(ctx, config_.database); !r) {
    Error err = failed(r.error(), "database connection failed");
    (sdb::IsDatabaseNotFound(err) ? log.Info() : log.Error()).Err(err).Send();
    return Failure(err);
  }
  if (auto r = closeKeyExchange(ctx); !r) log.Warn().Err(r.error()).Msg("failed to close the previous batch");

  auto replication = dbserver_.client->Replication();
  auto batch = replication->CreateBatch(ctx, config_.database, config_.serverID, kBatchTTL);
  if (!batch) {
    Error err = failed(batch.error(), "CreateBatch failed");
    log.Debug().Err(err).Send();
    return Failure(err);
  }
  keyExchange_.currentBatch = *batch;
  if ((*batch)->LastTick().empty()) log.Warn().Msg("last tick is empty");
  lastTick_ = (*batch)->LastTick();
  log = log.With().Str("batchID", (*batch)->BatchID()).Logger();

  auto exchange = sdb::CreateKeyExchange(ctx, *batch, replication, config_.database, dbserver_.shardID);
  if (!exchange) {
    Error err = failed(exchange.error(), "CreateKeyExchange failed");
    log.Warn().Err(err).Send();
    return Failure(err);
  }
  auto key_exchange = std::make_shared<const sdb::KeyExchange>(std::move(*exchange));
  keyExchange_.currentKeyExchange = key_exchange;
  chunk_size = std::max(chunk_size, kMinChunkSize);
  keyExchange_.chunkSize = chunk_size;

  // The computation runs here; the keep-alive beside it (a timer whose
  // passes run on the shared executor) ends as soon as the computation
  // returns. The receiver's state and IDs are copied for it, since it runs
  // without the machine's lock.
  auto keep_alive = timedJob::Start(
      clock_, kKeysChunksKeepAliveInterval,
      [this, task_id = config_.taskID, receiver_id, action_id, state = state_]() -> std::optional<Duration> {
        return publishKeepAlive(task_id, receiver_id, action_id, state);
      });
  Result<sdb::KeysChunkList> chunks = key_exchange->KeyChunks(ctx, chunk_size);
  keep_alive->Stop();
  if (!chunks) {
    Error err = failed(chunks.error(), "KeyChunks failed");
    log.Warn().Err(err).Send();
    return Failure(err);
  }

  log.Debug().Msg("publishing keys-chunks message");
  auto body = std::make_shared<IncrementalSyncResponseMessage>();
  body->KeysChunks.assign(chunks->begin(), chunks->end());
  body->KeyCount = key_exchange->Count();
  body->ChunkSize = chunk_size;
  body->AvoidFailureHandshake = true;
  OnePartition one(tasks::statemachine::NewDataMessage(config_.taskID, receiver_id, action_id, state_, body, clock_.Now()));
  if (auto r = sendBatch(ctx, &one); !r) {
    log.Error().Err(r.error()).Str("receiver", receiver_id).Msg("Failed to publish keys-chunk message");
    forceStart();
    return Ok();
  }
  log.Debug()
      .Int("keyCount", key_exchange->Count())
      .Int("chunks", static_cast<int64_t>(chunks->size()))
      .Msg("KeysChunks message has been published");
  changeState(kSendKeysChunksSent, true);
  return Ok();
}

Duration sendStateMachine::publishKeepAlive(const std::string& task_id, const std::string& receiver_id,
                                            const std::string& action_id, int64_t state) {
  auto body = std::make_shared<tasks::statemachine::TypedMessage>(kKeysChunksKeepAlive);
  auto msg = tasks::statemachine::NewDataMessage(task_id, receiver_id, action_id, state, body, clock_.Now());
  if (auto r = deps_.dataPublisher->PublishMessage(*msg); !r) {
    log_.Warn().Err(r.error()).Msg("prolonging fetching keys chunks list");
    return kKeysChunksKeepAliveRetry;
  }
  return kKeysChunksKeepAliveInterval;
}

Result<std::vector<sdb::KeyRev>> sendStateMachine::chunkKeys(const Context& ctx, int chunk_index,
                                                             const std::optional<sdb::KeysChunk>& chunk) {
  if (!keyExchange_.currentKeyExchange) return Failure(New("no active key exchange"));
  auto keys = keyExchange_.currentKeyExchange->Keys(ctx, keyExchange_.chunkSize, chunk ? chunk->Low : std::string(),
                                                    chunk_index);
  if (!keys) return Failure(Wrap(keys.error(), "keys failed"));
  return std::move(*keys);
}

Result<void> sendStateMachine::sendKeysOfChunk(const Context& ctx, const std::string& receiver_id,
                                               const std::string& action_id, int chunk_index,
                                               const std::optional<sdb::KeysChunk>& chunk) {
  auto pairs = chunkKeys(ctx, chunk_index, chunk);
  if (!pairs) return Failure(pairs.error());
  log_.Debug()
      .Int("chunkSize", keyExchange_.chunkSize)
      .Int("keys", static_cast<int64_t>(pairs->size()))
      .Str("lastTick", keyExchange_.currentBatch ? keyExchange_.currentBatch->LastTick().String() : std::string())
      .Int("state", state_)
      .Msg("publishing keys-of-chunk message");
  auto body = std::make_shared<ChunkKeysResponseMessage>();
  body->KeyRevPairs = std::move(*pairs);
  body->ChunkSize = keyExchange_.chunkSize;
  OnePartition one(tasks::statemachine::NewDataMessage(config_.taskID, receiver_id, action_id, state_, body, clock_.Now()));
  if (auto r = sendBatch(ctx, &one); !r) return Failure(Wrap(r.error(), "failed to publish keys-of-chunk message"));
  return Ok();
}

Result<void> sendStateMachine::sendAllDocsOfChunk(const Context& ctx, const std::string& receiver_id,
                                                  const std::string& action_id, int chunk_index,
                                                  const std::optional<sdb::KeysChunk>& chunk) {
  auto pairs = chunkKeys(ctx, chunk_index, chunk);
  if (!pairs) return Failure(pairs.error());
  auto log = log_.With().Int("chunkSize", keyExchange_.chunkSize).Int("state", state_).Logger();
  log.Debug().Msg("publishing all-documents-of-chunk message");
  std::vector<int> indices(pairs->size());
  std::iota(indices.begin(), indices.end(), 0);
  if (auto r = sendDocuments(ctx, log, receiver_id, action_id, chunk_index, chunk, std::move(*pairs), std::move(indices));
      !r) {
    return Failure(Wrap(r.error(), "failed to publish all-documents-of-chunk message"));
  }
  return Ok();
}

Result<void> sendStateMachine::sendSomeDocsOfChunk(const Context& ctx, const std::string& receiver_id,
                                                   const std::string& action_id, int chunk_index,
                                                   const std::optional<sdb::KeysChunk>& chunk,
                                                   const std::vector<int64_t>& document_indices) {
  auto pairs = chunkKeys(ctx, chunk_index, chunk);
  if (!pairs) return Failure(pairs.error());
  std::vector<sdb::KeyRev> wanted;
  std::vector<int> indices;
  wanted.reserve(document_indices.size());
  indices.reserve(document_indices.size());
  for (int64_t i : document_indices) {
    if (i < 0 || i >= static_cast<int64_t>(pairs->size())) {
      return Failure(Errorf("document index out of range; {} (max={})", i, pairs->size()));
    }
    wanted.push_back((*pairs)[static_cast<size_t>(i)]);
    indices.push_back(static_cast<int>(i));
  }
  auto log = log_.With().Int("chunkSize", keyExchange_.chunkSize).Logger();
  if (auto r = sendDocuments(ctx, log, receiver_id, action_id, chunk_index, chunk, std::move(wanted), std::move(indices));
      !r) {
    return Failure(Wrap(r.error(), "failed to publish some-documents-of-chunk message"));
  }
  return Ok();
}

Result<void> sendStateMachine::sendDocuments(const Context& ctx, const log::Logger& log, const std::string& receiver_id,
                                             const std::string& action_id, int chunk_index,
                                             const std::optional<sdb::KeysChunk>& chunk,
                                             std::vector<sdb::KeyRev> pairs, std::vector<int> indices) {
  DocumentsPartition p;
  p.ChunkIndex = chunk_index;
  p.ChunkIndices = std::move(indices);
  p.ChunkLow = chunk ? chunk->Low : std::string();
  p.ChunkSize = keyExchange_.chunkSize;
  p.KeyExchange = keyExchange_.currentKeyExchange;
  p.KeyRevPairs = std::move(pairs);
  p.Log = log;
  p.ActionID = action_id;
  p.ReceiverID = receiver_id;
  p.State = state_;
  p.TaskID = config_.taskID;
  p.clock = &clock_;
  return sendBatch(ctx, &p);
}

Result<void> sendStateMachine::sendBatch(const Context& ctx, tasks::statemachine::Partitioner* partitioner) {
  if (partitioner == nullptr) return Failure(New("partitioner is empty"));
  std::unique_ptr<tasks::statemachine::DataMessage> pending;
  auto attempt = [&](const Context& actx) -> Result<void> {
    if (!pending) {
      auto next = partitioner->GetNextPartition(actx);
      if (!next) {
        if (actx.IsDone()) return Failure(retry::Permanent(actx.Err()));
        if (next.error().permanent) return Failure(retry::Permanent(next.error().err));
        return Failure(next.error().err);
      }
      if (!next->message) return Failure(retry::Permanent(New("data message can not be nil")));
      pending = std::move(next->message);
      pending->Header.LastPart = partitioner->IsFinished();
    }
    auto r = deps_.dataPublisher->PublishMessage(*pending);
    if (r) {
      pending.reset();
      return Ok();
    }
    if (services::mqueue::IsCause(r.error(), services::mqueue::TopicFullError)) {
      TopicFullCounter().Inc();
      return Failure(retry::Permanent(Wrap(r.error(), "Publish data message failed")));
    }
    if (actx.IsDone()) return Failure(retry::Permanent(Wrap(r.error(), "Publish data message failed; context expired")));
    return Failure(Wrap(r.error(), "Publish data message failed"));
  };
  bool await_room = true;
  for (;;) {
    VZ_TRY(retry::RetryWithContext(ctx, attempt, kSendBatchTimeout));
    if (partitioner->IsFinished()) return Ok();
    if (await_room && !awaitRoomForData(ctx)) await_room = false;
  }
}

// The data topic's back-pressure inside one reply. The reading of control
// requests pauses while the topic holds 32 MiB or more, but one request's
// answer alone can be far larger (a chunk of 10,000 documents of 16 KiB is
// 160 MiB): published in one go it would fill the queue's whole budget, all
// of it held in this process until the receiver has read it. So the next
// part is read from the DB server only once the receiver has taken some of
// what the topic holds. The topic exists here (this reply has published),
// so "cannot take more" means full. A reader that made no room within
// kSendBatchTimeout is not waited for again in this reply: its parts go on
// as they would have, and the queue's own limits answer them. The end of
// ctx ends the wait; the next publish attempt answers it.
bool sendStateMachine::awaitRoomForData(const Context& ctx) {
  const Time until = clock_.Now() + kSendBatchTimeout;
  while (!deps_.dataPublisher->CanTakeMoreData()) {
    if (clock_.Now() >= until) {
      log_.Warn().Dur("waited", kSendBatchTimeout).Msg("the data channel's reader makes no room, publishing anyway");
      return false;
    }
    if (trigger::WaitWithContext(ctx, kDataRoomRecheck) == trigger::Action::ContextDone) return true;
  }
  return true;
}

}  // namespace vivodareze::tasks::shard
