/*
 * Turns replication calls into HTTP requests on a shared connection and decodes the replies.
 * CreateBatch posts a time to live and wraps the answered id in a BatchHandle, which keeps its own
 * reference to the connection and builds its later requests from that id. The revision calls take
 * a batch id as plain text and put it in the query. Failures from the connection, the status check
 * and the parser get a stack where they first appear and are passed up unchanged from there.
 */
#include "quorvex/replication.h"

#include <chrono>

#include "platform/json/writer.h"
#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {

const Error ErrBatchClosed = Sentinel("Batch already closed");

namespace {

// The answer to creating a batch. A reply without "lastTick" leaves the tick empty and is not an
// error.
struct BatchReply {
  std::string ID;
  Tick LastTickInt;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("id", &BatchReply::ID), record::MakeField("lastTick", &BatchReply::LastTickInt));
  }
};

// Builds {"ttl": n}. With whole set, the cast drops the fraction: 2.5 seconds are sent as 2, and
// anything under one second as 0. Otherwise 1.5 is sent as 1.5.
Body TTLBody(double seconds, bool whole) {
  json::Writer w;
  w.BeginObject();
  w.Key("ttl");
  if (whole) {
    w.Int(static_cast<int64_t>(seconds));
  } else {
    (void)w.Double(seconds);
  }
  w.EndObject();
  return Body::FromJSON(w.Take());
}

// The database name is escaped before joining, so a slash or space in it cannot split or break the
// path: "my db" and "b7" give "_db/my%20db/_api/replication/batch/b7".
std::string BatchPath(const std::string& database, const std::string& id) {
  return JoinPath({"_db", url::PathEscape(database), "_api/replication/batch", id});
}

// One round trip for the batch calls. A null server_id or body is left out of the request, and a
// status other than accepted is an error. The pointers are used only during the call, so callers
// may pass locals.
Result<void> Send(Connection& conn, const Context& ctx, std::string_view method, const std::string& path,
                  const std::string* server_id, const Body* body, int accepted, const Target& target) {
  auto req = conn.NewRequest(method, path);
  if (!req) return Failure(ApplyWithStack(req.error()));
  if (server_id != nullptr) (*req)->SetQuery("serverId", *server_id);
  if (body != nullptr) {
    if (auto r = (*req)->SetBody(*body); !r) return Failure(ApplyWithStack(r.error()));
  }
  auto resp = conn.Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({accepted}); !r) return Failure(ApplyWithStack(r.error()));
  // Extend and Delete pass an empty target: for them the status alone decides, and the body is not
  // parsed.
  if (target.empty()) return Ok();
  if (auto r = (*resp)->ParseBody("", target); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

// An open batch on the server. The reply, server id and database name are fixed at creation;
// closed_ is the only state that changes, and it goes from false to true once.
class BatchHandle : public Batch {
 public:
  BatchHandle(BatchReply reply, ConnectionPtr conn, int64_t server_id, std::string database)
      : reply_(std::move(reply)), conn_(std::move(conn)), server_id_(server_id), database_(std::move(database)) {}

  std::string BatchID() const override { return reply_.ID; }
  Tick LastTick() const override { return reply_.LastTickInt; }

  Result<void> Extend(const Context& ctx, Duration ttl) override {
    // Only reads the flag, so a batch can be extended many times until Delete sets it.
    if (closed_.load()) return Failure(ApplyWithStack(ErrBatchClosed));
    std::string server_id = std::to_string(server_id_);
    Body body = TTLBody(DurationSeconds(ttl), true);
    return Send(*conn_, ctx, "PUT", BatchPath(database_, reply_.ID), &server_id, &body, 204, Target());
  }

  Result<void> Delete(const Context& ctx) override {
    // The exchange sets the flag and returns its old value in one step, so of several concurrent
    // callers exactly one sees false and sends the request. It comes before the request, which is
    // why a failed delete cannot be repeated through this handle.
    if (closed_.exchange(true)) return Failure(ApplyWithStack(ErrBatchClosed));
    return Send(*conn_, ctx, "DELETE", BatchPath(database_, reply_.ID), nullptr, nullptr, 204, Target());
  }

 private:
  BatchReply reply_;
  ConnectionPtr conn_;
  int64_t server_id_;
  std::string database_;
  std::atomic<bool> closed_{false};
};

class ReplicationImpl : public Replication {
 public:
  explicit ReplicationImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<BatchPtr> CreateBatch(const Context& ctx, const Database& db, int64_t server_id, Duration ttl) override {
    std::string id = std::to_string(server_id);
    // The fraction is kept here, unlike in Extend: 1500 ms are sent as 1.5.
    Body body = TTLBody(DurationSeconds(ttl), false);
    BatchReply reply;
    auto r = Send(*conn_, ctx, "POST", JoinPath({"_db", url::PathEscape(db.Name()), "_api/replication/batch"}), &id, &body,
                  200, TargetOf(&reply));
    // Send has already attached the stack, so the error is passed on as it is.
    if (!r) return Failure(r.error());
    // The connection is copied, not moved, because this object goes on using it; the handle's copy
    // lets the batch outlive the Replication that made it.
    return BatchPtr(std::make_shared<BatchHandle>(std::move(reply), conn_, server_id, db.Name()));
  }

  Result<DatabaseInventory> GetDatabaseInventory(const Context& ctx, const Database& db) override {
    auto req = conn_->NewRequest("GET", JoinPath({"_db", url::PathEscape(db.Name()), "_api/replication/inventory"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    // Copies the options held by the context onto the request; the batch id arrives as "batchId"
    // and the DB server as "DBserver". Without options the query stays empty, so it must run
    // before Do.
    ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    DatabaseInventory inventory;
    if (auto r = (*resp)->ParseBody("", TargetOf(&inventory)); !r) return Failure(ApplyWithStack(r.error()));
    return inventory;
  }

  Result<std::vector<std::map<std::string, record::RawJSON>>> GetRevisionDocuments(
      const Context& ctx, const Database& db, std::string_view batch_id, std::string_view collection,
      const Revisions& revisions) override {
    auto req = RevisionRequest("PUT", db, "_api/replication/revisions/documents", batch_id, collection);
    if (!req) return Failure(req.error());
    if (auto r = (*req)->SetBody(BodyOf(revisions)); !r) return Failure(ApplyWithStack(r.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    // The array is split into elements first, and each is then parsed into a fresh map, so no
    // member carries over from one document to the next. One bad element fails the whole call; an
    // empty array gives an empty vector.
    auto elements = (*resp)->ParseArrayBody();
    if (!elements) return Failure(ApplyWithStack(elements.error()));
    std::vector<std::map<std::string, record::RawJSON>> docs;
    for (const auto& e : *elements) {
      std::map<std::string, record::RawJSON> doc;
      if (auto r = e->ParseBody("", TargetOf(&doc)); !r) return Failure(ApplyWithStack(r.error()));
      docs.push_back(std::move(doc));
    }
    return docs;
  }

  Result<RevisionTree> GetRevisionTree(const Context& ctx, const Database& db, std::string_view batch_id,
                                       std::string_view collection) override {
    auto req = RevisionRequest("GET", db, "_api/replication/revisions/tree", batch_id, collection);
    if (!req) return Failure(req.error());
    RevisionTree tree;
    if (auto r = Finish(ctx, **req, TargetOf(&tree)); !r) return Failure(r.error());
    return tree;
  }

  Result<RevisionRanges> GetRevisionsByRanges(const Context& ctx, const Database& db, std::string_view batch_id,
                                              std::string_view collection, const std::vector<RevisionMinMax>& ranges,
                                              RevisionUInt64 resume) override {
    auto req = RevisionRequest("PUT", db, "_api/replication/revisions/ranges", batch_id, collection);
    if (!req) return Failure(req.error());
    // Value decodes the text to test for 0, but the text itself is sent: a resume point of 64 goes
    // out as "_-".
    if (resume.Value() != 0) (*req)->SetQuery("resume", resume.value);
    // Each range becomes an inner array of texts, so the range 1 to 64 is sent as [["_","_-"]].
    if (auto r = (*req)->SetBodyArray(BodyOf(ranges), nullptr); !r) return Failure(ApplyWithStack(r.error()));
    RevisionRanges out;
    if (auto r = Finish(ctx, **req, TargetOf(&out)); !r) return Failure(r.error());
    return out;
  }

 private:
  // Starts a request with the two query parameters the revision calls share. Errors leave here
  // with their stack, so callers must not wrap them again.
  Result<std::shared_ptr<Request>> RevisionRequest(std::string_view method, const Database& db, std::string_view api,
                                                   std::string_view batch_id, std::string_view collection) {
    auto req = conn_->NewRequest(method, JoinPath({"_db", url::PathEscape(db.Name()), api}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    (*req)->SetQuery("batchId", batch_id);
    (*req)->SetQuery("collection", collection);
    return req;
  }

  // Sends a prepared request, requires status 200 and parses the whole body into target. The
  // target points at a caller's local, which must live until this returns.
  Result<void> Finish(const Context& ctx, Request& req, const Target& target) {
    auto resp = conn_->Do(ctx, req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    if (auto r = (*resp)->ParseBody("", target); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

  ConnectionPtr conn_;
};

}  // namespace

std::shared_ptr<Replication> NewReplication(ConnectionPtr conn) { return std::make_shared<ReplicationImpl>(std::move(conn)); }

}  // namespace vivodareze::quorvex
