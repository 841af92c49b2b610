// The replication interface of a database server: snapshot batches kept
// alive in the background, key exchanges that cut a shard into key ranges
// and hand out keys and documents range by range, the write-ahead-log tail
// with its follow headers, the replication inventory and shard checksums.
//
// A Replication talks to whatever server its second-generation connection
// reaches. It holds no mutable state and may be shared between tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sorveldb/replication_types.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/connection/connection.h"

namespace vivodareze::sorveldb {

// "Batch already closed": Extend and the keep-alive after Close.
extern const Error ErrBatchClosed;

class Batch {
 public:
  virtual ~Batch() = default;
  virtual std::string BatchID() const = 0;
  // Deletes the batch on the server once; later calls do nothing. A context
  // that already ended is replaced by a fresh one of 5 s, so the snapshot is
  // released even during shutdown.
  virtual Result<void> Close(const Context& ctx) = 0;
  virtual Result<void> Extend(const Context& ctx, Duration ttl) = 0;
  // The tick of the snapshot; empty when the server sent none.
  virtual Tick LastTick() const = 0;
};

struct WALTailResult {
  std::vector<LoggerEvent> Events;
  WALTailHeaders Headers;
};

// The most bytes of one WAL tail answer that are read. The server ends a chunk
// with the event that passes the size asked for, so a sound answer stays below
// twice that size; without a size named the server's default applies and the
// bound is kDefaultWALTailAnswerBytes.
inline constexpr int64_t kDefaultWALTailAnswerBytes = int64_t{32} << 20;
int64_t WALTailAnswerLimit(int chunk_size);

// The most bytes of one inventory answer that are read: a database's
// inventory holds an entry per collection and shard, which stays far below
// this for any database a cluster can hold.
inline constexpr int64_t kInventoryAnswerBytes = int64_t{256} << 20;
int64_t InventoryAnswerLimit(int64_t max_inventory_bytes);
// A request modifier that caps the answer read whole at max_bytes.
quorvex::v2::connection::RequestModifier WithAnswerCap(int64_t max_bytes);

// Bounds on what the server may send for the calls that carry documents.
struct ReplicationLimits {
  // The largest document the configuration knows; a key-exchange element
  // (or a key/revision pair) longer than this is refused. Zero or less: 64 MiB.
  int64_t max_document_bytes = 0;
  // The longest inventory answer read; a longer one is refused before more
  // of it is held. Zero or less: kInventoryAnswerBytes.
  int64_t max_inventory_bytes = 0;
};

class Replication {
 public:
  virtual ~Replication() = default;
  // Starts a keep-alive for the batch under ctx (it ends with ctx or Close).
  virtual Result<std::shared_ptr<Batch>> CreateBatch(const Context& ctx, const std::string& database, int64_t server_id,
                                                     Duration ttl) = 0;
  // The replication inventory of a database, as its JSON text, read up to
  // the inventory bound.
  virtual Result<std::string> DatabaseInventoryEx(const Context& ctx, const std::string& database) = 0;
  // The documents at the given positions of a chunk, each as its JSON text.
  // A negative offset sends none. The answer is read element by element; an
  // element past the largest document size, or more elements than positions
  // asked for, fail the call before more is read.
  virtual Result<std::vector<std::string>> Documents(const Context& ctx, const std::string& database,
                                                     const std::string& keys_id, int chunk_size, const std::string& low,
                                                     int chunk, const std::vector<int>& positions, int offset) = 0;
  virtual Result<ShardChecksum> GetChecksum(const Context& ctx, const std::string& database,
                                            const std::string& shard) = 0;
  virtual Result<KeysChunkList> KeyChunks(const Context& ctx, const std::string& database, const std::string& keys_id,
                                          int chunk_size) = 0;
  // Key and revision of each document of a chunk, read element by element:
  // more pairs than the chunk size, or a pair longer than 2 KiB (a key has at
  // most 254 bytes), fail the call before more is read.
  virtual Result<std::vector<std::vector<std::string>>> Keys(const Context& ctx, const std::string& database,
                                                             const std::string& keys_id, int chunk_size,
                                                             const std::string& low, int chunk) = 0;
  virtual Result<KeysMetadata> OpenKeyExchange(const Context& ctx, const std::string& database,
                                               const std::string& collection, const std::string& batch_id) = 0;
  // The WAL tail, its events collected. An answer longer than
  // WALTailAnswerLimit(chunk_size) fails (as WALTailEach does).
  virtual Result<WALTailResult> WALTail(const Context& ctx, int64_t server_id, const std::string& database,
                                        const Tick& from, const Tick& last_scanned, int chunk_size) = 0;
  // The same, each event handed over as it is read from the open body. The
  // answer is read up to WALTailAnswerLimit(chunk_size) bytes; a longer one
  // (a broken or hostile server) fails with a clear error, so neither the
  // reader nor a caller collecting the events holds more than that bound.
  virtual Result<WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id, const std::string& database,
                                             const Tick& from, const Tick& last_scanned, int chunk_size,
                                             const EventCallback& on_event) = 0;
};

std::shared_ptr<Replication> NewReplication(std::shared_ptr<quorvex::v2::connection::Connection> conn,
                                            ReplicationLimits limits = {});

// The follow headers of a WAL tail answer: (fromPresent, checkMore, lastScanned).
Result<WALTailHeaders> getLoggerFollowHeaders(const quorvex::v2::connection::Response& response);

}  // namespace vivodareze::sorveldb
