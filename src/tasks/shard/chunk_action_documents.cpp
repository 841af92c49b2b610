// The two actions that write documents the sender sent for a chunk: all of
// them, or those the key comparison picked.
#include "pkg/sorveldb/errors.h"
#include "services/mqueue/receive_budget.h"
#include "tasks/shard/chunk_action.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/failure_reason.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/write_window.h"

namespace vivodareze::tasks::shard {

retry::Func GetRestoreFunc(std::shared_ptr<sorveldb::Restorer> restorer,
                           std::shared_ptr<sorveldb::TargetCollection> collection,
                           std::shared_ptr<const std::vector<std::string>> keys,
                           record::RawJSONList documents, std::string reason,
                           log::Logger log) {
  return [restorer = std::move(restorer), collection = std::move(collection), keys = std::move(keys),
          documents = std::move(documents), reason = std::move(reason),
          log = std::move(log)](const Context& ctx) -> Result<void> {
    const Time started = ctx.clock().Now();
    auto written = restorer->RestoreDocuments(ctx, *collection, *keys, documents.Views());
    if (!written) {
      Error err = Wrapf(written.error(), "RestoreDocuments failed for {}", reason);
      if (sorveldb::IsConflict(err) || sorveldb::IsPreconditionFailed(err) ||
          sorveldb::IsExternalStorageError(err)) {
        return Failure(retry::Permanent(err));
      }
      log.Warn().Err(err).Int("documents", static_cast<int64_t>(documents.size())).Msg(
          "retrying to restore documents");
      return Failure(err);
    }
    if (Duration took = ctx.clock().Now() - started; took > kSlowRestoreWarning) {
      log.Warn().Int("documents", static_cast<int64_t>(documents.size())).Dur("duration", took).Msg(
          "documents have been written very slow");
    }
    return Ok();
  };
}

namespace {

// Writes the documents of each answer message; `all` for the action that
// asked for a whole chunk.
class documentsAction : public action {
 public:
  documentsAction(ReceiveShardHost& host, sorveldb::KeysChunk master_chunk, int master_chunk_index,
                  std::vector<int64_t> document_indices, bool all)
      : stateMachine_(host), masterChunk_(std::move(master_chunk)), masterChunkIndex_(master_chunk_index),
        documentIndices_(std::move(document_indices)), all_(all) {}

  tasks::statemachine::DataBuilder& GetDataResponse() override {
    response_ = DocumentsResponseMessage{};
    return response_;
  }
  const log::Logger& GetLogger() const override { return log_; }
  void Initialize(const log::Logger& logger, const std::string&) override {
    log_ = logger.With()
               .Str("component", all_ ? "actionAdditionOfAllDocumentsOfChunk" : "actionAdditionOfSomeDocumentsOfChunk")
               .Logger();
  }

  Result<void> PublishControlMessage(const Context& ctx, const std::string& action_id) override {
    std::shared_ptr<tasks::statemachine::DataBuilder> body;
    if (all_) {
      auto request = std::make_shared<AllDocumentsRequestMessage>();
      request->Chunk = masterChunk_;
      request->ChunkIndex = masterChunkIndex_;
      body = std::move(request);
    } else {
      auto request = std::make_shared<UpdateDocsRequestMessage>();
      request->Chunk = masterChunk_;
      request->ChunkIndex = masterChunkIndex_;
      request->DocumentIndices = documentIndices_;
      body = std::move(request);
    }
    return publishActionRequest(ctx, stateMachine_, log_, action_id, std::move(body));
  }

  ProcessResult Process(const Context& ctx) override {
    const size_t n = response_.Documents.size();
    if (n != response_.KeyRevPairs.size()) {
      return {.isRestart = true,
              .err = Errorf("got message with {} documents and {} keys", n, response_.KeyRevPairs.size())};
    }
    log_.Debug().Int("documents", static_cast<int64_t>(n)).Msg("got message of type Documents, about to restore them");
    auto writer = openChunkWriter(ctx, stateMachine_, log_);
    if (!writer) return {.err = writer.error()};
    auto keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(n);
    int64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      if (response_.KeyRevPairs[i].empty()) {
        return {.isRestart = true, .err = Errorf("key and revision pair {} of the answer is empty", i)};
      }
      keys->push_back(std::move(response_.KeyRevPairs[i][0]));
      bytes += static_cast<int64_t>(keys->back().size() + response_.Documents[i].size());
    }
    // The documents stay where they were read, in the received message
    // (which holds its own share of the receive budget until they are
    // written); the bulk body made of them while the write runs is held
    // against the budget here: the next fetches wait while they are many.
    auto held = std::make_shared<services::mqueue::ReceiveBudget::Ticket>(
        services::mqueue::ReceiveBudget::Process().Charge(bytes));
    retry::Func restore = GetRestoreFunc(writer->restorer, writer->collection, std::move(keys),
                                         std::move(response_.Documents),
                                         all_ ? "all-documents-of-chunk" : "some-documents-of-chunk", log_);
    // Written while the next answers are fetched and read; the outcome is
    // settled by the machine, in the order of the writes.
    auto write = [restore = std::move(restore), held](const Context& wctx) mutable -> Error {
      Error last_attempt;
      auto written = retry::RetryWithContext(
          wctx,
          [&](const Context& attempt) {
            auto r = restore(attempt);
            last_attempt = ErrorOf(r);
            return r;
          },
          kChunkRestoreTimeout, {1});
      // The documents go as soon as they are written, not when the write
      // is settled.
      restore = nullptr;
      held->Reset();
      if (written) return Error();
      // A write refused for good is judged by its own error, not by the
      // retry's wrapping of it.
      Error err = written.error();
      if (Error permanent = retry::GetCausePermanentError(last_attempt); permanent != last_attempt) err = permanent;
      return err;
    };
    auto settle = [&host = stateMachine_, log = log_, n, all = all_](const Context& sctx,
                                                                      const Error& err) -> ProcessResult {
      if (!err) {
        RestoredDocumentsCounter().Add(static_cast<double>(n));
        return {.dataChanged = all || n > 0};
      }
      return restoreFailed(host, log, sctx, err, n);
    };
    return stateMachine_.documentWrites().Start(ctx, std::move(write), std::move(settle));
  }

 private:
  // A conflict or failed precondition means the target holds documents the
  // sender's snapshot cannot be written over: empty this shard and start
  // over. Only this shard: the collection's other shards belong to other
  // tasks that may be streaming already.
  static ProcessResult restoreFailed(ReceiveShardHost& host, const log::Logger& log, const Context& ctx,
                                     const Error& err, size_t n) {
    host.coordinatorStatus().Track(log, err);
    log.Error()
        .Err(err)
        .Int("documents", static_cast<int64_t>(n))
        .Dur("timeout", kChunkRestoreTimeout)
        .Msg("failed to restore documents");
    if (!sorveldb::IsConflict(err) && !sorveldb::IsPreconditionFailed(err)) {
      return {.failedReason = FailureReason("", err), .err = err};
    }
    if (auto truncated = host.truncateShard(ctx); !truncated) {
      Error failed = Wrap(Wrap(err, truncated.error().Text()), "truncateAndRestart failed");
      return {.failedReason = FailureReason("", failed), .err = failed};
    }
    TruncatedCollectionsCounter().WithLabelValues({"conflict"}).Inc();
    return {.isRestart = true, .err = err};
  }

  ReceiveShardHost& stateMachine_;
  log::Logger log_;
  const sorveldb::KeysChunk masterChunk_;
  const int masterChunkIndex_;
  const std::vector<int64_t> documentIndices_;
  const bool all_;
  DocumentsResponseMessage response_;
};

class actionAdditionOfAllDocumentsOfChunk final : public documentsAction {
 public:
  actionAdditionOfAllDocumentsOfChunk(ReceiveShardHost& host, sorveldb::KeysChunk master_chunk, int master_chunk_index)
      : documentsAction(host, std::move(master_chunk), master_chunk_index, {}, true) {}
};

class actionUpdateDocs final : public documentsAction {
 public:
  actionUpdateDocs(ReceiveShardHost& host, sorveldb::KeysChunk master_chunk, int master_chunk_index,
                   std::vector<int64_t> document_indices)
      : documentsAction(host, std::move(master_chunk), master_chunk_index, std::move(document_indices), false) {}
};

}  // namespace

std::shared_ptr<action> NewActionAdditionOfAllDocumentsOfChunk(ReceiveShardHost& host,
                                                               sorveldb::KeysChunk masterChunk, int masterChunkIndex) {
  return std::make_shared<actionAdditionOfAllDocumentsOfChunk>(host, std::move(masterChunk), masterChunkIndex);
}

std::shared_ptr<action> NewActionUpdateDocs(ReceiveShardHost& host, sorveldb::KeysChunk masterChunk,
                                            int masterChunkIndex, std::vector<int64_t> documentIndices) {
  return std::make_shared<actionUpdateDocs>(host, std::move(masterChunk), masterChunkIndex, std::move(documentIndices));
}

}  // namespace vivodareze::tasks::shard
