// The key comparison of one sender chunk against the local chunks it
// overlaps, and the helpers the actions share.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tasks/shard/chunk_action.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/wal_apply.h"
#include "tasks/statemachine/control_message.h"

namespace vivodareze::tasks::shard {

// Holds two helpers the shard actions share and the action that compares one sender chunk with the
// local chunks overlapping it. The action asks the sender for the chunk's key and revision pairs;
// the answer is read into a member that Process then uses. Process compares those pairs with the
// local keys, adds an update action for documents that are missing or differ, and then removes
// local documents the sender does not have. What is still to be updated or removed stays in
// members until that step succeeds, so a repeated Process continues where the last one stopped.
Result<void> publishActionRequest(const Context& ctx, ReceiveShardHost& host, const log::Logger& log,
                                  const std::string& action_id,
                                  std::shared_ptr<const tasks::statemachine::DataBuilder> body) {
  auto msg = tasks::statemachine::NewControlMessage(host.taskID(), action_id, host.state(), std::move(body),
                                                    ctx.clock().Now());
  auto published = host.controlPublisher().PublishWithRetryMessage(ctx, *msg);
  if (!published) log.Error().Err(published.error()).Msg("Failed to publish control message");
  return published;
}

// Opens the collection first because the restorer is obtained for that collection. Either failure
// is logged at debug level only and returned wrapped, so the caller decides how serious it is.
Result<chunkWriter> openChunkWriter(const Context& ctx, ReceiveShardHost& host, const log::Logger& log) {
  auto collection = host.openCollection(ctx);
  if (!collection) {
    log.Debug().Err(collection.error()).Msg("failed to open collection");
    return Failure(Wrap(collection.error(), "failed to open collection"));
  }
  auto restorer = host.getRestorer(ctx, **collection);
  if (!restorer) {
    log.Debug().Err(restorer.error()).Msg("failed to get restorer");
    return Failure(Wrap(restorer.error(), "failed to get restorer"));
  }
  return chunkWriter{*collection, *restorer};
}

namespace {

class actionCompareAllKeysOfChunk final : public action {
 public:
  actionCompareAllKeysOfChunk(ReceiveShardHost& host, sorveldb::KeysChunk master_chunk, int master_chunk_index,
                              sorveldb::KeysChunkList master_chunks, std::vector<sorveldb::KeysChunk> local_chunks,
                              std::vector<int> local_chunk_indices)
      : stateMachine_(host), masterChunk_(std::move(master_chunk)), masterChunkIndex_(master_chunk_index),
        masterChunks_(std::move(master_chunks)), localChunks_(std::move(local_chunks)),
        localChunkIndices_(std::move(local_chunk_indices)) {}

  tasks::statemachine::DataBuilder& GetDataResponse() override {
    // Starts from an empty message so that pairs of an earlier answer cannot mix with the next
    // one. The reference points to the member Process reads, so it has to be filled before Process
    // runs.
    response_ = ChunkKeysResponseMessage{};
    return response_;
  }
  const log::Logger& GetLogger() const override { return log_; }
  void Initialize(const log::Logger& logger, const std::string&) override {
    log_ = logger.With().Str("component", "actionCompareAllKeysOfChunk").Logger();
  }

  Result<void> PublishControlMessage(const Context& ctx, const std::string& action_id) override {
    auto body = std::make_shared<ChunkKeysRequestMessage>();
    body->Chunk = masterChunk_;
    body->ChunkIndex = masterChunkIndex_;
    return publishActionRequest(ctx, stateMachine_, log_, action_id, std::move(body));
  }

  ProcessResult Process(const Context& ctx) override {
    const sorveldb::KeyExchange* keys = stateMachine_.currentKeyExchange();
    if (keys == nullptr) return {.isRestart = true, .err = New("no current key-exchange")};
    const int64_t chunk_size = stateMachine_.remoteChunkSize();
    // Local keys are read below with this same chunk size and with chunk positions that depend on
    // it, so an answer cut with another size cannot be compared and the machine starts over.
    if (response_.ChunkSize != chunk_size) {
      return {.isRestart = true,
              .err = Errorf("ChunkSize mismatch. Receiver: {}, Message: {}", chunk_size, response_.ChunkSize)};
    }
    // The comparison runs once per action: a later call goes straight to whatever updates or
    // removals are still pending.
    if (!keysChecked_) {
      if (ProcessResult r = compare(ctx, *keys, static_cast<int>(chunk_size)); r.err) return r;
      keysChecked_ = true;
    }
    if (!updateIndices_.empty()) {
      log_.Debug().Msg("adding actionUpdateDocs");
      auto update = NewActionUpdateDocs(stateMachine_, masterChunk_, masterChunkIndex_, updateIndices_);
      if (auto added = stateMachine_.incrSyncActions().Add(ctx, stateMachine_.logger(), std::move(update)); !added) {
        // Returning before the clear keeps the indices, so the update action can still be added by
        // a later call; no removal is tried in this one.
        return {.err = Wrap(added.error(), "failed to add action")};
      }
      // Cleared once the action is added, so that a call repeated after a failed removal does not
      // add the same update twice.
      updateIndices_.clear();
    } else {
      log_.Debug().Msg("no document updates are needed");
    }
    if (removeDocIDs_.empty()) return {};
    return removeExtraDocuments(ctx);
  }

 private:
  // Fills updateIndices_ and removeDocIDs_ from the local keys of the
  // overlapping chunks and the sender's list.
  ProcessResult compare(const Context& ctx, const sorveldb::KeyExchange& keys, int chunk_size) {
    // Local key to revision, merged over all overlapping chunks. Keys the sender lists are erased
    // as they are met, so what is left at the end is the candidates for removal.
    std::unordered_map<std::string, std::string> local;
    for (size_t i = 0; i < localChunks_.size(); ++i) {
      const int index = localChunkIndices_[i];
      auto pairs = keys.Keys(ctx, chunk_size, localChunks_[i].Low, index);
      if (!pairs) {
        stateMachine_.dbserverStatus().Track(log_, pairs.error());
        log_.Debug().Err(pairs.error()).Int("chunkIndex", index).Msg("keys failed for local chunk");
        return {.err = Wrap(pairs.error(), "keys failed for local chunk")};
      }
      for (auto& pair : *pairs) {
        // A pair without a key names nothing to compare; one without a
        // revision never equals the sender's, so the document is fetched.
        if (pair.empty()) continue;
        local[pair[0]] = pair.size() > 1 ? pair[1] : std::string();
      }
    }
    std::unordered_set<std::string> remote;
    remote.reserve(response_.KeyRevPairs.size());
    std::vector<int64_t> update;
    for (size_t i = 0; i < response_.KeyRevPairs.size(); ++i) {
      const auto& pair = response_.KeyRevPairs[i];
      if (pair.size() < 2) {
        return {.isRestart = true, .err = Errorf("key and revision pair {} of the answer is incomplete", i)};
      }
      remote.insert(pair[0]);
      auto it = local.find(pair[0]);
      if (it == local.end()) {
        // The position in the sender's list is stored, not the key, because the update request
        // names documents by position. With sender pairs a/1, b/2, c/3 and local a/1, b/9, the
        // result is 1 and 2: b differs and c is missing.
        update.push_back(static_cast<int64_t>(i));
        continue;
      }
      if (it->second != pair[1]) update.push_back(static_cast<int64_t>(i));
      local.erase(it);
    }
    std::vector<std::string> remove;
    // A leftover key inside this chunk's range is removed. One outside it, present because a local
    // chunk reaches past the sender's, is removed only if no sender chunk covers it; otherwise it
    // is left alone. For a sender chunk d to m listing only e, next to a chunk a to c, local b, e
    // and g lose only g; without the chunk a to c, b would go too.
    for (auto& [key, rev] : local) {
      const bool inside = masterChunk_.Compare(key) == 0;
      if ((inside && !remote.contains(key)) || (!inside && !masterChunks_.ContainsKey(key))) {
        remove.push_back(key);
      }
    }
    // The map has no defined order; sorting makes the removal list the same for the same input.
    std::sort(remove.begin(), remove.end());
    // The members are set only after the whole comparison succeeded, so an early return above
    // leaves no partial result behind.
    updateIndices_ = std::move(update);
    removeDocIDs_ = std::move(remove);
    return {};
  }

  ProcessResult removeExtraDocuments(const Context& ctx) {
    auto writer = openChunkWriter(ctx, stateMachine_, log_);
    if (!writer) return {.err = writer.error()};
    const int64_t n = static_cast<int64_t>(removeDocIDs_.size());
    const Duration timeout = createRemoveTimeout(n);
    // The time limit grows with the number of documents, and the retry as a whole gets twice that
    // value. The lambda captures by reference, which relies on the call finishing before this
    // method returns.
    auto removed = retry::RetryWithContext(
        ctx,
        [&](const Context& attempt) { return writer->restorer->RemoveDocuments(attempt, *writer->collection, removeDocIDs_); },
        2 * timeout, {2});
    if (!removed) {
      stateMachine_.coordinatorStatus().Track(log_, removed.error());
      log_.Error().Err(removed.error()).Dur("timeout", timeout).Msg("failed to remove documents");
      return {.failedReason = "failed to remove documents", .err = Wrap(removed.error(), "failed to remove documents")};
    }
    RemovedDocumentsCounter().Add(static_cast<double>(n));
    log_.Debug().Int("documents", n).Msg("removed documents");
    // Emptied only after success: a failed removal keeps its list for another call.
    removeDocIDs_.clear();
    return {.dataChanged = true};
  }

  ReceiveShardHost& stateMachine_;
  log::Logger log_;
  const sorveldb::KeysChunk masterChunk_;
  const int masterChunkIndex_;
  const sorveldb::KeysChunkList masterChunks_;
  // Runs parallel to localChunkIndices_: entry i of one belongs to entry i of the other, so both
  // need the same length.
  const std::vector<sorveldb::KeysChunk> localChunks_;
  const std::vector<int> localChunkIndices_;
  bool keysChecked_ = false;
  std::vector<int64_t> updateIndices_;
  std::vector<std::string> removeDocIDs_;
  ChunkKeysResponseMessage response_;
};

}  // namespace

std::shared_ptr<action> NewActionCompareAllKeysOfChunk(ReceiveShardHost& host, sorveldb::KeysChunk masterChunk,
                                                       int masterChunkIndex, sorveldb::KeysChunkList masterChunks,
                                                       std::vector<sorveldb::KeysChunk> localChunks,
                                                       std::vector<int> localChunkIndices) {
  return std::make_shared<actionCompareAllKeysOfChunk>(host, std::move(masterChunk), masterChunkIndex,
                                                       std::move(masterChunks), std::move(localChunks),
                                                       std::move(localChunkIndices));
}

}  // namespace vivodareze::tasks::shard
