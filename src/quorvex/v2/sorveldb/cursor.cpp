#include "quorvex/v2/sorveldb/cursor.h"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <new>

#include "platform/json/peer_text.h"
#include "platform/jsonscan/arriving_framing.h"
#include "platform/jsonscan/reader.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/element.h"
#include "quorvex/v2/sorveldb/reply.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {

namespace {

enum { kCount, kID, kResult, kNextBatchID, kHasMore, kExtra, kError, kCode, kErrorNum, kErrorMessage };

// The identity members a batch's documents are read for, in this order.
const std::vector<std::string> kIdentity{"_key", "_id", "_rev"};

// A text of an entry's identity, made into the string it initialises.
struct TextOf {
  std::string_view body;
  // Bytes that may be read from body.data() on: the body's buffer, with
  // the room past its end.
  size_t readable = 0;
  CursorEntry::Text text;
  // The entry was made from this body: its texts lie inside it. Identities
  // are short: such a text is copied as one 16-byte block (what the string
  // keeps in itself), where the buffer holds 16 bytes from its start, and
  // not through a copy call sized to it.
  operator std::string() const {
    const char* from = body.data() + text.offset;
    std::string out;
    if (text.size < kShort && readable - text.offset >= kShort) {
      out.resize_and_overwrite(kShort - 1, [from, n = text.size](char* to, size_t) {
        std::memcpy(to, from, kShort);
        return n;
      });
    } else {
      out.assign(from, text.size);
    }
    return out;
  }
  static constexpr size_t kShort = 16;
};

// Adds the entry of a document read from `body` (the reply's whole body).
void AddEntry(std::vector<CursorEntry>& entries, const jsonscan::Document& d, std::string_view body) {
  CursorEntry& e = entries.emplace_back();
  e.offset = static_cast<size_t>(d.raw().data() - body.data());
  e.size = d.raw().size();
  // A text without escapes is the body's own bytes; one with escapes was
  // decoded elsewhere (and a body past 4 GiB has no 32-bit offsets).
  const auto first = reinterpret_cast<uintptr_t>(body.data());
  bool escaped = body.size() > std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < e.identity.size() && !escaped; ++i) {
    const auto* f = d.field(i);
    if (!f || f->kind != jsonscan::FieldKind::kString) continue;
    const auto at = reinterpret_cast<uintptr_t>(f->text.data());
    if (at < first || at + f->text.size() > first + body.size()) {
      escaped = true;
      break;
    }
    e.identity[i] = {static_cast<uint32_t>(at - first), static_cast<uint32_t>(f->text.size())};
  }
  if (escaped) {
    auto meta = std::make_shared<DocumentMeta>();
    for (auto [i, field] : {std::pair{0, &meta->Key}, std::pair{1, &meta->ID}, std::pair{2, &meta->Rev}}) {
      if (const auto* f = d.field(i); f && f->kind == jsonscan::FieldKind::kString) field->assign(f->text);
    }
    e.decoded = std::move(meta);
  }
}

// Reads a cursor reply's members into its state and envelope; notes where
// its "result" lies in body.
Result<void> ReadReplyMembers(const jsonscan::Document& d, std::string_view body, CursorData& data,
                              shared::ResponseStruct* envelope, std::optional<std::pair<size_t, size_t>>& result) {
  // A member that is no integer (1.5, 1e3, or out of range) fails the
  // reading rather than leaving a part of it behind.
  auto integer = [](const jsonscan::Field* f, int64_t& out, const char* name) -> Result<void> {
    if (!f || f->kind != jsonscan::FieldKind::kNumber) return Ok();
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(f->raw.data(), f->raw.data() + f->raw.size(), v);
    if (ec != std::errc() || ptr != f->raw.data() + f->raw.size()) {
      return Failure(Errorf("cannot read JSON key \"{}\": {} is not an int64", name, json::PeerText(f->raw)));
    }
    out = v;
    return Ok();
  };
  if (auto r = integer(d.field(kCount), data.Count, "count"); !r) return r;
  if (const auto* f = d.field(kID); f && f->kind == jsonscan::FieldKind::kString) data.ID = std::string(f->text);
  if (const auto* f = d.field(kResult)) result = std::pair{static_cast<size_t>(f->raw.data() - body.data()), f->raw.size()};
  if (const auto* f = d.field(kNextBatchID)) {
    if (f->kind == jsonscan::FieldKind::kString) data.NextBatchID = std::string(f->text);
    if (f->kind == jsonscan::FieldKind::kNumber) data.NextBatchID = std::string(f->raw);
  }
  if (const auto* f = d.field(kHasMore); f && f->kind == jsonscan::FieldKind::kBool) data.HasMore = f->raw == "true";
  if (const auto* f = d.field(kExtra); f && f->kind == jsonscan::FieldKind::kObject) {
    if (auto r = json::Read(f->raw, data.Extra); !r) return r;
  }
  if (envelope) {
    if (const auto* f = d.field(kError); f && f->kind == jsonscan::FieldKind::kBool) envelope->Error = f->raw == "true";
    int64_t v = 0;
    if (const auto* f = d.field(kCode); f && f->kind == jsonscan::FieldKind::kNumber) {
      if (auto r = integer(f, v, "code"); !r) return r;
      envelope->Code = v;
    }
    if (const auto* f = d.field(kErrorNum); f && f->kind == jsonscan::FieldKind::kNumber) {
      if (auto r = integer(f, v, "errorNum"); !r) return r;
      envelope->ErrorNum = v;
    }
    if (const auto* f = d.field(kErrorMessage); f && f->kind == jsonscan::FieldKind::kString) {
      envelope->ErrorMessage = std::string(f->text);
    }
  }
  return Ok();
}

// Reads a cursor reply into its state and envelope. The batch ("result")
// is not decoded per document: when `batch` is given and the reply carries
// one, the whole body moves there and the batch is its place in it.
// With `framing`, a reply carrying a batch is framed while it arrives, so
// that once its last byte is in only the tail is left to frame before its
// documents are found.
quorvex::v2::connection::Target CursorTarget(CursorData& data, shared::ResponseStruct* envelope,
                                             CursorBatch* batch = nullptr,
                                             jsonscan::ArrivingFraming* framing = nullptr) {
  auto read = [&data, envelope, batch, framing](std::string body) -> Result<void> {
    static const jsonscan::ReaderOptions options{
        .framing = jsonscan::Framing::kStream,
        .fields = {"count", "id", "result", "nextBatchId", "hasMore", "extra", "error", "code", "errorNum",
                   "errorMessage"}};
    size_t i = body.find_first_not_of(" \t\r\n");
    if (i == std::string::npos || body[i] != '{') return Failure(New("cannot read a cursor reply that is not an object"));
    std::optional<std::pair<size_t, size_t>> result;
    // The batch's entries go where the caller made room for them.
    std::vector<CursorEntry> entries;
    if (batch) entries = std::move(batch->entries);
    entries.clear();
    // The transport reserves room past the body (httpclient::kBodyPadding)
    // for the reader, which then reads it in place. The usual reply, a batch
    // of objects, is read in one pass, its documents found on the way.
    Result<void> parsed = Ok();
    bool indexed = false;
    if (batch) {
      parsed = jsonscan::ReadEnvelope(
          body, body.capacity(), options, kResult, kIdentity,
          [&entries, &body](const jsonscan::Document& d) -> Result<void> {
            AddEntry(entries, d, body);
            return Ok();
          },
          [&](const jsonscan::Document& d) { return ReadReplyMembers(d, body, data, envelope, result); }, framing);
    }
    indexed = batch && parsed.has_value();
    if (!indexed) {
      // Any other shape, or a fault: the envelope alone, the batch looked
      // at apart.
      entries.clear();
      result.reset();
      parsed = jsonscan::ReadAllPadded(body, body.capacity(), options, [&](const jsonscan::Document& d) {
        return ReadReplyMembers(d, body, data, envelope, result);
      });
    }
    if (result && batch) {
      batch->body = std::move(body);
      batch->offset = result->first;
      batch->size = result->second;
      batch->present = true;
      batch->entries = std::move(entries);
      batch->indexed = indexed;
    }
    return parsed;
  };
  quorvex::v2::connection::Target target;
  target.json = [read](std::string_view json) { return read(std::string(json)); };
  target.json_body = read;
  if (batch != nullptr && framing != nullptr) {
    framing->Reset();
    target.json_arriving = [framing](std::string_view so_far) {
      try {
        framing->Arrived(so_far);
      } catch (const std::bad_alloc&) {
        // Framed whole once the reply is in, as without a head start.
        framing->Reset();
      }
    };
  }
  return target;
}

struct QueryBody {
  QueryOptions Options;
  std::string Query;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &QueryBody::Options, record::kInline),
                         record::MakeField("query", &QueryBody::Query));
  }
};

struct QueryOnly {
  std::string Query;
  static constexpr auto Fields() { return record::Table(record::MakeField("query", &QueryOnly::Query)); }
};

Result<std::shared_ptr<Cursor>> GetCursor(const std::shared_ptr<Database>& db, const Context& ctx,
                                          const std::string& query, const QueryOptions* options,
                                          const quorvex::v2::connection::Target* first_batch) {
  quorvex::v2::connection::BodyValue body = options ? internal::Encode(QueryBody{*options, query}) : internal::Encode(QueryOnly{query});
  CursorData data;
  CursorBatch batch;
  shared::ResponseStruct envelope;
  jsonscan::ArrivingFraming framing;
  auto resp = quorvex::v2::connection::CallPost(ctx, db->conn(), db->Path({"_api", "cursor"}),
                                   CursorTarget(data, &envelope, &batch, &framing), std::move(body), db->modifiers());
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 201) return Failure(internal::StatusError(envelope, resp->Code()));
  if (first_batch && !first_batch->none() && batch.present) {
    if (!first_batch->json) return Failure(New("Unable to unmarshal into non ptr"));
    if (auto r = first_batch->json(batch.text()); !r) return Failure(r.error());
  }
  return std::make_shared<Cursor>(db, std::move(data), std::move(batch));
}

}  // namespace

Result<std::shared_ptr<Cursor>> Database::Query(const Context& ctx, const std::string& query,
                                                const QueryOptions* options) {
  return GetCursor(shared_from_this(), ctx, query, options, nullptr);
}

Result<std::shared_ptr<Cursor>> Database::QueryBatch(const Context& ctx, const std::string& query,
                                                     const QueryOptions* options, const quorvex::v2::connection::Target& first_batch) {
  return GetCursor(shared_from_this(), ctx, query, options, &first_batch);
}

Result<void> Database::ValidateQuery(const Context& ctx, const std::string& query) {
  shared::Response reply;
  auto resp = quorvex::v2::connection::CallPost(ctx, conn(), Path({"_api", "query"}), quorvex::v2::connection::Into(reply),
                                   internal::Encode(QueryOnly{query}), modifiers_);
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

namespace {

struct ExplainBody {
  std::string Query;
  std::map<std::string, record::RawJSON> BindVars;
  std::optional<ExplainQueryOptions> Options;
  static constexpr auto Fields() {
    using R = ExplainBody;
    return record::Table(record::MakeField("query", &R::Query), record::MakeField("bindVars", &R::BindVars, record::kOmitEmpty),
                         record::MakeField("options", &R::Options, record::kOmitEmpty));
  }
};

}  // namespace

Result<ExplainQueryResult> Database::ExplainQuery(const Context& ctx, const std::string& query,
                                                  const std::map<std::string, record::RawJSON>& bind_vars,
                                                  const ExplainQueryOptions* options) {
  internal::Reply<ExplainQueryResult> reply;
  ExplainBody body{query, bind_vars, options ? std::optional(*options) : std::nullopt};
  auto resp = quorvex::v2::connection::CallPost(ctx, conn(), Path({"_api", "explain"}), internal::Decode(reply),
                                   internal::Encode(std::move(body)), modifiers_);
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Payload;
}

DocumentMeta CursorEntry::Meta(std::string_view body) const {
  if (decoded) return *decoded;
  auto text = [&](const Text& t) { return std::string(body.substr(t.offset, t.size)); };
  return DocumentMeta{text(identity[0]), text(identity[1]), text(identity[2])};
}

Cursor::Cursor(std::shared_ptr<quorvex::v2::sorveldb::Database> db, CursorData data, CursorBatch batch)
    : db_(std::move(db)),
      data_(std::move(data)),
      batch_text_(std::move(batch)),
      framing_(std::make_shared<jsonscan::ArrivingFraming>()) {
  if (!batch_text_.present && data_.Result) {
    batch_text_.body = std::move(data_.Result->text);
    batch_text_.size = batch_text_.body.size();
    batch_text_.present = true;
  }
  data_.Result.reset();
  if (!data_.NextBatchID.empty()) retry_ = RetryData{data_.ID, "1"};
  LoadBatchLocked();
}

void Cursor::LoadBatchLocked() {
  entries_.clear();
  next_entry_ = 0;
  indexed_ = false;
  has_batch_ = batch_text_.present && !batch_text_.text().empty();
  if (!has_batch_) return;
  if (batch_text_.indexed) {
    entries_ = std::move(batch_text_.entries);
    indexed_ = true;
    return;
  }
  static const jsonscan::ReaderOptions options{.framing = jsonscan::Framing::kArray, .fields = kIdentity};
  // The batch lies inside the reply's body, which has room past its end:
  // its documents are read in place.
  auto r = jsonscan::ReadAllPadded(batch_text_.text(), batch_text_.body.capacity() - batch_text_.offset, options,
                                   [&](const jsonscan::Document& d) -> Result<void> {
    AddEntry(entries_, d, batch_text_.body);
    return Ok();
  });
  indexed_ = r.has_value();
  if (!indexed_) {
    // Not an array of objects: read it element by element instead.
    entries_.clear();
    has_batch_ = batch_.UnmarshalJSON(batch_text_.text()).has_value();
  }
}

bool Cursor::BatchHasMore() {
  if (!has_batch_) return false;
  if (indexed_) return next_entry_ < entries_.size();
  return batch_.More();
}

Result<void> Cursor::Close() { return CloseWithContext(Context::Background()); }

Result<void> Cursor::CloseWithContext(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  if (data_.ID.empty()) {
    closed_ = true;
    data_ = CursorData{};
    has_batch_ = false;
    return Ok();
  }
  auto resp = quorvex::v2::connection::CallDelete(ctx, db_->conn(), db_->Path({"_api", "cursor", data_.ID}),
                                     CursorTarget(data_, nullptr), db_->modifiers());
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 202) return Failure(shared::StatusOnlyError(resp->Code()));
  closed_ = true;
  data_ = CursorData{};
  has_batch_ = false;
  return Ok();
}

int64_t Cursor::Count() { return data_.Count; }
bool Cursor::HasMore() { return BatchHasMore() || data_.HasMore; }
bool Cursor::HasMoreBatches() { return data_.HasMore; }
CursorPlan Cursor::Plan() { return data_.Extra.Plan; }
CursorStats Cursor::Statistics() { return data_.Extra.Stats; }

Result<bool> Cursor::GetNextBatch(const Context& ctx, const std::string& batch_id) {
  if (!data_.HasMore && batch_id.empty()) return Failure(WithStack(shared::MakeNoMoreDocuments()));
  std::vector<std::string> parts;
  if (batch_id.empty()) {
    parts = {"_api", "cursor", data_.ID};
    if (!data_.NextBatchID.empty()) {
      parts.push_back(data_.NextBatchID);
      if (retry_) retry_->current_batch_id = data_.NextBatchID;
    }
  } else {
    parts = {"_api", "cursor", retry_ ? retry_->cursor_id : data_.ID, batch_id};
  }
  // Only a reply that carries a batch replaces the current one: an error
  // answer leaves the reading position where it was, so nothing is handed
  // out twice.
  CursorBatch fetched;
  if (spare_entries_.capacity() != 0) {
    fetched.entries = std::move(spare_entries_);
  } else {
    fetched.entries.reserve(entries_.size());  // batches tend to be of one size
  }
  auto resp = quorvex::v2::connection::CallPost(ctx, db_->conn(), db_->Path(parts),
                                   CursorTarget(data_, nullptr, &fetched, framing_.get()), std::nullopt,
                                   db_->modifiers());
  if (!resp) return Failure(resp.error());
  const bool new_batch = fetched.present;
  if (new_batch) {
    batch_text_ = std::move(fetched);
    LoadBatchLocked();
  }
  if (resp->Code() != 200) return Failure(shared::StatusOnlyError(resp->Code()));
  return new_batch;
}

Result<DocumentMeta> Cursor::ReadDocument(const Context& ctx, const quorvex::v2::connection::Target& target) {
  std::lock_guard lock(mu_);
  if (closed_) return Failure(shared::MakeNoMoreDocuments());
  if (!BatchHasMore()) {
    if (indexed_) {
      // Every document of the batch was handed out: its body is given back
      // before the next one is read, and its entries' room goes to the next
      // batch's.
      spare_entries_ = std::move(entries_);
      spare_entries_.clear();
      entries_.clear();
      next_entry_ = 0;
      batch_text_ = CursorBatch{};
    }
    if (auto r = GetNextBatch(ctx, ""); !r) return Failure(r.error());
  }
  if (!has_batch_) return Failure(ErrEOF);
  if (indexed_) {
    if (next_entry_ >= entries_.size()) return Failure(ErrEOF);
    const CursorEntry& e = entries_[next_entry_++];
    const std::string_view body = batch_text_.body;
    if (target.json) {
      if (auto r = target.json(std::string_view(body.data() + e.offset, e.size)); !r) return Failure(r.error());
    } else if (!target.none()) {
      return Failure(New("Unable to unmarshal into non ptr"));
    }
    if (e.decoded) return *e.decoded;
    // The identity's texts are made where the answer keeps them, not made
    // and then moved there.
    const size_t readable = batch_text_.body.capacity();
    return Result<DocumentMeta>(std::in_place, TextOf{body, readable, e.identity[0]},
                                TextOf{body, readable, e.identity[1]}, TextOf{body, readable, e.identity[2]});
  }
  auto raw = batch_.NextRaw();
  if (!raw) return Failure(raw.error());
  // The identity is read from the document's top level only; a document that
  // is not an object simply has none.
  Element element;
  DocumentMeta meta;
  if (element.Scan(*raw)) meta = element.meta;
  if (!target.none()) {
    if (!target.json) return Failure(New("Unable to unmarshal into non ptr"));
    if (auto r = target.json(*raw); !r) return Failure(r.error());
  }
  return meta;
}

Result<void> Cursor::ReadNextBatch(const Context& ctx, const quorvex::v2::connection::Target& target) {
  auto fetched = GetNextBatch(ctx, "");
  if (!fetched) return Failure(fetched.error());
  if (target.none() || !*fetched) return Ok();
  if (!target.json) return Failure(New("Unable to unmarshal into non ptr"));
  return target.json(batch_text_.text());
}

Result<void> Cursor::RetryReadBatch(const Context& ctx, const quorvex::v2::connection::Target& target) {
  if (!retry_) return Failure(shared::MakeInvalidArgument("this cursor has no batch ids to read again"));
  auto fetched = GetNextBatch(ctx, retry_->current_batch_id);
  if (!fetched) return Failure(fetched.error());
  if (target.none() || !*fetched) return Ok();
  if (!target.json) return Failure(New("Unable to unmarshal into non ptr"));
  return target.json(batch_text_.text());
}

}  // namespace vivodareze::quorvex::v2::sorveldb
