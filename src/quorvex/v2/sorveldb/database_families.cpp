// The database handle's view, analyzer and transaction calls, answered by
// the families that own them.
#include "quorvex/v2/sorveldb/analyzer.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/transaction.h"
#include "quorvex/v2/sorveldb/view.h"

namespace vivodareze::quorvex::v2::sorveldb {

// Hands over shared_from_this(), as the other calls here do, so the callee gets shared ownership
// of this handle. It throws std::bad_weak_ptr if the Database is not owned by a shared_ptr. The
// sorveldb:: prefix is needed because the plain name would find this member first.
Result<std::shared_ptr<Transaction>> Database::BeginTransaction(const Context& ctx, const TransactionCollections& cols,
                                                                const BeginTransactionOptions* opts) {
  return sorveldb::BeginTransaction(shared_from_this(), ctx, cols, opts);
}
Result<std::vector<std::shared_ptr<Transaction>>> Database::ListTransactions(const Context& ctx) {
  return sorveldb::ListTransactions(shared_from_this(), ctx);
}
Result<std::vector<std::shared_ptr<Transaction>>> Database::ListTransactionsWithStatuses(
    const Context& ctx, const std::vector<std::string>& statuses) {
  return sorveldb::ListTransactionsWithStatuses(shared_from_this(), ctx, statuses);
}
Result<std::shared_ptr<Transaction>> Database::Transaction(const Context& ctx, const std::string& id) {
  // GetTransaction needs no prefix, as no member of Database has that name; the same holds for
  // GetView and GetAnalyzer below.
  return GetTransaction(shared_from_this(), ctx, id);
}
// Once Database:: has been read, names in the parameter list are looked up in the class first.
// There Transaction is a method, so the callback's type must be spelled sorveldb::Transaction. The
// return types of the other definitions stand before Database:: and find the class without a
// prefix.
Error Database::WithTransaction(const Context& ctx, const TransactionCollections& cols, const BeginTransactionOptions* opts,
                                const CommitTransactionOptions* commit_opts, const AbortTransactionOptions* abort_opts,
                                const std::function<Error(const Context&, const std::shared_ptr<sorveldb::Transaction>&)>& work) {
  return sorveldb::WithTransaction(shared_from_this(), ctx, cols, opts, commit_opts, abort_opts, work);
}

Result<std::shared_ptr<View>> Database::View(const Context& ctx, const std::string& name) {
  return GetView(shared_from_this(), ctx, name);
}
Result<bool> Database::ViewExists(const Context& ctx, const std::string& name) {
  return sorveldb::ViewExists(shared_from_this(), ctx, name);
}
Result<std::unique_ptr<ViewsResponseReader>> Database::Views(const Context& ctx) {
  return sorveldb::Views(shared_from_this(), ctx);
}
Result<std::shared_ptr<SorvelSearchView>> Database::CreateSorvelSearchView(const Context& ctx, const std::string& name,
                                                                           const SorvelSearchViewProperties* props) {
  // The props pointer goes through unchecked, null included, so what a null means is settled by
  // the called function.
  return sorveldb::CreateSorvelSearchView(shared_from_this(), ctx, name, props);
}
Result<std::shared_ptr<SorvelSearchViewAlias>> Database::CreateSorvelSearchAliasView(
    const Context& ctx, const std::string& name, const SorvelSearchAliasViewProperties* props) {
  return sorveldb::CreateSorvelSearchAliasView(shared_from_this(), ctx, name, props);
}

Result<std::shared_ptr<Analyzer>> Database::Analyzer(const Context& ctx, const std::string& name) {
  return GetAnalyzer(shared_from_this(), ctx, name);
}
// The reader is returned in a unique_ptr, so the caller is its sole owner, unlike the shared
// handle from Analyzer.
Result<std::unique_ptr<AnalyzersResponseReader>> Database::Analyzers(const Context& ctx) {
  return sorveldb::Analyzers(shared_from_this(), ctx);
}
Result<EnsuredAnalyzer> Database::EnsureAnalyzer(const Context& ctx, const AnalyzerDefinition* definition) {
  return sorveldb::EnsureAnalyzer(shared_from_this(), ctx, definition);
}

}  // namespace vivodareze::quorvex::v2::sorveldb
