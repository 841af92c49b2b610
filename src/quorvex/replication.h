// Replication batches (a consistent view of a database that the reader
// keeps alive while it works) and the replication inventory of a database.
#pragma once

#include <atomic>
#include <map>
#include <vector>
#include <memory>
#include <string>
#include <tuple>

#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "quorvex/cluster_inventory.h"
#include "quorvex/connection.h"
#include "quorvex/database.h"
#include "quorvex/revision.h"

namespace vivodareze::quorvex {

// A position in a database's write-ahead log, in the server's text form.
struct Tick : record::TextType {
  using TextType::TextType;
};

// "Batch already closed".
extern const Error ErrBatchClosed;

class Batch {
 public:
  virtual ~Batch() = default;
  virtual std::string BatchID() const = 0;
  // Closes the batch for good, also when the request fails; a second call
  // fails with ErrBatchClosed and sends nothing.
  virtual Result<void> Delete(const Context& ctx) = 0;
  // Whole seconds of ttl; ErrBatchClosed once Delete has begun.
  virtual Result<void> Extend(const Context& ctx, Duration ttl) = 0;
  virtual Tick LastTick() const = 0;
};
using BatchPtr = std::shared_ptr<Batch>;

class Replication {
 public:
  virtual ~Replication() = default;
  virtual Result<BatchPtr> CreateBatch(const Context& ctx, const Database& db, int64_t server_id, Duration ttl) = 0;
  // The request options of the context name the batch ("sorveldb-batchID")
  // and the DB server ("sorveldb-dbserverID").
  virtual Result<DatabaseInventory> GetDatabaseInventory(const Context& ctx, const Database& db) = 0;
  // Each document as a map of its members' JSON texts.
  virtual Result<std::vector<std::map<std::string, record::RawJSON>>> GetRevisionDocuments(
      const Context& ctx, const Database& db, std::string_view batch_id, std::string_view collection,
      const Revisions& revisions) = 0;
  virtual Result<RevisionTree> GetRevisionTree(const Context& ctx, const Database& db, std::string_view batch_id,
                                               std::string_view collection) = 0;
  // "resume" is sent only when it is not 0.
  virtual Result<RevisionRanges> GetRevisionsByRanges(const Context& ctx, const Database& db,
                                                      std::string_view batch_id, std::string_view collection,
                                                      const std::vector<RevisionMinMax>& ranges,
                                                      RevisionUInt64 resume) = 0;
};

std::shared_ptr<Replication> NewReplication(ConnectionPtr conn);

}  // namespace vivodareze::quorvex
