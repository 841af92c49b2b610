/*
 * Turns cluster administration calls into HTTP requests on the connection given at construction,
 * which is the only state the class keeps. Queries decode the answer into a local record and
 * return it. Calls that start a job go through StartJob, which also hands the job id to a caller
 * who left a slot in the context. Both kinds end in Call, where a status outside the accepted list
 * becomes an error. No call depends on an earlier one.
 */
#include "quorvex/cluster_admin.h"

#include <algorithm>

#include "platform/url/escape.h"
#include "quorvex/call.h"
#include "quorvex/codec.h"
#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {

namespace {

struct MoveShardRequest {
  std::string Database, Collection, Shard, FromServer, ToServer;
  static constexpr auto Fields() {
    using R = MoveShardRequest;
    return record::Table(record::MakeField("database", &R::Database), record::MakeField("collection", &R::Collection),
                         record::MakeField("shard", &R::Shard), record::MakeField("fromServer", &R::FromServer),
                         record::MakeField("toServer", &R::ToServer));
  }
};

// Body for both cleaning out and resigning a server; the two calls differ only in their path.
struct CleanOutServerRequest {
  std::string Server;
  static constexpr auto Fields() { return record::Table(record::MakeField("server", &CleanOutServerRequest::Server)); }
};

struct JobIDResponse {
  std::string JobID;
  static constexpr auto Fields() { return record::Table(record::MakeField("id", &JobIDResponse::JobID)); }
};

// A null target stands for an answer whose body is of no interest: an empty Target is passed on.
// RemoveServer relies on this to succeed whatever the body holds.
Result<void> Call(Connection& conn, const Context& ctx, std::string_view method, const std::string& path,
                  const Body* body, std::initializer_list<int> accepted, const Target* target) {
  return CallRoute(conn, ctx, method, path, body, true, accepted, target == nullptr ? Target() : *target);
}

// The answer is always read: an unreadable job id fails the call even when
// the caller does not want it.
Result<void> StartJob(Connection& conn, const Context& ctx, const std::string& path, const Body& body,
                      std::initializer_list<int> accepted) {
  JobIDResponse job;
  // Points at the local job record, so that record has to live until Call has returned.
  Target target = TargetOf(&job);
  if (auto r = Call(conn, ctx, "POST", path, &body, accepted, &target); !r) return r;
  // The option holds a pointer to the caller's string, hence two checks: the option may be absent,
  // or present with a null pointer. This runs only after success, so a failed call leaves the
  // caller's string untouched.
  if (std::string* const* slot = OptionAs<std::string*>(ctx, kKeyJobIDResponse); slot != nullptr && *slot != nullptr) {
    **slot = job.JobID;
  }
  return Ok();
}

}  // namespace

Result<ClusterHealth> ClusterAdmin::Health(const Context& ctx) {
  ClusterHealth health;
  Target target = TargetOf(&health);
  if (auto r = Call(*conn_, ctx, "GET", "_admin/cluster/health", nullptr, {200}, &target); !r) {
    return Failure(r.error());
  }
  return health;
}

Result<quorvex::DatabaseInventory> ClusterAdmin::DatabaseInventory(const Context& ctx, const Database& db) {
  quorvex::DatabaseInventory inventory;
  Target target = TargetOf(&inventory);
  // The name is escaped so that it stays one path segment: "a b/c" becomes "a%20b%2Fc", where a
  // bare slash would start a new segment.
  auto path = JoinPath({"_db", url::PathEscape(db.Name()), "_api/replication/clusterInventory"});
  if (auto r = Call(*conn_, ctx, "GET", path, nullptr, {200}, &target); !r) return Failure(r.error());
  return inventory;
}

Result<void> ClusterAdmin::MoveShard(const Context& ctx, const Collection& col, std::string_view shard,
                                     std::string_view from, std::string_view to) {
  auto db = col.Database();
  // Names go into the JSON body as they are, without path escaping. A collection that has no
  // database sends an empty database name.
  MoveShardRequest req{db ? db->Name() : std::string(), col.Name(), std::string(shard), std::string(from),
                       std::string(to)};
  return StartJob(*conn_, ctx, "_admin/cluster/moveShard", BodyOf(req), {202});
}

Result<void> ClusterAdmin::CleanOutServer(const Context& ctx, std::string_view server_id) {
  return StartJob(*conn_, ctx, "_admin/cluster/cleanOutServer", BodyOf(CleanOutServerRequest{std::string(server_id)}),
                  {200, 202});
}

Result<void> ClusterAdmin::ResignServer(const Context& ctx, std::string_view server_id) {
  return StartJob(*conn_, ctx, "_admin/cluster/resignLeadership",
                  BodyOf(CleanOutServerRequest{std::string(server_id)}), {200, 202});
}

// Declared on ClusterAdmin but not on the Cluster interface, where only IsCleanedOut makes use of
// it.
Result<NumberOfServersResponse> ClusterAdmin::NumberOfServers(const Context& ctx) {
  NumberOfServersResponse out;
  Target target = TargetOf(&out);
  if (auto r = Call(*conn_, ctx, "GET", "_admin/cluster/numberOfServers", nullptr, {200}, &target); !r) {
    return Failure(r.error());
  }
  return out;
}

// Asks the server afresh on each call. The id has to match exactly, including case, and an unknown
// server yields false rather than an error.
Result<bool> ClusterAdmin::IsCleanedOut(const Context& ctx, std::string_view server_id) {
  auto n = NumberOfServers(ctx);
  if (!n) return Failure(ApplyWithStack(n.error()));
  return std::ranges::find(n->CleanedServerIDs, server_id) != n->CleanedServerIDs.end();
}

Result<void> ClusterAdmin::RemoveServer(const Context& ctx, std::string_view server_id) {
  // The body is a bare JSON string such as "PRMR-z", not an object with a server member. The call
  // bypasses StartJob, so a job id slot in the context stays as it was.
  Body body = BodyOf(std::string(server_id));
  return Call(*conn_, ctx, "POST", "_admin/cluster/removeServer", &body, {200, 202}, nullptr);
}

// The connection must not be null, because the methods dereference it without a check.
std::shared_ptr<ClusterAdmin> NewCluster(ConnectionPtr conn) { return std::make_shared<ClusterAdmin>(std::move(conn)); }

}  // namespace vivodareze::quorvex
