// Stream transactions: begun on the server with the collections they use;
// every request that belongs to one carries its id in "x-sorvel-trx-id".
// The client side is a second database handle bound to the transaction, so
// queries, cursors and collection calls made through it run inside it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::quorvex::v2::sorveldb {

using TransactionID = std::string;

inline constexpr std::string_view TransactionRunning = "running";
inline constexpr std::string_view TransactionCommitted = "committed";
inline constexpr std::string_view TransactionAborted = "aborted";

struct TransactionStatusRecord {
  // Read from "Status" or, matched without regard to case, "status".
  std::string Status;
  static constexpr auto Fields() { return record::Table(record::MakeField("Status", &TransactionStatusRecord::Status)); }
};

struct BeginTransactionOptions {
  bool WaitForSync = false;
  bool AllowImplicit = false;
  double LockTimeout = 0;
  uint64_t MaxTransactionSize = 0;
  static constexpr auto Fields() {
    using R = BeginTransactionOptions;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                         record::MakeField("allowImplicit", &R::AllowImplicit, kOmitEmpty),
                         record::MakeField("lockTimeout", &R::LockTimeout, kOmitEmpty),
                         record::MakeField("maxTransactionSize", &R::MaxTransactionSize, kOmitEmpty));
  }
};

struct CommitTransactionOptions {};
struct AbortTransactionOptions {};

// A transaction: its own database handle (whose one modifier adds the
// transaction header) and its id. Immutable.
class Transaction {
 public:
  Transaction(std::shared_ptr<sorveldb::Database> db, TransactionID id) : db_(std::move(db)), id_(std::move(id)) {}

  const TransactionID& ID() const { return id_; }
  // The bound database handle: collections, queries and cursors made
  // through it carry the transaction header.
  const std::shared_ptr<sorveldb::Database>& Database() const { return db_; }

  Result<void> Commit(const Context& ctx, const CommitTransactionOptions* opts = nullptr);
  Result<void> Abort(const Context& ctx, const AbortTransactionOptions* opts = nullptr);
  Result<TransactionStatusRecord> Status(const Context& ctx);

 private:
  std::shared_ptr<sorveldb::Database> db_;
  TransactionID id_;
};

using TransactionWrap = std::function<Error(const Context& ctx, const std::shared_ptr<Transaction>& trx)>;

// The transaction calls of a database handle.
Result<std::shared_ptr<Transaction>> BeginTransaction(const std::shared_ptr<Database>& db, const Context& ctx,
                                                      const TransactionCollections& cols,
                                                      const BeginTransactionOptions* opts);
Result<std::vector<std::shared_ptr<Transaction>>> ListTransactions(const std::shared_ptr<Database>& db,
                                                                   const Context& ctx);
Result<std::vector<std::shared_ptr<Transaction>>> ListTransactionsWithStatuses(
    const std::shared_ptr<Database>& db, const Context& ctx, const std::vector<std::string>& statuses);
Result<std::shared_ptr<Transaction>> GetTransaction(const std::shared_ptr<Database>& db, const Context& ctx,
                                                    const TransactionID& id);
// Begins, runs the work, then commits; aborts when the work fails (or
// throws, in which case the exception goes on to the caller).
Error WithTransaction(const std::shared_ptr<Database>& db, const Context& ctx, const TransactionCollections& cols,
                      const BeginTransactionOptions* opts, const CommitTransactionOptions* commit_opts,
                      const AbortTransactionOptions* abort_opts, const TransactionWrap& work);

}  // namespace vivodareze::quorvex::v2::sorveldb
