/*
 * Reads query results one element at a time from batches held as JSON text, and fetches another
 * batch when the current one is used up. Read does the work for both read methods: it finds an
 * element by its offset in the text, moves on, and decodes it into the caller's destination. Fetch
 * replaces data_, after which StartBatch must reset the offsets, since they mean nothing in
 * another text. Close deletes the cursor on the server.
 */
#include "quorvex/cursor.h"

#include "platform/json/text_reader.h"
#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

// Kept apart from data_, which each successful fetch replaces. It exists only when the first batch
// came with a NextBatchID; without it RetryReadDocument refuses.
struct RetryData {
  std::string cursor_id;
  std::string current_batch_id;
};

class CursorImpl : public Cursor {
 public:
  // conn_ is made from the member db_, because the parameter has been moved from by then. db_ must
  // stay declared before conn_, as members are initialised in declaration order.
  CursorImpl(CursorData data, std::string endpoint, DatabasePtr db, bool allow_dirty_reads)
      : data_(std::move(data)),
        endpoint_(std::move(endpoint)),
        db_(std::move(db)),
        conn_(db_->Connection()),
        allow_dirty_reads_(allow_dirty_reads) {
    if (!data_.NextBatchID.empty()) retry_ = RetryData{data_.ID, "1"};
    StartBatch();
  }

  int64_t Count() const override { return data_.Count; }
  const CursorExtra& Extra() const override { return data_.Extra; }
  bool HasMore() const override { return next_ != kNone || data_.HasMore; }
  const CursorStats& Statistics() const override { return data_.Extra.Stats; }

  Result<DocumentMeta> ReadDocument(const Context& ctx, const Target& result) override {
    return Read(ctx, result, std::nullopt);
  }

  Result<DocumentMeta> RetryReadDocument(const Context& ctx, const Target& result) override {
    if (!retry_) {
      return Failure(ApplyWithStack(NewInvalidArgumentError("cursor cannot repeat a read: the server offers no batch ids")));
    }
    // Going back to the start of the last element means that it is decoded again from the text at
    // hand, with no request.
    if (last_ != kNone) next_ = last_;
    return Read(ctx, result, retry_->current_batch_id);
  }

  Result<void> Close() override {
    // Checked once without the lock and again under it, so a caller that waited for another's
    // successful Close sends no second DELETE.
    if (closed_.load()) return Ok();
    std::lock_guard lock(close_mu_);
    if (closed_.load()) return Ok();
    if (!data_.ID.empty()) {
      auto req = conn_->NewRequest("DELETE", JoinPath({DBPath(), "_api/cursor", data_.ID}));
      if (!req) return Failure(ApplyWithStack(req.error()));
      Context ctx = WithEndpoint(Context::Background(), endpoint_);
      auto resp = conn_->Do(ctx, **req);
      if (!resp) return Failure(ApplyWithStack(resp.error()));
      if (auto r = (*resp)->CheckStatus({202}); !r) return Failure(ApplyWithStack(r.error()));
    }
    // An error above returns before this point, so a failed Close can be called again.
    closed_.store(true);
    return Ok();
  }

 private:
  std::string DBPath() const { return JoinPath({"_db", url::PathEscape(db_->Name())}); }

  Result<DocumentMeta> Read(const Context& caller_ctx, const Target& result, std::optional<std::string> retry_batch) {
    // Every batch comes from the coordinator that made the cursor.
    Context ctx = WithEndpoint(caller_ctx, endpoint_);
    if (next_ == kNone && (data_.HasMore || retry_batch)) {
      if (auto r = Fetch(ctx, retry_batch); !r) return Failure(r.error());
    }
    // This comes after Fetch, which may change last_read_was_dirty_. The flag belongs to the batch
    // and is reported with each element read from it.
    if (allow_dirty_reads_) SetDirtyReadFlagIfRequired(ctx, last_read_was_dirty_);
    if (next_ == kNone) return Failure(ApplyWithStack(NewNoMoreDocumentsError()));
    json::TextReader batch(data_.Result.text, next_);
    // Both offsets move before decoding, so an element that fails to decode is passed over by the
    // next ReadDocument, while RetryReadDocument can return to it.
    last_ = next_;
    const bool null = batch.Peek() == json::Kind::kNull;
    const std::string_view element = batch.Skip();
    next_ = batch.NextItem() ? batch.pos() : kNone;
    if (null) {
      // A null element: the destination is reset to its zero value.
      if (!result.Reset()) {
        return Failure(ApplyWithStack(NewInvalidArgumentError("cannot read a null document into no destination")));
      }
      return DocumentMeta{};
    }
    // An element that can't be read as DocumentMeta doesn't fail the read; only decoding into the
    // caller's destination does.
    DocumentMeta meta;
    const RawObject raw{std::string(element)};
    (void)conn_->Unmarshal(raw, TargetOf(&meta));
    if (auto r = conn_->Unmarshal(raw, result); !r) return Failure(ApplyWithStack(r.error()));
    return meta;
  }

  Result<void> Fetch(const Context& ctx, const std::optional<std::string>& retry_batch) {
    Context fetch_ctx = ctx;
    bool was_dirty = false;
    // The caller's bool* is swapped for a local one, so that the answer can be kept for the
    // batch's later elements; Read passes it on.
    if (allow_dirty_reads_) fetch_ctx = WithAllowDirtyReads(ctx, &was_dirty);
    std::string path;
    if (retry_batch) {
      path = JoinPath({DBPath(), "_api", "cursor", retry_->cursor_id, *retry_batch});
    } else if (!data_.NextBatchID.empty()) {
      path = JoinPath({DBPath(), "_api", "cursor", data_.ID, data_.NextBatchID});
      if (retry_) retry_->current_batch_id = data_.NextBatchID;
    } else {
      path = JoinPath({DBPath(), "_api", "cursor", data_.ID});
    }
    auto req = conn_->NewRequest("POST", path);
    if (!req) return Failure(ApplyWithStack(req.error()));
    ContextSettings settings = ApplyContextSettings(fetch_ctx, **req);
    auto resp = conn_->Do(fetch_ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    LoadContextResponseValues(settings, **resp);
    // Parsed aside first, so that a failed parse leaves the current batch and its offsets as they
    // were.
    CursorData next;
    if (auto r = (*resp)->ParseBody("", TargetOf(&next)); !r) return Failure(ApplyWithStack(r.error()));
    data_ = std::move(next);
    StartBatch();
    last_read_was_dirty_ = was_dirty;
    return Ok();
  }

  // Before the batch's first element (none without one); no element read yet.
  void StartBatch() {
    // An empty array, or text that isn't an array, leaves both at kNone, so the next read fetches
    // or reports the end.
    last_ = kNone;
    next_ = kNone;
    json::TextReader batch(data_.Result.text);
    if (batch.Peek() != json::Kind::kArray) return;
    batch.Enter();
    if (batch.NextItem()) next_ = batch.pos();
  }

  static constexpr size_t kNone = std::string::npos;
  CursorData data_;
  std::string endpoint_;
  // Where the batch's next element and the one read last start in its text.
  size_t next_ = kNone;
  size_t last_ = kNone;
  std::optional<RetryData> retry_;
  DatabasePtr db_;
  ConnectionPtr conn_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  bool allow_dirty_reads_ = false;
  bool last_read_was_dirty_ = false;
};

}  // namespace

Result<CursorPtr> NewCursor(CursorData data, std::string endpoint, DatabasePtr db, bool allow_dirty_reads) {
  // Checked here because the constructor calls db_->Connection().
  if (!db) return Failure(ApplyWithStack(NewInvalidArgumentError("db is nil")));
  return CursorPtr(std::make_shared<CursorImpl>(std::move(data), std::move(endpoint), std::move(db), allow_dirty_reads));
}

Result<std::pair<std::string, bool>> CursorExtra::GetPlanRaw() const {
  // The bool tells a missing plan from an error: {"", false} is a normal answer.
  if (!Plan) return std::pair<std::string, bool>{"", false};
  auto text = json::Write(*Plan);
  if (!text) return Failure(text.error());
  return std::pair<std::string, bool>{*text, true};
}

Result<std::pair<std::string, bool>> CursorExtra::GetProfileRaw() const {
  if (Profile.empty()) return std::pair<std::string, bool>{"", false};
  auto text = json::Write(Profile);
  if (!text) return Failure(text.error());
  return std::pair<std::string, bool>{*text, true};
}

}  // namespace vivodareze::quorvex
