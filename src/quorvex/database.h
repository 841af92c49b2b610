// Database and collection handles: names over the client's connection.
// Handles cache nothing of the server and never change after they are made.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
    return record::Table(record::MakeField("id", &R::ID, record::kOmitEmpty),
                         record::MakeField("name", &R::Name, record::kOmitEmpty),
                         record::MakeField("path", &R::Path, record::kOmitEmpty),
                         record::MakeField("isSystem", &R::IsSystem, record::kOmitEmpty),
                         record::MakeField("replicationFactor", &R::ReplicationFactor, record::kOmitEmpty),
                         record::MakeField("writeConcern", &R::WriteConcern, record::kOmitEmpty),
                         record::MakeField("sharding", &R::Sharding, record::kOmitEmpty),
                         record::MakeField("replicationVersion", &R::ReplicationVersion, record::kOmitEmpty));
  }
};

struct EngineInfo {
  EngineType Type;
  std::map<std::string, record::RawJSON> Supports;
  static constexpr auto Fields() {
    using R = EngineInfo;
    return record::Table(record::MakeField("name", &R::Type),
                         record::MakeField("supports", &R::Supports, record::kOmitEmpty));
  }
};

class Cursor;
using CursorPtr = std::shared_ptr<Cursor>;
class Collection;
using CollectionPtr = std::shared_ptr<Collection>;
class View;
using ViewPtr = std::shared_ptr<View>;
class SorvelSearchView;
using SorvelSearchViewPtr = std::shared_ptr<SorvelSearchView>;
class SorvelSearchViewAlias;
using SorvelSearchViewAliasPtr = std::shared_ptr<SorvelSearchViewAlias>;
struct SorvelSearchViewProperties;
struct SorvelSearchAliasViewProperties;
class SorvelSearchAnalyzer;
using SorvelSearchAnalyzerPtr = std::shared_ptr<SorvelSearchAnalyzer>;
struct SorvelSearchAnalyzerDefinition;
class Graph;
using GraphPtr = std::shared_ptr<Graph>;
struct CreateGraphOptions;

// What EnsureAnalyzer answers: whether an equal analyzer existed already
// (the server answered 200, not 201), and the analyzer.
struct EnsuredAnalyzer {
  bool Found = false;
  SorvelSearchAnalyzerPtr Analyzer;
};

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

  // Views (quorvex/view.h). The context's request options apply to every
  // view call. View keeps the caller's name and the answered type.
  virtual Result<ViewPtr> View(const Context& ctx, std::string_view name) = 0;
  // False only for a not-found answer; other failures are errors.
  virtual Result<bool> ViewExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<ViewPtr>> Views(const Context& ctx) = 0;
  // properties may be null. The caller's name and the view's type are sent
  // whatever the properties' own "name" and "type" say. Only 201 is success.
  virtual Result<SorvelSearchViewPtr> CreateSorvelSearchView(const Context& ctx, std::string_view name,
                                                             const SorvelSearchViewProperties* properties) = 0;
  virtual Result<SorvelSearchViewAliasPtr> CreateSorvelSearchAliasView(
      const Context& ctx, std::string_view name, const SorvelSearchAliasViewProperties* properties) = 0;

  // Analyzers (quorvex/analyzer.h). The context's request options apply.
  virtual Result<EnsuredAnalyzer> EnsureAnalyzer(const Context& ctx,
                                                 const SorvelSearchAnalyzerDefinition& definition) = 0;
  virtual Result<SorvelSearchAnalyzerPtr> Analyzer(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<SorvelSearchAnalyzerPtr>> Analyzers(const Context& ctx) = 0;

  // Named graphs (quorvex/graph.h, quorvex/graph_options.h); no request
  // options apply. Handles are made from the answered graph record.
  virtual Result<GraphPtr> Graph(const Context& ctx, std::string_view name) = 0;
  // False only for a not-found answer; other failures are errors.
  virtual Result<bool> GraphExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<GraphPtr>> Graphs(const Context& ctx) = 0;
  // options may be null. CreateGraph sends the sharding options only for an
  // outrider graph or when a sharding attribute or shard count is set;
  // CreateGraphV2 sends them whenever options are given. 201 and 202 are
  // success.
  virtual Result<GraphPtr> CreateGraph(const Context& ctx, std::string_view name,
                                       const CreateGraphOptions* options) = 0;
  virtual Result<GraphPtr> CreateGraphV2(const Context& ctx, std::string_view name,
                                         const CreateGraphOptions* options) = 0;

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
