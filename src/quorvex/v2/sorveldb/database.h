// The handle of one database: its collections, its description, its removal
// and JavaScript transactions run on the server. Handles are immutable and
// cache nothing; any number of callers may share one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/sorveldb/collection_records.h"

namespace vivodareze::quorvex::v2::sorveldb {

class Client;
class Collection;
class Cursor;
struct QueryOptions;
struct ExplainQueryOptions;
struct ExplainQueryResult;
class Transaction;
struct BeginTransactionOptions;
struct CommitTransactionOptions;
struct AbortTransactionOptions;
class View;
class SorvelSearchView;
class SorvelSearchViewAlias;
class ViewsResponseReader;
struct SorvelSearchViewProperties;
struct SorvelSearchAliasViewProperties;
class Analyzer;
class AnalyzersResponseReader;
struct AnalyzerDefinition;
struct EnsuredAnalyzer;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Made without a request. `modifiers` lead the requests that say so (a
  // handle bound to a stream transaction adds the transaction's header).
  Database(std::shared_ptr<Client> client, std::string name, connection::Modifiers modifiers = {});

  const std::string& Name() const { return name_; }
  const std::shared_ptr<Client>& client() const { return client_; }
  connection::Connection& conn() const;
  const connection::Modifiers& modifiers() const { return modifiers_; }

  // A missing collection answers a SorvelError of code 404.
  Result<std::shared_ptr<sorveldb::Collection>> Collection(const Context& ctx, const std::string& name);
  // False without an error when the collection is not there.
  Result<bool> CollectionExists(const Context& ctx, const std::string& name);
  Result<std::vector<std::shared_ptr<sorveldb::Collection>>> Collections(const Context& ctx);
  // The caller's key options are completed by their rule (CollectionKeyOptions::Init).
  Result<std::shared_ptr<sorveldb::Collection>> CreateCollection(const Context& ctx, const std::string& name,
                                                                 CreateCollectionProperties* props);
  Result<std::shared_ptr<sorveldb::Collection>> CreateCollectionWithOptions(const Context& ctx, const std::string& name,
                                                                            CreateCollectionProperties* props,
                                                                            const CreateCollectionOptions* options);
  Result<DatabaseInfo> Info(const Context& ctx);
  Result<void> Remove(const Context& ctx);
  // The function's result as JSON text ("" for null or none).
  Result<std::string> TransactionJS(const Context& ctx, const TransactionJSOptions& options);

  // Queries and cursors.
  Result<std::shared_ptr<Cursor>> Query(const Context& ctx, const std::string& query, const QueryOptions* options);
  // A cursor whose first batch was also decoded whole into `first_batch`.
  Result<std::shared_ptr<Cursor>> QueryBatch(const Context& ctx, const std::string& query, const QueryOptions* options,
                                             const connection::Target& first_batch);
  Result<void> ValidateQuery(const Context& ctx, const std::string& query);
  // Bind variables as JSON texts.
  Result<ExplainQueryResult> ExplainQuery(const Context& ctx, const std::string& query,
                                          const std::map<std::string, record::RawJSON>& bind_vars,
                                          const ExplainQueryOptions* options);

  // Stream transactions (transaction.h).
  Result<std::shared_ptr<sorveldb::Transaction>> BeginTransaction(const Context& ctx, const TransactionCollections& cols,
                                                                  const BeginTransactionOptions* opts);
  Result<std::vector<std::shared_ptr<sorveldb::Transaction>>> ListTransactions(const Context& ctx);
  Result<std::vector<std::shared_ptr<sorveldb::Transaction>>> ListTransactionsWithStatuses(
      const Context& ctx, const std::vector<std::string>& statuses);
  Result<std::shared_ptr<sorveldb::Transaction>> Transaction(const Context& ctx, const std::string& id);
  Error WithTransaction(const Context& ctx, const TransactionCollections& cols, const BeginTransactionOptions* opts,
                        const CommitTransactionOptions* commit_opts, const AbortTransactionOptions* abort_opts,
                        const std::function<Error(const Context&, const std::shared_ptr<sorveldb::Transaction>&)>& work);

  // Views (view.h).
  Result<std::shared_ptr<sorveldb::View>> View(const Context& ctx, const std::string& name);
  Result<bool> ViewExists(const Context& ctx, const std::string& name);
  Result<std::unique_ptr<ViewsResponseReader>> Views(const Context& ctx);
  Result<std::shared_ptr<sorveldb::SorvelSearchView>> CreateSorvelSearchView(const Context& ctx, const std::string& name,
                                                                             const SorvelSearchViewProperties* props);
  Result<std::shared_ptr<SorvelSearchViewAlias>> CreateSorvelSearchAliasView(const Context& ctx, const std::string& name,
                                                                             const SorvelSearchAliasViewProperties* props);

  // Analyzers (analyzer.h).
  Result<std::shared_ptr<sorveldb::Analyzer>> Analyzer(const Context& ctx, const std::string& name);
  Result<std::unique_ptr<AnalyzersResponseReader>> Analyzers(const Context& ctx);
  Result<EnsuredAnalyzer> EnsureAnalyzer(const Context& ctx, const AnalyzerDefinition* definition);

  // The path "_db/<name>/<parts...>", the name one segment.
  std::string Path(std::vector<std::string> parts) const;

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
  connection::Modifiers modifiers_;
};

}  // namespace vivodareze::quorvex::v2::sorveldb
