#include "quorvex/v2/sorveldb/transaction.h"

#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/reply.h"

namespace vivodareze::quorvex::v2::sorveldb {

using internal::Decode;

namespace {

std::shared_ptr<Transaction> NewTransaction(const std::shared_ptr<Database>& db, const TransactionID& id) {
  auto bound = std::make_shared<Database>(db->client(), db->Name(), connection::Modifiers{connection::WithTransactionID(id)});
  return std::make_shared<Transaction>(std::move(bound), id);
}

struct BeginBody {
  BeginTransactionOptions Options;
  TransactionCollections Collections;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &BeginBody::Options, record::kInline),
                         record::MakeField("collections", &BeginBody::Collections));
  }
};

struct IDRecord {
  std::string ID;
  std::string State;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("id", &IDRecord::ID), record::MakeField("state", &IDRecord::State));
  }
};

template <class P>
struct ResultReply {
  shared::ResponseStruct Envelope;
  P Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &ResultReply::Envelope, record::kInline),
                         record::MakeField("result", &ResultReply::Result));
  }
};

struct TransactionListReply {
  shared::ResponseStruct Envelope;
  std::vector<IDRecord> Transactions;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &TransactionListReply::Envelope, record::kInline),
                         record::MakeField("transactions", &TransactionListReply::Transactions));
  }
};

}  // namespace

Result<std::shared_ptr<Transaction>> BeginTransaction(const std::shared_ptr<Database>& db, const Context& ctx,
                                                      const TransactionCollections& cols,
                                                      const BeginTransactionOptions* opts) {
  BeginBody body{opts ? *opts : BeginTransactionOptions{}, cols};
  ResultReply<IDRecord> reply;
  auto resp = connection::CallPost(ctx, db->conn(), db->Path({"_api", "transaction", "begin"}), Decode(reply),
                                   internal::Encode(body), db->modifiers());
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 201) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return NewTransaction(db, reply.Result.ID);
}

Result<std::vector<std::shared_ptr<Transaction>>> ListTransactions(const std::shared_ptr<Database>& db,
                                                                   const Context& ctx) {
  return ListTransactionsWithStatuses(
      db, ctx, {std::string(TransactionRunning), std::string(TransactionCommitted), std::string(TransactionAborted)});
}

Result<std::vector<std::shared_ptr<Transaction>>> ListTransactionsWithStatuses(
    const std::shared_ptr<Database>& db, const Context& ctx, const std::vector<std::string>& statuses) {
  TransactionListReply reply;
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "transaction"}), Decode(reply), db->modifiers());
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  std::vector<std::shared_ptr<Transaction>> out;
  for (const auto& t : reply.Transactions) {
    if (std::find(statuses.begin(), statuses.end(), t.State) != statuses.end()) out.push_back(NewTransaction(db, t.ID));
  }
  return out;
}

Result<std::shared_ptr<Transaction>> GetTransaction(const std::shared_ptr<Database>& db, const Context& ctx,
                                                    const TransactionID& id) {
  shared::Response reply;
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "transaction", id}), connection::Into(reply),
                                  db->modifiers());
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return NewTransaction(db, id);
}

Result<void> Transaction::Commit(const Context& ctx, const CommitTransactionOptions*) {
  shared::Response reply;
  auto resp = connection::CallPut(ctx, db_->conn(), db_->Path({"_api", "transaction", id_}), connection::Into(reply),
                                  std::nullopt);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

Result<void> Transaction::Abort(const Context& ctx, const AbortTransactionOptions*) {
  shared::Response reply;
  auto resp = connection::CallDelete(ctx, db_->conn(), db_->Path({"_api", "transaction", id_}), connection::Into(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

Result<TransactionStatusRecord> Transaction::Status(const Context& ctx) {
  ResultReply<TransactionStatusRecord> reply;
  auto resp = connection::CallGet(ctx, db_->conn(), db_->Path({"_api", "transaction", id_}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Result;
}

namespace {

// "Transaction abort failed with <abort>: <work>", whose cause is the work's error.
class AbortFailedError : public ErrorNode {
 public:
  AbortFailedError(Error abort, Error work) : abort_(std::move(abort)), work_(std::move(work)) {}
  std::string Text() const override {
    return fmt::format("Transaction abort failed with {}: {}", abort_.Text(), work_.Text());
  }
  Error Cause() const override { return work_; }

 private:
  Error abort_;
  Error work_;
};

}  // namespace

Error WithTransaction(const std::shared_ptr<Database>& db, const Context& ctx, const TransactionCollections& cols,
                      const BeginTransactionOptions* opts, const CommitTransactionOptions* commit_opts,
                      const AbortTransactionOptions* abort_opts, const TransactionWrap& work) {
  auto trx = BeginTransaction(db, ctx, cols, opts);
  if (!trx) return trx.error();
  Error err;
  try {
    err = work(ctx, *trx);
  } catch (...) {
    (void)(*trx)->Abort(ctx, abort_opts);
    throw;
  }
  if (err) {
    auto aborted = (*trx)->Abort(ctx, abort_opts);
    if (!aborted) return MakeError<AbortFailedError>(aborted.error(), err);
    return err;
  }
  return ErrorOf((*trx)->Commit(ctx, commit_opts));
}

}  // namespace vivodareze::quorvex::v2::sorveldb
