// The key-chunk comparison of the receive-shard state machine (states 2 and
// 3): the local shard is cut into key chunks of the size asked of the
// sender, local chunks that overlap no sender chunk are emptied, and every
// sender chunk is then found equal, copied whole, or compared key by key
// through a pending action. A small sender shard facing a much larger local
// one has the local shard truncated first.
#include "pkg/sorveldb/client.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/shard/chunk_action.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/receive_state_machine.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;

namespace {

// Below this many sender keys the truncate shortcut is considered.
constexpr int64_t kTruncateOptimizationKeyCount = 1000;
// The most chunk requests outstanding at a time.
constexpr int kMaxPendingActions = 25;
// Lifetime asked for the batch under the local key exchange. The local key listings are read
// through that batch, long after it was made.
constexpr Duration kLocalBatchTTL = std::chrono::seconds(300);

}  // namespace

// Works in two stages so that it can be called again after a failure. The setup runs while no
// local chunk list is held; the scan then goes on from local.index. A failure in the setup makes
// the next call repeat all of it, a failure in the scan repeats only the chunk that failed, and a
// call after the last chunk returns Ok at once.
Result<void> receiveStateMachine::compareLocalKeysChunks(const Context& ctx) {
  auto log = log_.With().Int("state", state_.state).Logger();
  auto& local = keyExchange_.local;
  auto& remote = keyExchange_.remote;
  if (!local.keysChunks) {
    log.Debug().Msg("fetching local keysChunks...");
    if (!dbserver_.client) return Failure(New("shard master client is nil"));
    auto v2 = dbserver_.client->ClientV2();
    if (!v2) return Failure(New("shard master client is nil"));
    // The handle is not kept: the lookup makes a database that cannot be reached fail here, before
    // anything is truncated.
    if (auto db = v2->Database(ctx, config_.database); !db) {
      return Failure(Wrap(db.error(), "database connection failed"));
    }
    // An attempt that failed after CreateBatch leaves its batch in currentBatch, so this comes
    // before the fields are assigned anew.
    closeKeyExchange(ctx, false);
    // Truncating has to come before the batch and key exchange are made, so that the chunks listed
    // below describe the shard as the truncation left it.
    if (remote.data.KeyCount < kTruncateOptimizationKeyCount) {
      auto truncated = tryTruncateShardOptimization(ctx, remote.data.KeyCount);
      if (!truncated) return Failure(Wrap(truncated.error(), "failed to apply truncate optimization"));
      // Zero means the shard was left as it was.
      if (*truncated > 0) {
        log.Info()
            .Str("localCount", std::to_string(*truncated))
            .Str("remoteCount", std::to_string(remote.data.KeyCount))
            .Msg("truncate collection");
      }
    }
    auto replication = dbserver_.client->Replication();
    if (!replication) return Failure(New("shard master client is nil"));
    auto batch = replication->CreateBatch(ctx, config_.database, config_.serverID, kLocalBatchTTL);
    if (!batch) return Failure(Wrap(batch.error(), "CreateBatch failed"));
    // Stored before the key exchange is tried, so that the batch is still held by the machine if
    // that step fails.
    keyExchange_.currentBatch = *batch;
    const std::string batch_id = (*batch)->BatchID();
    auto exchange = sdb::CreateKeyExchange(ctx, *batch, replication, config_.database, dbserver_.shardID);
    if (!exchange) return Failure(Wrap(exchange.error(), "CreateKeyExchange failed for batchID=" + batch_id));
    keyExchange_.currentKeyExchange = std::make_shared<const sdb::KeyExchange>(std::move(*exchange));
    // From here on the field holds the local chunk size, which every key
    // listing of the local shard uses.
    remote.data.ChunkSize = keyExchange_.requestedChunkSize;
    auto chunks = keyExchange_.currentKeyExchange->KeyChunks(ctx, keyExchange_.requestedChunkSize);
    if (!chunks) return Failure(Wrap(chunks.error(), "KeyChunks failed for batchID=" + batch_id));
    // Assigned last, because a filled list is what marks the setup as done.
    local.keysChunks = std::move(*chunks);
    local.index = 0;
    local.chunksRemoved = 0;
    log.Debug()
        .Str("batchID", batch_id)
        .Int("chunks", static_cast<int64_t>(local.keysChunks->size()))
        .Msg("fetched local keysChunks");
    refreshStatus();
  }
  if (local.index < local.keysChunks->size()) {
    log.Debug()
        .Int("chunks", static_cast<int64_t>(local.keysChunks->size()))
        .Msg("comparing keysChunks for delete (local with master)");
    // The index is a member and moves on only once a chunk is dealt with. If chunk 1 fails, the
    // next call starts at 1 and leaves chunk 0 alone.
    for (; local.index < local.keysChunks->size(); ++local.index) {
      const auto& chunk = (*local.keysChunks)[local.index];
      // A chunk sharing even part of its range with a sender chunk is kept here; createActions
      // looks into it later.
      if (!keyExchange_.remoteList.ContainsChunk(chunk).first.empty()) continue;
      const int index = static_cast<int>(local.index);
      log.Debug().Int("chunkNr", index).Msg("found no overlap with any master chunks. This chunk will be deleted");
      if (auto r = deleteAllDocumentsInChunk(ctx, chunk, index); !r) {
        return Failure(Wrapf(r.error(), "deleteAllDocumentsInChunk failed for chunkNr={}", index));
      }
      ++local.chunksRemoved;
    }
  }
  return Ok();
}

// Returns the number of documents counted before the truncation, or 0 if nothing was truncated.
// The limit on the sender's key count is the caller's to check.
Result<int64_t> receiveStateMachine::tryTruncateShardOptimization(const Context& ctx, int64_t remote_count) {
  auto shard = openShard(ctx);
  if (!shard) return Failure(shard.error());
  auto local_count = (*shard)->Count(ctx);
  if (!local_count) {
    return Failure(Wrapf(local_count.error(), "failed to get count of the shard '{}'", dbserver_.shardID));
  }
  // Only a local shard of more than twice the sender's documents is cleared.
  const int64_t count_to_remove = *local_count - remote_count;
  // With 999 remote and 1999 local documents, 1000 would go and 999 is less, so the shard is
  // truncated; with 1998 local, 999 would go and it stays. An empty sender shard clears any local
  // shard that holds documents.
  if (count_to_remove <= 0 || remote_count >= count_to_remove) return 0;
  if (auto r = (*shard)->Truncate(ctx); !r) {
    return Failure(Wrapf(r.error(), "failed to truncate shard '{}'", dbserver_.shardID));
  }
  TruncatedCollectionsCounter().WithLabelValues({"optimization"}).Inc();
  return *local_count;
}

// Meant to be called repeatedly: true comes only from a call that finds all sender chunks handled,
// no action pending and the writes idle. remote.index keeps the place between calls, and after an
// error it still points at the chunk that failed, which is then tried again.
Result<bool> receiveStateMachine::createActions(const Context& ctx) {
  auto log = log_.With().Int("state", state_.state).Logger();
  auto& remote = keyExchange_.remote;
  const auto& chunks = keyExchange_.remoteList;
  log.Debug()
      .Int("chunks", static_cast<int64_t>(chunks.size()))
      .Int("index", static_cast<int64_t>(remote.index))
      .Msg("comparing keysChunks for add/change (master with local)");
  // Complete once every answer is in and every document written.
  if (remote.index >= chunks.size()) return incrSyncActions_.Pending() == 0 && writes_.Idle();
  // Without a local list, no sender chunk finds an overlap and each one is copied whole.
  static const sdb::KeysChunkList kNoChunks;
  const auto& local = keyExchange_.local.keysChunks ? *keyExchange_.local.keysChunks : kNoChunks;
  for (; remote.index < chunks.size(); ++remote.index) {
    // Checked before the chunk is touched, so the index stays on it. With 25 actions outstanding
    // and chunk 25 next, a later call resumes at 25.
    if (incrSyncActions_.Pending() >= kMaxPendingActions) return false;
    const auto& chunk = chunks[remote.index];
    const int index = static_cast<int>(remote.index);
    auto chunk_log = log.With().Int("chunkNr", index).Logger();
    auto [overlap, positions] = local.ContainsChunk(chunk);
    if (overlap.empty()) {
      chunk_log.Debug().Msg("no overlap found");
      if (auto r = requestAdditionOfAllDocumentsOfChunk(ctx, chunk, index); !r) {
        return Failure(Wrap(r.error(), "requestAllDocumentsOfChunk failed"));
      }
    } else if (overlap.size() == 1 && overlap[0].Equals(chunk)) {
      // Nothing is requested for an equal chunk, so it takes no place among the pending actions.
      ++remote.chunksMatched;
      chunk_log.Debug().Str("low", chunk.Low).Str("high", chunk.High).Msg("found matching chunk");
    } else {
      chunk_log.Debug().Msgf("found partial overlap with {} local chunks", overlap.size());
      std::vector<int> indices(positions.begin(), positions.end());
      // The whole sender list goes along because a local chunk can reach past this one. When a..d
      // is compared with a local chunk a..e, key e must stay if another sender chunk covers it.
      if (auto r = compareAllKeysOfChunk(ctx, chunk, index, chunks, std::move(overlap), std::move(indices)); !r) {
        return Failure(Wrap(r.error(), "requestAllKeysOfChunk failed"));
      }
    }
  }
  // Completion is told by a later call, once the answers are in.
  return false;
}

// Only queues the comparison; an error returned here comes from adding the action, and the keys
// are compared once the sender has answered.
Result<void> receiveStateMachine::compareAllKeysOfChunk(const Context& ctx, const sdb::KeysChunk& chunk, int index,
                                                        const sdb::KeysChunkList& remote,
                                                        std::vector<sdb::KeysChunk> local_overlap,
                                                        std::vector<int> local_indices) {
  auto log = log_.With().Int("state", state_.state).Int("chunkIndex", index).Logger();
  log.Debug().Msg("compareAllKeysOfChunk");
  return incrSyncActions_.Add(
      ctx, log,
      NewActionCompareAllKeysOfChunk(*this, chunk, index, remote, std::move(local_overlap), std::move(local_indices)));
}

// Used where no local chunk overlaps, so there are no local keys to compare first. The index is
// the chunk's position in the sender's list.
Result<void> receiveStateMachine::requestAdditionOfAllDocumentsOfChunk(const Context& ctx, const sdb::KeysChunk& chunk,
                                                                       int index) {
  auto log = log_.With().Int("state", state_.state).Int("chunkIndex", index).Logger();
  log.Debug().Msg("requestAdditionOfAllDocumentsOfChunk");
  return incrSyncActions_.Add(ctx, log, NewActionAdditionOfAllDocumentsOfChunk(*this, chunk, index));
}

// Lists the chunk's keys through the current key exchange and removes them one by one. The index
// is a position in the local list, not the sender's. The first failure ends the loop with earlier
// removals already made, and a repeated call lists the chunk again from its start.
Result<void> receiveStateMachine::deleteAllDocumentsInChunk(const Context& ctx, const sdb::KeysChunk& chunk,
                                                            int index) {
  auto log = log_.With().Int("state", state_.state).Int("chunkIndex", index).Logger();
  if (!keyExchange_.currentKeyExchange) return Failure(New("No current key exchange exist"));
  // ChunkSize holds the local size by now. It must equal the size given to KeyChunks, since Low
  // and index name a chunk only within that division of the keys.
  auto pairs = keyExchange_.currentKeyExchange->Keys(ctx, static_cast<int>(keyExchange_.remote.data.ChunkSize),
                                                     chunk.Low, index);
  if (!pairs) {
    dbserverStatus_->Track(log, pairs.error());
    log.Debug().Err(pairs.error()).Msg("Keys failed");
    return Failure(pairs.error());
  }
  auto collection = openCollection(ctx);
  if (!collection) return Failure(collection.error());
  auto restorer = getRestorer(ctx, **collection);
  if (!restorer) {
    log.Debug().Err(restorer.error()).Msg("failed to get restorer");
    return Failure(restorer.error());
  }
  for (const auto& pair : *pairs) {
    // A pair without a key names no document.
    if (pair.empty()) continue;
    if (auto r = (*restorer)->RemoveDocument(ctx, **collection, pair[0]); !r) {
      // Removals go through the coordinator, so their errors count against its status, while a
      // failed key listing counts against the dbserver's.
      coordinatorStatus_->Track(log, r.error());
      log.Error().Err(r.error()).Str("docID", pair[0]).Msg("Failed to remove document");
      return Failure(r.error());
    }
  }
  // The number logged is that of the pairs listed, including empty ones that were skipped.
  log.Debug().Int("documents", static_cast<int64_t>(pairs->size())).Msg("removed documents");
  return Ok();
}

}  // namespace vivodareze::tasks::shard
