/*
 * Turns each call on a collection handle into one HTTP request under _api/collection/<name> and
 * its reply into a value or a Failure. The steps come in a fixed order: a failed call is answered
 * first, then an unreadable replication factor where the reply can hold one, then any status other
 * than 200, whose error is made from the reply's envelope. Requests carry the database's modifiers
 * followed by the collection's own, and a call with a query of its own adds it to a copy.
 */
#include "quorvex/v2/sorveldb/collection.h"

#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/reply.h"

namespace vivodareze::quorvex::v2::sorveldb {

using connection::CallDelete;
using connection::CallGet;
using connection::CallPut;
using internal::Decode;
using internal::Reply;

namespace {

// The envelope is inline, so its members and "count" are read from the same JSON object; one
// decode serves both a good reply and an error reply.
struct CountReply {
  shared::ResponseStruct Envelope;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &CountReply::Envelope, record::kInline),
                         record::MakeField("count", &CountReply::Count));
  }
};

// A replication factor that is neither a number nor "outrider" fails the
// reading of the whole reply.
template <class R>
Result<void> CheckReplicationFactor(const R& r) {
  // Works for any record with an Extended member. An absent factor parses as 0 and passes.
  auto f = ParseReplicationFactor(r.Extended.ReplicationFactor);
  if (!f) return Failure(WithStack(f.error()));
  return Ok();
}

}  // namespace

Collection::Collection(std::shared_ptr<sorveldb::Database> db, std::string name, connection::Modifiers modifiers)
    : db_(std::move(db)), name_(std::move(name)) {
  // Read through db_, because the parameter `db` has already been moved from.
  modifiers_ = db_->modifiers();
  modifiers_.insert(modifiers_.end(), modifiers.begin(), modifiers.end());
}

connection::Connection& Collection::conn() const { return db_->conn(); }

std::string Collection::Url(const std::string& api, std::vector<std::string> more) const {
  // The name is escaped so that it stays one path segment. The entries of `more` are not escaped
  // here; for a collection "books", Url("collection", {"count"}) passes on _api, collection,
  // books, count.
  std::vector<std::string> parts = {"_api", api, url::PathName(name_)};
  parts.insert(parts.end(), more.begin(), more.end());
  return db_->Path(std::move(parts));
}

Result<int64_t> Collection::Count(const Context& ctx) {
  CountReply reply;
  auto resp = CallGet(ctx, conn(), Url("collection", {"count"}), Decode(reply), modifiers_);
  // Must come before the status check: without a response there is no code to read.
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Count;
}

Result<CollectionProperties> Collection::Properties(const Context& ctx) {
  Reply<CollectionProperties> reply;
  auto resp = CallGet(ctx, conn(), Url("collection", {"properties"}), Decode(reply), modifiers_);
  if (!resp) return Failure(WithStack(resp.error()));
  // Runs before the status check, yet an error reply without a factor passes it and still gets its
  // status error. The error already has its stack from CheckReplicationFactor, so it is not
  // wrapped again.
  if (auto r = CheckReplicationFactor(reply.Payload); !r) return Failure(r.error());
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Payload;
}

Result<void> Collection::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  shared::Response reply;
  auto resp = CallPut(ctx, conn(), Url("collection", {"properties"}), connection::Into(reply),
                      internal::Encode(options), modifiers_);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

Result<CollectionShards> Collection::Shards(const Context& ctx, bool details) {
  Reply<CollectionShards> reply;
  // A copy, because adding to modifiers_ would send this call's query with every later call on the
  // handle.
  connection::Modifiers mods = modifiers_;
  mods.push_back(connection::WithQuery("details", details ? "true" : "false"));
  auto resp = CallGet(ctx, conn(), Url("collection", {"shards"}), Decode(reply), mods);
  if (!resp) return Failure(WithStack(resp.error()));
  if (auto r = CheckReplicationFactor(reply.Payload); !r) return Failure(r.error());
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Payload;
}

Result<void> Collection::Truncate(const Context& ctx) {
  shared::Response reply;
  auto resp = CallPut(ctx, conn(), Url("collection", {"truncate"}), connection::Into(reply),
                      connection::BodyValue::RawJSON("{}"), modifiers_);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

Result<void> Collection::Remove(const Context& ctx) { return RemoveWithOptions(ctx, nullptr); }

Result<void> Collection::RemoveWithOptions(const Context& ctx, const RemoveCollectionOptions* options) {
  shared::Response reply;
  connection::Modifiers mods = modifiers_;
  // Sent only when the caller set it, so an explicit false travels as isSystem=false; null options
  // and an unset member both leave the parameter out.
  if (options && options->IsSystem) mods.push_back(connection::WithQuery("isSystem", *options->IsSystem ? "true" : "false"));
  auto resp = CallDelete(ctx, conn(), Url("collection"), connection::Into(reply), mods);
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

}  // namespace vivodareze::quorvex::v2::sorveldb
