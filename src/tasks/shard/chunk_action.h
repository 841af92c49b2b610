// The three chunk actions of the receive-shard machine's initial
// synchronization, and the restore operation the two document actions share.
//
//   compare all keys of a chunk  1002 -> 5002  compares the sender's keys
//       and revisions of one of its chunks with the local ones, removes the
//       local documents no sender chunk lists and adds an update action for
//       the documents missing or changed;
//   add all documents of a chunk  1003 -> 5003...  writes every document of
//       a chunk the target has nothing of;
//   update some documents         1004 -> 5003...  writes the documents the
//       comparison picked.
//
// A document write that meets a conflict or a failed precondition truncates
// the shard on its leader DB server (never the whole collection, whose other
// shards may be streaming already) and asks the machine to start over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/retry/retry.h"
#include "pkg/sorveldb/replication_types.h"
#include "pkg/sorveldb/restorer.h"
#include "platform/log/logger.h"
#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "tasks/shard/action_registry.h"
#include "tasks/shard/action_registry_host.h"

namespace vivodareze::tasks::shard {

// The fixed time-out of writing one message's documents (one attempt).
inline constexpr Duration kChunkRestoreTimeout = std::chrono::minutes(30);
// A write slower than this is logged.
inline constexpr Duration kSlowRestoreWarning = std::chrono::seconds(120);

// For a sender chunk that overlaps local chunks without being equal to one:
// masterChunks is the sender's whole list, localChunks the overlapping local
// chunks and localChunkIndices their positions in the local list.
std::shared_ptr<action> NewActionCompareAllKeysOfChunk(ReceiveShardHost& host, sorveldb::KeysChunk masterChunk,
                                                       int masterChunkIndex, sorveldb::KeysChunkList masterChunks,
                                                       std::vector<sorveldb::KeysChunk> localChunks,
                                                       std::vector<int> localChunkIndices);
// For a sender chunk that overlaps no local chunk.
std::shared_ptr<action> NewActionAdditionOfAllDocumentsOfChunk(ReceiveShardHost& host,
                                                               sorveldb::KeysChunk masterChunk, int masterChunkIndex);
// For the documents at the given positions of the sender's key list of a chunk.
std::shared_ptr<action> NewActionUpdateDocs(ReceiveShardHost& host, sorveldb::KeysChunk masterChunk,
                                            int masterChunkIndex, std::vector<int64_t> documentIndices);

// One attempt of writing documents: RestoreDocuments of the restorer. A
// conflict, a failed precondition or a storage error is marked permanent
// (retrying cannot help); a write slower than 120 s is logged. reason names
// the action in the error ("RestoreDocuments failed for <reason>"). Timed
// on the clock of the context it is run with.
retry::Func GetRestoreFunc(std::shared_ptr<sorveldb::Restorer> restorer,
                           std::shared_ptr<sorveldb::TargetCollection> collection,
                           std::shared_ptr<const std::vector<std::string>> keys,
                           record::RawJSONList documents, std::string reason,
                           log::Logger log);

// Shared by the actions: sends one request on the machine's control channel
// (logged when it fails).
Result<void> publishActionRequest(const Context& ctx, ReceiveShardHost& host, const log::Logger& log,
                                  const std::string& action_id,
                                  std::shared_ptr<const tasks::statemachine::DataBuilder> body);

// Shared by the actions: the task's collection and its writer; failures
// answered wrapped with "failed to open collection" or "failed to get
// restorer".
struct chunkWriter {
  std::shared_ptr<sorveldb::TargetCollection> collection;
  std::shared_ptr<sorveldb::Restorer> restorer;
};
Result<chunkWriter> openChunkWriter(const Context& ctx, ReceiveShardHost& host, const log::Logger& log);

}  // namespace vivodareze::tasks::shard
