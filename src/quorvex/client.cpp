/*
 * Turns client calls into HTTP requests on one shared connection and decodes the JSON answers into
 * typed records. Many methods go through the private Call helper and so to CallRoute, while log
 * levels, metrics and endpoint synchronisation drive NewRequest, Do and CheckStatus themselves.
 * Handles for databases, users and services are given the connection, not the client. NewClient
 * settles authentication first, because both the client and its optional synchronisation thread
 * keep the connection they receive at that point.
 */
#include "quorvex/client.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "platform/url/escape.h"
#include "quorvex/call.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/format.h"
#include "quorvex/path.h"
#include "platform/url/endpoint.h"

namespace vivodareze::quorvex {
namespace {

// The answer wraps each address in an object, so the list is decoded into these before Synchronize
// pulls out the bare strings.
struct ClusterEndpoint {
  std::string Endpoint;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("endpoint", &ClusterEndpoint::Endpoint, record::kOmitEmpty));
  }
};

struct ClusterEndpointsResponse {
  std::vector<ClusterEndpoint> Endpoints;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("endpoints", &ClusterEndpointsResponse::Endpoints, record::kOmitEmpty));
  }
};

struct DatabasesResponse {
  std::vector<std::string> Result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &DatabasesResponse::Result)); }
};

// The inline field has no name of its own, so the options' fields stand beside "name" in one JSON
// object instead of in a nested one.
struct CreateDatabaseBody {
  CreateDatabaseOptions Options;
  std::string Name;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &CreateDatabaseBody::Options, record::kInline),
                         record::MakeField("name", &CreateDatabaseBody::Name));
  }
};

// Serves both directions: GetServerMode decodes an answer into it and SetServerMode sends it as
// the request body.
struct ModeRecord {
  ServerMode Mode;
  static constexpr auto Fields() { return record::Table(record::MakeField("mode", &ModeRecord::Mode)); }
};

// Mode is looked at only when Role is "SINGLE"; there "resilient" makes ServerRole send a second
// request.
struct RoleResponse {
  std::string Role;
  std::string Mode;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("role", &RoleResponse::Role), record::MakeField("mode", &RoleResponse::Mode));
  }
};

struct IDResponse {
  std::string ID;
  static constexpr auto Fields() { return record::Table(record::MakeField("id", &IDResponse::ID)); }
};

struct UsersResponse {
  std::vector<UserData> Result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &UsersResponse::Result)); }
};

// Error numbers with which a server says it cannot list endpoints.
bool IgnorableSyncError(const Error& err) {
  // An error that is not a SorvelError, such as a refused connection, gives null here and stays a
  // real failure for the caller.
  const SorvelError* e = AsSorvelError(err);
  if (e == nullptr) return false;
  // The choice rests on the error number in the body, not on the HTTP status. A 503 with number
  // 1496 is reported, while a 503 without an error body counts as number 0 and is ignored.
  switch (e->ErrorNum) {
    case 403:  // forbidden
    case 501:  // internal
    case 0:    // no error body: a bare status
    case 9:    // not implemented
    case 11:   // forbidden
      return true;
    default:
      return false;
  }
}

// Shared by the client's methods and the background thread, which is why it takes the connection
// as an argument and needs no client object. Success therefore means either that the connection
// accepted a new list or that the server could not give one.
Result<void> Synchronize(Connection& conn, const Context& ctx, std::string_view database) {
  // The name is escaped because it becomes a single path segment: "a/b" gives
  // "_db/a%2Fb/_api/cluster/endpoints". An empty name asks without a database prefix.
  std::string path = database.empty() ? std::string("_api/cluster/endpoints")
                                      : JoinPath({"_db", url::PathEscape(database), "_api/cluster/endpoints"});
  auto req = conn.NewRequest("GET", path);
  if (!req) return Failure(ApplyWithStack(req.error()));
  ApplyContextSettings(ctx, **req);
  ClusterEndpointsResponse answer;
  Error err;
  // Each step needs the one before it, so the chain stops at the first failure. An empty err
  // afterwards means that answer was filled from a 200 response.
  if (auto resp = conn.Do(ctx, **req); !resp) {
    err = resp.error();
  } else if (auto r = (*resp)->CheckStatus({200}); !r) {
    err = r.error();
  } else if (auto p = (*resp)->ParseBody("", TargetOf(&answer)); !p) {
    err = p.error();
  }
  if (err) {
    // Returning before UpdateEndpoints leaves the connection with the endpoints it already had.
    if (IgnorableSyncError(err)) return Ok();
    return Failure(ApplyWithStack(err));
  }
  std::vector<std::string> endpoints;
  endpoints.reserve(answer.Endpoints.size());
  for (const auto& e : answer.Endpoints) endpoints.push_back(url::FixupEndpointURLScheme(e.Endpoint));
  // An empty list is passed on as well; whether that is an error is left to the connection.
  if (auto r = conn.UpdateEndpoints(std::move(endpoints)); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

// Holds no answers between calls. Its only state is the connection, fixed at construction, and the
// cancel function and thread that StartSync sets up.
class ClientImpl : public Client {
 public:
  explicit ClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  ~ClientImpl() override {
    // The synchronisation thread holds the connection, not the client, so
    // ending the client ends the thread here.
    stop_();
    if (sync_.joinable()) sync_.join();
  }

  // Must be called at most once, before the client is handed out: assigning to sync_ while it
  // holds a running thread would terminate the program. The clock is used by reference, so it has
  // to outlive the client.
  Result<void> StartSync(Duration interval, Clock* clock) {
    Context root = clock != nullptr ? Context::Background(*clock) : Context::Background();
    auto [ctx, cancel] = WithCancel(root);
    // Stored before the thread starts, so that the destructor has the means to end the loop as
    // soon as a thread exists.
    stop_ = cancel;
    try {
      // The connection and context are copied into the thread, so it touches no member of the
      // client. The init-capture for ctx is needed because C++17 does not let a lambda capture a
      // structured binding by its plain name. The first synchronisation happens at once, before
      // any wait.
      sync_ = std::thread([conn = conn_, ctx = ctx, interval] {
        for (;;) {
          // Errors are dropped: the next round tries again.
          (void)Synchronize(*conn, ctx, "");
          ContextCase done(ctx);
          TimerCase timer(ctx.clock(), interval);
          // Waiting on both lets a cancel cut the interval short; with the timer alone, destroying
          // the client could block for a full interval in join.
          WaitAny({&done, &timer});
          // WaitAny's result is not used. Asking the context directly gives the same answer even
          // when the timer and the cancel come together.
          if (ctx.IsDone()) return;
        }
      });
    } catch (const std::system_error& e) {
      return Failure(Errorf("cannot start the endpoint synchronisation: {}", e.what()));
    }
    return Ok();
  }

  ConnectionPtr Connection() const override { return conn_; }

  Result<void> SynchronizeEndpoints(const Context& ctx) override { return SynchronizeEndpoints2(ctx, ""); }

  Result<void> SynchronizeEndpoints2(const Context& ctx, std::string_view database) override {
    return Synchronize(*conn_, ctx, database);
  }

  Result<LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* opts) override {
    auto req = conn_->NewRequest("GET", "_admin/log/level");
    if (!req) return Failure(ApplyWithStack(req.error()));
    // Null options and an empty ServerID are treated alike: the serverId parameter is left out.
    if (opts != nullptr && !opts->ServerID.empty()) (*req)->SetQuery("serverId", opts->ServerID.value);
    ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    LogLevels levels;
    if (auto r = (*resp)->ParseBody("", TargetOf(&levels)); !r) return Failure(ApplyWithStack(r.error()));
    return levels;
  }

  // ---- Databases --------------------------------------------------------

  Result<DatabasePtr> Database(const Context& ctx, std::string_view name) override {
    // Fetching the database's own description serves as the existence check. Its content is not
    // decoded; a 200 is enough to build the handle.
    auto r = Call(ctx, "GET", JoinPath({"_db", url::PathEscape(name), "_api/database/current"}), nullptr, false, {200});
    if (!r) return Failure(r.error());
    return NewDatabase(std::string(name), conn_);
  }

  Result<bool> DatabaseExists(const Context& ctx, std::string_view name) override {
    auto r = Call(ctx, "GET", JoinPath({"_db", url::PathEscape(name), "_api/database/current"}), nullptr, false, {200});
    if (r) return true;
    // Only "not found" is turned into false. Other failures, such as missing rights or a lost
    // connection, stay errors, so a caller must not read an error as absence.
    if (IsNotFound(r.error())) return false;
    return Failure(r.error());
  }

  Result<std::vector<DatabasePtr>> Databases(const Context& ctx) override {
    return ListDatabases(ctx, "/_db/_system/_api/database");
  }
  Result<std::vector<DatabasePtr>> AccessibleDatabases(const Context& ctx) override {
    return ListDatabases(ctx, "/_db/_system/_api/database/user");
  }

  Result<DatabasePtr> CreateDatabase(const Context& ctx, std::string_view name,
                                     const CreateDatabaseOptions* options) override {
    CreateDatabaseBody body;
    if (options != nullptr) body.Options = *options;
    // Set apart from the options, since the name comes from the argument even when options is null
    // and the defaults are sent.
    body.Name = std::string(name);
    Body b = BodyOf(body);
    // The request goes through _system because the new database has no path of its own yet. Only
    // 201 counts as created, so a 200 would be reported as a failure.
    auto r = Call(ctx, "POST", "_db/_system/_api/database", &b, false, {201});
    if (!r) return Failure(r.error());
    return NewDatabase(std::string(name), conn_);
  }

  // ---- Server -----------------------------------------------------------

  Result<ServerMode> GetServerMode(const Context& ctx) override {
    ModeRecord answer;
    auto r = Call(ctx, "GET", "_admin/server/mode", nullptr, false, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    return answer.Mode;
  }

  Result<void> SetServerMode(const Context& ctx, const ServerMode& mode) override {
    Body b = BodyOf(ModeRecord{mode});
    auto r = Call(ctx, "PUT", "_admin/server/mode", &b, false, {200});
    if (!r) return Failure(r.error());
    return Ok();
  }

  Result<ServerLogs> Logs(const Context& ctx) override {
    ServerLogs logs;
    auto r = Call(ctx, "GET", "_admin/log/entries", nullptr, false, {200}, TargetOf(&logs));
    if (!r) return Failure(r.error());
    return logs;
  }

  Result<void> Shutdown(const Context& ctx, bool remove_from_cluster) override {
    return ShutdownV2(ctx, remove_from_cluster, false);
  }

  Result<void> ShutdownV2(const Context& ctx, bool remove_from_cluster, bool graceful) override {
    // No target is given, so just the status matters. The lambda refers to this method's
    // parameters and must not be kept after the call returns.
    auto r = Call(ctx, "DELETE", "_admin/shutdown", nullptr, false, {200}, Target(), [&](Request& req) {
      // A flag is sent only when it is true: ShutdownV2(ctx, true, false) adds
      // remove_from_cluster=1 and no "soft" parameter at all.
      if (remove_from_cluster) req.SetQuery("remove_from_cluster", "1");
      if (graceful) req.SetQuery("soft", "true");
    });
    if (!r) return Failure(r.error());
    return Ok();
  }

  Result<ShutdownInfo> ShutdownInfoV2(const Context& ctx) override {
    ShutdownInfo info;
    auto r = Call(ctx, "GET", "_admin/shutdown", nullptr, false, {200}, TargetOf(&info));
    if (!r) return Failure(r.error());
    return info;
  }

  Result<std::string> Metrics(const Context& ctx) override { return MetricsForSingleServer(ctx, ""); }

  Result<std::string> MetricsForSingleServer(const Context& ctx, std::string_view server_id) override {
    // The answer is Prometheus text: it is taken as the raw body.
    std::string raw;
    // The derived context carries a pointer to raw, so raw must live until Do has returned. The
    // request has to be sent with raw_ctx, because with plain ctx nothing would be written to raw.
    Context raw_ctx = WithRawResponse(ctx, &raw);
    auto req = conn_->NewRequest("GET", "_admin/metrics/v2");
    if (!req) return Failure(ApplyWithStack(req.error()));
    if (!server_id.empty()) (*req)->SetQuery("serverId", server_id);
    auto resp = conn_->Do(raw_ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    return raw;
  }

  Result<ServerStatistics> Statistics(const Context& ctx) override {
    ServerStatistics stats;
    auto r = Call(ctx, "GET", "_admin/statistics", nullptr, false, {200}, TargetOf(&stats));
    if (!r) return Failure(r.error());
    return stats;
  }

  Result<VersionInfo> Version(const Context& ctx) override {
    VersionInfo info;
    auto r = Call(ctx, "GET", "_api/version", nullptr, true, {200}, TargetOf(&info));
    if (!r) return Failure(r.error());
    return info;
  }

  // Works in up to two requests: the role first, then an echo for a resilient single server. The
  // role names are the server's own words, so "PRIMARY" becomes the DB server role.
  ValueWithError<quorvex::ServerRole> ServerRole(const Context& ctx) override {
    RoleResponse answer;
    auto r = Call(ctx, "GET", "_admin/server/role", nullptr, true, {200}, TargetOf(&answer));
    if (!r) return {ServerRoleUndefined, r.error()};
    if (answer.Role == "COORDINATOR") return {ServerRoleCoordinator, Error()};
    if (answer.Role == "PRIMARY") return {ServerRoleDBServer, Error()};
    if (answer.Role == "AGENT") return {ServerRoleAgent, Error()};
    // An unknown role name gives Undefined without an error, so callers must look at the role as
    // well as the error.
    if (answer.Role != "SINGLE") return {ServerRoleUndefined, Error()};
    if (answer.Mode != "resilient") return {ServerRoleSingle, Error()};
    // A resilient single server: only the leader answers the echo.
    Body echo = BodyOf(std::string("echo"));
    // Here the failure is information too. Success marks the active server, a no-leader error
    // marks the passive one, and anything else leaves the role open and returns the error.
    auto e = Call(ctx, "GET", "_admin/echo", &echo, true, {200});
    if (e) return {ServerRoleSingleActive, Error()};
    if (IsNoLeader(e.error())) return {ServerRoleSinglePassive, Error()};
    return {ServerRoleUndefined, e.error()};
  }

  Result<std::string> ServerID(const Context& ctx) override {
    IDResponse answer;
    auto r = Call(ctx, "GET", "_admin/server/id", nullptr, true, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    return answer.ID;
  }

  std::shared_ptr<AsyncJobService> AsyncJob() const override { return NewAsyncJobService(conn_); }
  std::shared_ptr<ClientBackup> Backup() const override { return NewClientBackup(conn_); }
  std::shared_ptr<quorvex::Replication> Replication() const override { return NewReplication(conn_); }

  Result<std::shared_ptr<quorvex::Cluster>> Cluster(const Context& ctx) override {
    // Costs one or two requests on each call, as the role is not remembered.
    auto [role, err] = ServerRole(ctx);
    if (err) return Failure(err);
    // Just the three single-server roles are refused. Agents and roles reported as Undefined
    // without an error pass this check.
    if (role == ServerRoleSingle || role == ServerRoleSingleActive || role == ServerRoleSinglePassive) {
      return Failure(ApplyWithStack(NewSorvelError(412, 0, "Cluster expected, found SINGLE server")));
    }
    if (!conn_) return Failure(ApplyWithStack(Errorf("conn is nil")));
    return std::shared_ptr<quorvex::Cluster>(NewCluster(conn_));
  }
  std::shared_ptr<WendleService> Wendle() const override { return NewWendleService(conn_); }

  // ---- Users ------------------------------------------------------------

  Result<UserPtr> User(const Context& ctx, std::string_view name) override {
    UserData data;
    auto r = Call(ctx, "GET", JoinPath({"_api/user", url::PathEscape(name)}), nullptr, false, {200}, TargetOf(&data));
    if (!r) return Failure(r.error());
    // The handle starts with the data the server just sent, so no second request is needed to fill
    // it.
    return NewUser(std::move(data), conn_);
  }

  Result<bool> UserExists(const Context& ctx, std::string_view name) override {
    auto r = Call(ctx, "GET", JoinPath({"_api/user", url::PathEscape(name)}), nullptr, false, {200});
    if (r) return true;
    // The same rule as in DatabaseExists: absence is an answer, every other failure is an error.
    if (IsNotFound(r.error())) return false;
    return Failure(r.error());
  }

  Result<std::vector<UserPtr>> Users(const Context& ctx) override {
    UsersResponse answer;
    auto r = Call(ctx, "GET", "/_api/user", nullptr, false, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    std::vector<UserPtr> out;
    for (auto& data : answer.Result) {
      auto u = NewUser(std::move(data), conn_);
      // One entry that cannot be turned into a handle fails the whole call; a partial list is not
      // returned.
      if (!u) return Failure(u.error());
      out.push_back(*u);
    }
    return out;
  }

  Result<UserPtr> CreateUser(const Context& ctx, std::string_view name, const UserOptions* options) override {
    // The name is merged into the options' JSON by UserOptionsJSON, so the body is ready-made text
    // and not a record. Null options stand for a default UserOptions.
    auto text = UserOptionsJSON(options != nullptr ? *options : UserOptions{}, name);
    if (!text) return Failure(ApplyWithStack(text.error()));
    Body b = Body::FromJSON(std::move(*text));
    UserData data;
    // The user is built from the server's answer and not from the options sent, so it shows what
    // was actually stored.
    auto r = Call(ctx, "POST", "_api/user", &b, false, {201}, TargetOf(&data));
    if (!r) return Failure(r.error());
    return NewUser(std::move(data), conn_);
  }

  Result<void> SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* opts) override {
    auto req = conn_->NewRequest("PUT", "_admin/log/level");
    if (!req) return Failure(ApplyWithStack(req.error()));
    if (opts != nullptr && !opts->ServerID.empty()) (*req)->SetQuery("serverId", opts->ServerID.value);
    // LogLevels is an ordered map, so topics are written in sorted order: z and a are sent as
    // {"a":"ERROR","z":"WARN"}.
    if (auto r = (*req)->SetBody(BodyOf(levels)); !r) return Failure(ApplyWithStack(r.error()));
    ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

 private:
  // One request of the template: body, context options when asked, the
  // accepted statuses, and the whole answer into target.
  Result<void> Call(const Context& ctx, std::string_view method, const std::string& path, const Body* body,
                    bool options, std::initializer_list<int> accepted, const Target& target = Target(),
                    const std::function<void(Request&)>& query = nullptr) {
    // Errors from here are returned by the callers as they come, whereas the methods that use
    // conn_ directly wrap theirs with ApplyWithStack.
    return CallRoute(*conn_, ctx, method, path, body, options, accepted, target, "", query);
  }

  // Both listings answer with plain names under "result", so they differ only in the path. The
  // handles are made from the names without asking the server about each one.
  Result<std::vector<DatabasePtr>> ListDatabases(const Context& ctx, const std::string& path) {
    DatabasesResponse answer;
    auto r = Call(ctx, "GET", path, nullptr, false, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    std::vector<DatabasePtr> out;
    for (const auto& name : answer.Result) {
      auto db = NewDatabase(name, conn_);
      if (!db) return Failure(db.error());
      out.push_back(*db);
    }
    return out;
  }

  ConnectionPtr conn_;
  // Set by StartSync only. Calling it cancels the context that the thread's requests and waits
  // share.
  CancelFunc stop_;
  std::thread sync_;
};

// The default text of a detail value.
std::string DetailText(const record::RawJSON& raw) {
  auto v = json::Parse(raw.text);
  // Text that does not parse as JSON is shown as it stands, so printing a version cannot fail
  // because of an odd detail.
  if (!v) return raw.text;
  switch (v->kind()) {
    case json::Kind::kString: return v->string();
    case json::Kind::kBool: return v->boolean() ? "true" : "false";
    case json::Kind::kNumber: {
      double d = 0;
      // Numbers pass through a double and come out in the shortest form, so 1000000 prints as
      // 1e+06. A number that cannot be read as a double keeps its original spelling.
      if (json::Read(v->raw(), d)) return FormatShortest(d);
      return std::string(v->raw());
    }
    case json::Kind::kNull: return "<nil>";
    default: return raw.text;  // objects and arrays as their JSON
  }
}

}  // namespace

std::string VersionInfo::String() const {
  std::string out = Server + ", version " + Version.String();
  if (Details.empty()) return out;
  std::vector<std::string> lines;
  lines.reserve(Details.size());
  for (const auto& [k, v] : Details) lines.push_back(k + ": " + DetailText(v));
  // Sorting whole lines is not the same as the map's key order. Keys "a" and "a-b" come in that
  // order from the map, but "a-b: 1" sorts before "a: 1" because '-' is less than ':'.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

Result<ClientPtr> NewClient(ClientConfig config) {
  FixErrorHooks();
  if (!config.Connection) return Failure(ApplyWithStack(NewInvalidArgumentError("Connection is not set")));
  ConnectionPtr conn = config.Connection;
  if (config.Authentication) {
    auto authed = conn->SetAuthentication(config.Authentication);
    if (!authed) return Failure(ApplyWithStack(authed.error()));
    // SetAuthentication returns the connection to use from here on, which may be another object
    // than the one in the config. Going on with the old pointer could lose the credentials.
    conn = *authed;
  }
  auto client = std::make_shared<ClientImpl>(conn);
  if (config.SynchronizeEndpointsInterval > Duration(0)) {
    // If the thread cannot be started, the half-ready client is dropped and the caller gets only
    // the error.
    if (auto r = client->StartSync(config.SynchronizeEndpointsInterval, config.clock); !r) return Failure(r.error());
  }
  return ClientPtr(client);
}

}  // namespace vivodareze::quorvex
