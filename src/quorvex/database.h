// Database and collection handles: names over the client's connection.
// Handles cache nothing of the server and never change after they are made.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "platform/record/fields.h"
#include "quorvex/collection_records.h"
#include "quorvex/connection.h"
#include "quorvex/content_type.h"
#include "quorvex/errors.h"
#include "quorvex/pregel.h"
#include "quorvex/query_records.h"

namespace vivodareze::quorvex {

// What access grants are given on: a database, a collection, or (null) all.
class AccessTarget {
 public:
  virtual ~AccessTarget() = default;
  virtual std::string Name() const = 0;
};

struct DatabaseSharding : record::TextType {
  using TextType::TextType;
};
struct DatabaseReplicationVersion : record::TextType {
  using TextType::TextType;
};

struct DatabaseInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  bool IsSystem = false;
  int64_t ReplicationFactor = 0;
  int64_t WriteConcern = 0;
  DatabaseSharding Sharding;
  DatabaseReplicationVersion ReplicationVersion;
  static constexpr auto Fields() {
    using R = DatabaseInfo;
    return std::tuple{record::MakeField("id", &R::ID, record::kOmitEmpty),
                      record::MakeField("name", &R::Name, record::kOmitEmpty),
                      record::MakeField("path", &R::Path, record::kOmitEmpty),
                      record::MakeField("isSystem", &R::IsSystem, record::kOmitEmpty),
                      record::MakeField("replicationFactor", &R::ReplicationFactor, record::kOmitEmpty),
                      record::MakeField("writeConcern", &R::WriteConcern, record::kOmitEmpty),
                      record::MakeField("sharding", &R::Sharding, record::kOmitEmpty),
                      record::MakeField("replicationVersion", &R::ReplicationVersion, record::kOmitEmpty)};
  }
};

struct EngineInfo {
  EngineType Type;
  std::map<std::string, record::RawJSON> Supports;
  static constexpr auto Fields() {
    using R = EngineInfo;
    return std::tuple{record::MakeField("name", &R::Type),
                      record::MakeField("supports", &R::Supports, record::kOmitEmpty)};
  }
};

class Cursor;
using CursorPtr = std::shared_ptr<Cursor>;
class Collection;
using CollectionPtr = std::shared_ptr<Collection>;

class Database : public AccessTarget {
 public:
  // Runs a query; the query options of the context fill its body and the
  // request options apply. Later batches come from the answering server.
  virtual Result<CursorPtr> Query(const Context& ctx, std::string_view query, const GenericMap& bind_vars) = 0;
  virtual Result<void> ValidateQuery(const Context& ctx, std::string_view query) = 0;
  virtual Result<ExplainQueryResult> ExplainQuery(const Context& ctx, std::string_view query,
                                                  const GenericMap& bind_vars,
                                                  const ExplainQueryOptions* options) = 0;
  virtual Result<std::vector<QueryRule>> OptimizerRulesForQueries(const Context& ctx) = 0;
  // A server-side JavaScript transaction; its "result".
  virtual Result<record::RawJSON> Transaction(const Context& ctx, std::string_view action,
                                              const TransactionOptions* options) = 0;
  virtual Result<TransactionID> BeginTransaction(const Context& ctx, const TransactionCollections& collections,
                                                 const BeginTransactionOptions* options) = 0;
  virtual Result<void> CommitTransaction(const Context& ctx, const TransactionID& id) = 0;
  virtual Result<void> AbortTransaction(const Context& ctx, const TransactionID& id) = 0;
  virtual Result<TransactionStatusRecord> TransactionStatus(const Context& ctx, const TransactionID& id) = 0;

  // Graph-processing jobs.
  virtual Result<std::string> StartJob(const Context& ctx, const PregelJobOptions& options) = 0;
  virtual Result<PregelJob> GetJob(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<PregelJob>> GetJobs(const Context& ctx) = 0;
  // Reports success only when the server shows the job cancelled: the job's
  // route answers a GET with the job, which is no proof of a cancel.
  virtual Result<void> CancelJob(const Context& ctx, std::string_view id) = 0;

  // The properties of the database (the answer's "result").
  virtual Result<DatabaseInfo> Info(const Context& ctx) = 0;
  // The storage engine; a server without the engine route runs "mmfiles".
  virtual Result<quorvex::EngineInfo> EngineInfo(const Context& ctx) = 0;
  // Drops the database.
  virtual Result<void> Remove(const Context& ctx) = 0;

  // A handle of an existing collection; a missing one is the not-found
  // status error.
  virtual Result<CollectionPtr> Collection(const Context& ctx, std::string_view name) = 0;
  // False only for a not-found answer; other failures are errors.
  virtual Result<bool> CollectionExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<CollectionPtr>> Collections(const Context& ctx) = 0;
  // options may be null; its key options are completed (Init) in place. The
  // context's request options apply. Only 200 is success.
  virtual Result<CollectionPtr> CreateCollection(const Context& ctx, std::string_view name,
                                                 CreateCollectionOptions* options) = 0;
  virtual ConnectionPtr Connection() const = 0;
};
using DatabasePtr = std::shared_ptr<Database>;

// "name is empty" / "conn is nil".
Result<DatabasePtr> NewDatabase(std::string name, ConnectionPtr conn);

// "name is empty" / "db is nil". The handle's calls are in
// quorvex/collection.h.
Result<CollectionPtr> NewCollection(std::string name, DatabasePtr db);

}  // namespace vivodareze::quorvex

// Every user of the database handle also sees the collection handle's calls.
#include "quorvex/collection.h"  // IWYU pragma: export
