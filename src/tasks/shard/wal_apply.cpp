/*
 * Turns a batch of log events into grouped database writes. processLoggerEvents opens the
 * collection and its writer, then feeds the events one by one to a walApply, which keeps one list
 * of pending stores and one of pending removals. Adding to one list first writes out the other, so
 * until a write fails at most one of them holds anything. Writes go through a common retry helper;
 * when it gives up it sets a flag that is not reset, which ends the loop and turns later flushes
 * into no-ops. The in-sync flag is raised only at the end.
 */
#include "tasks/shard/wal_apply.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/retry/retry.h"
#include "platform/jsonscan/reader.h"
#include "tasks/shard/failure_reason.h"
#include "tasks/shard/metrics.h"

namespace vivodareze::tasks::shard {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kMinWriteTimeout = seconds(60);
constexpr Duration kMaxWriteTimeout = minutes(30);
constexpr Duration kLargeDocumentsWriteTimeout = minutes(60);
constexpr int64_t kLargeDocumentBytes = 100000;
// Limit for all attempts of a truncation together. It is halved where it is used because retried
// doubles the time-out it is given: 60 s an attempt, 120 s in all.
constexpr Duration kTruncateRetryTimeout = seconds(120);

// The "_key" of an event's document, with the error texts of the database
// error helper for a document that is no object, has no key or a key that is
// no text. Only the key is read; the document stays the bytes received.
Result<std::string> ExtractKey(std::string_view data) {
  // Empty or blank data and values such as "[1]" are refused here, before the reader is started.
  size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data[first] != '{') return Failure(New("data is not a map"));
  // Counts the documents the reader hands over. Any count but one is refused below, so a key is
  // not taken from data with a second document behind it.
  int documents = 0;
  std::optional<jsonscan::FieldKind> kind;
  std::string key;
  auto read = jsonscan::ReadAll(data, {.framing = jsonscan::Framing::kStream, .fields = {"_key"}},
                                [&](const jsonscan::Document& doc) -> Result<void> {
                                  ++documents;
                                  if (const jsonscan::Field* f = doc.field(0); f != nullptr) {
                                    // Left unset when the field is absent, which keeps a missing
                                    // key apart from one of the wrong type, such as {"_key":7}.
                                    kind = f->kind;
                                    key = f->text;
                                  }
                                  return Ok();
                                });
  if (!read || documents != 1) return Failure(New("data is not a map"));
  if (!kind) return Failure(New("data has no _key field"));
  if (*kind != jsonscan::FieldKind::kString) return Failure(New("_key field is not a string"));
  return key;
}

// The working state of one batch.
class walApply {
 public:
  walApply(ReceiveShardHost& host, std::shared_ptr<sorveldb::TargetCollection> collection,
           std::shared_ptr<sorveldb::Restorer> restorer, int64_t message_size, log::Logger log)
      : host_(host), collection_(std::move(collection)), restorer_(std::move(restorer)),
        messageSize_(message_size), log_(std::move(log)) {}

  bool failed() const { return failed_; }

  // The document is the batch's, which outlives the apply.
  void store(const Context& ctx, std::string key, std::string_view document) {
    flushRemove(ctx);
    restoreDocIDs_.push_back(std::move(key));
    restoreDocs_.push_back(document);
  }

  void remove(const Context& ctx, std::string key) {
    // Stores that came earlier must be written first. For the events store a, remove a, the
    // closing flushes of processLoggerEvents would otherwise remove a and then store it again.
    flushRestore(ctx);
    removeDocIDs_.push_back(std::move(key));
  }

  void flushRestore(const Context& ctx) {
    if (restoreDocIDs_.empty() || failed_) return;
    const int64_t n = static_cast<int64_t>(restoreDocIDs_.size());
    auto write = [this](const Context& attempt) {
      // Each attempt sends the whole run again, so the lists must stay unchanged until the write
      // has succeeded.
      return restorer_->RestoreDocuments(attempt, *collection_, restoreDocIDs_, restoreDocs_);
    };
    if (!retried(ctx, log_.With().Int("documents", n).Logger(), "Failed to restore documents",
                 createRestoreTimeout(n, messageSize_), write)) {
      return;
    }
    // Counted once the write has succeeded, so failed attempts add nothing.
    RestoredDocumentsCounter().Add(static_cast<double>(n));
    // Both lists are cleared together, since an entry of one belongs to the entry at the same
    // position in the other.
    restoreDocIDs_.clear();
    restoreDocs_.clear();
  }

  void flushRemove(const Context& ctx) {
    if (removeDocIDs_.empty() || failed_) return;
    const int64_t n = static_cast<int64_t>(removeDocIDs_.size());
    auto write = [this](const Context& attempt) {
      return restorer_->RemoveDocuments(attempt, *collection_, removeDocIDs_);
    };
    if (!retried(ctx, log_.With().Int("documents", n).Logger(), "Failed to remove documents", createRemoveTimeout(n),
                 write)) {
      return;
    }
    RemovedDocumentsCounter().Add(static_cast<double>(n));
    removeDocIDs_.clear();
  }

  // Does not write pending documents itself. The caller flushes both lists first, or stores that
  // came before the truncation would be written after it.
  void truncate(const Context& ctx) {
    if (failed_) return;
    auto write = [this](const Context& attempt) { return restorer_->Truncate(attempt, *collection_); };
    if (!retried(ctx, log_.With().Str("action", "truncate").Logger(), "Failed to truncate collection",
                 kTruncateRetryTimeout / 2, write)) {
      return;
    }
    TruncatedCollectionsCounter().WithLabelValues({"wal"}).Inc();
  }

 private:
  // Runs the write, each attempt limited to `timeout` and all of them to
  // twice that; every failed attempt is reported to the coordinator
  // tracker. A write that still fails fails the machine with `what` and
  // the error, and stops the batch.
  bool retried(const Context& ctx, const log::Logger& log, std::string_view what, Duration timeout,
               const retry::Func& write) {
    auto written = retry::RetryWithContext(
        ctx,
        [&](const Context& attempt) -> Result<void> {
          auto r = write(attempt);
          if (!r) host_.coordinatorStatus().Track(log, r.error());
          return r;
        },
        2 * timeout, {2});
    if (written) return true;
    // Set for both outcomes below, so that nothing more is written. They differ only in whether
    // the host is told of a failure.
    failed_ = true;
    if (ctx.IsDone()) {
      // Cut short by the end of the task, not refused: the batch stays
      // uncommitted and the next task applies it again.
      log.Info().Err(written.error()).Msg("write ended by the end of the task");
      return false;
    }
    log.Error().Err(written.error()).Dur("timeout", timeout).Msg(what);
    host_.fail(FailureReason(what, written.error()));
    return false;
  }

  ReceiveShardHost& host_;
  std::shared_ptr<sorveldb::TargetCollection> collection_;
  std::shared_ptr<sorveldb::Restorer> restorer_;
  // Size of the whole message, not of the pending run. A batch split into several runs computes
  // the time-out of every restore from all its bytes.
  const int64_t messageSize_;
  const log::Logger log_;
  std::vector<std::string> restoreDocIDs_;
  std::vector<std::string_view> restoreDocs_;
  std::vector<std::string> removeDocIDs_;
  bool failed_ = false;
};

}  // namespace

Duration createRestoreTimeout(int64_t documentCount, int64_t dataSize) {
  // Whole blocks only: less than 4096 bytes add nothing. 20000 documents in 8 MiB give 1000 s +
  // 2048 * 100 ms = 1204.8 s.
  Duration t = documentCount * milliseconds(50) + (dataSize / 4096) * milliseconds(100);
  if (t < kMinWriteTimeout) return kMinWriteTimeout;
  if (t > kMaxWriteTimeout) {
    // The count is tested first to keep the division from dividing by zero.
    if (documentCount > 0 && dataSize / documentCount > kLargeDocumentBytes) return kLargeDocumentsWriteTimeout;
    return kMaxWriteTimeout;
  }
  return t;
}

Duration createRemoveTimeout(int64_t documentCount) {
  // The lower bound holds up to 2400 documents (60 s), the upper one from 72000 on (30 min).
  return std::clamp<Duration>(documentCount * milliseconds(25), kMinWriteTimeout, kMaxWriteTimeout);
}

bool isInSync(const services::cluster::LoggerEvents& events, bool databaseReadOnly) {
  return events.empty() && databaseReadOnly;
}

Result<void> processLoggerEvents(const Context& ctx, ReceiveShardHost& host,
                                 const services::cluster::LoggerEvents& events,
                                 bool databaseReadOnly, int64_t messageSize, Time fetched) {
  log::Logger log = host.logger().With().Int("state", host.state()).Logger();
  // Opened before the in-sync flag is touched, so a failure here leaves the flag as it was.
  auto collection = host.openCollection(ctx);
  if (!collection) return Failure(collection.error());
  const bool in_sync = isInSync(events, databaseReadOnly);
  if (!in_sync && host.isInSync()) host.changeInSync(false);
  auto restorer = host.getRestorer(ctx, **collection);
  if (!restorer) {
    log.Debug().Err(restorer.error()).Msg("failed to get restorer");
    return Failure(restorer.error());
  }
  walApply apply(host, *collection, *restorer, messageSize, log);
  for (const auto& event : events) {
    if (apply.failed()) break;
    switch (event.Type) {
      case kEventTruncate:
        apply.flushRemove(ctx);
        apply.flushRestore(ctx);
        apply.truncate(ctx);
        break;
      case kEventInsert:
      case kEventReplace:
      case kEventRemove: {
        auto key = ExtractKey(event.Data);
        // This leaves the switch, not the loop: the event is skipped, and the pending run goes on
        // as if it had not been there.
        if (!key) {
          log.Warn().Err(key.error()).Int("type", event.Type).Msg("Failed to extract _key, _rev");
          break;
        }
        if (event.Type == kEventRemove) {
          apply.remove(ctx, std::move(*key));
        } else {
          apply.store(ctx, std::move(*key), event.Data);
        }
        break;
      }
      default:
        log.Warn().Int("type", event.Type).Msg("Unknown event type");
    }
  }
  // Writes the last run, which no later event has pushed out. After a failure both calls do
  // nothing.
  apply.flushRemove(ctx);
  apply.flushRestore(ctx);
  if (apply.failed()) {
    // A write cut short by the end of the task is no failure of the shard,
    // but the batch was not applied either.
    if (ctx.IsDone()) return Failure(Wrap(ctx.Err(), "the task ended while the batch was written"));
    return Ok();
  }
  // An in-sync batch has no events, so nothing was written and no failure can have come before
  // this.
  if (in_sync && !host.isInSync()) host.changeInSync(true);
  // Called for every in-sync batch, also when the flag was already up, so that a later fetch moves
  // the date.
  if (in_sync) host.dateInSync(fetched);
  return Ok();
}

}  // namespace vivodareze::tasks::shard
