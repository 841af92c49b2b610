#include "quorvex/client.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/format.h"
#include "quorvex/path.h"
#include "quorvex/util/util.h"

namespace vivodareze::quorvex {
namespace {

struct ClusterEndpoint {
  std::string Endpoint;
  static constexpr auto Fields() {
    return std::tuple{record::MakeField("endpoint", &ClusterEndpoint::Endpoint, record::kOmitEmpty)};
  }
};

struct ClusterEndpointsResponse {
  std::vector<ClusterEndpoint> Endpoints;
  static constexpr auto Fields() {
    return std::tuple{record::MakeField("endpoints", &ClusterEndpointsResponse::Endpoints, record::kOmitEmpty)};
  }
};

// Error numbers with which a server says it cannot list endpoints.
bool IgnorableSyncError(const Error& err) {
  const SorvelError* e = AsSorvelError(err);
  if (e == nullptr) return false;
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

Result<void> Synchronize(Connection& conn, const Context& ctx, std::string_view database) {
  std::string path = database.empty() ? std::string("_api/cluster/endpoints")
                                      : JoinPath({"_db", EscapeName(database), "_api/cluster/endpoints"});
  auto req = conn.NewRequest("GET", path);
  if (!req) return Failure(ApplyWithStack(req.error()));
  ApplyContextSettings(ctx, **req);
  ClusterEndpointsResponse answer;
  Error err;
  if (auto resp = conn.Do(ctx, **req); !resp) {
    err = resp.error();
  } else if (auto r = (*resp)->CheckStatus({200}); !r) {
    err = r.error();
  } else if (auto p = (*resp)->ParseBody("", TargetOf(&answer)); !p) {
    err = p.error();
  }
  if (err) {
    if (IgnorableSyncError(err)) return Ok();
    return Failure(ApplyWithStack(err));
  }
  std::vector<std::string> endpoints;
  endpoints.reserve(answer.Endpoints.size());
  for (const auto& e : answer.Endpoints) endpoints.push_back(util::FixupEndpointURLScheme(e.Endpoint));
  if (auto r = conn.UpdateEndpoints(std::move(endpoints)); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

class ClientImpl : public Client {
 public:
  explicit ClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  ~ClientImpl() override {
    // The synchronisation thread holds the connection, not the client, so
    // ending the client ends the thread here.
    stop_();
    if (sync_.joinable()) sync_.join();
  }

  Result<void> StartSync(Duration interval, Clock* clock) {
    Context root = clock != nullptr ? Context::Background(*clock) : Context::Background();
    auto [ctx, cancel] = WithCancel(root);
    stop_ = cancel;
    try {
      sync_ = std::thread([conn = conn_, ctx = ctx, interval] {
        for (;;) {
          // Errors are dropped: the next round tries again.
          (void)Synchronize(*conn, ctx, "");
          ContextCase done(ctx);
          TimerCase timer(ctx.clock(), interval);
          WaitAny({&done, &timer});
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
    if (opts != nullptr && !opts->ServerID.empty()) (*req)->SetQuery("serverId", opts->ServerID.value);
    ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    LogLevels levels;
    if (auto r = (*resp)->ParseBody("", TargetOf(&levels)); !r) return Failure(ApplyWithStack(r.error()));
    return levels;
  }

  Result<void> SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* opts) override {
    auto req = conn_->NewRequest("PUT", "_admin/log/level");
    if (!req) return Failure(ApplyWithStack(req.error()));
    if (opts != nullptr && !opts->ServerID.empty()) (*req)->SetQuery("serverId", opts->ServerID.value);
    if (auto r = (*req)->SetBody(BodyOf(levels)); !r) return Failure(ApplyWithStack(r.error()));
    ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

 private:
  ConnectionPtr conn_;
  CancelFunc stop_;
  std::thread sync_;
};

// The default text of a detail value.
std::string DetailText(const record::RawJSON& raw) {
  auto v = json::Parse(raw.text);
  if (!v) return raw.text;
  switch (v->kind()) {
    case json::Kind::kString: return v->string();
    case json::Kind::kBool: return v->boolean() ? "true" : "false";
    case json::Kind::kNumber: {
      double d = 0;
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
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

Result<ClientPtr> NewClient(ClientConfig config) {
  if (!config.Connection) return Failure(ApplyWithStack(NewInvalidArgumentError("Connection is not set")));
  ConnectionPtr conn = config.Connection;
  if (config.Authentication) {
    auto authed = conn->SetAuthentication(config.Authentication);
    if (!authed) return Failure(ApplyWithStack(authed.error()));
    conn = *authed;
  }
  auto client = std::make_shared<ClientImpl>(conn);
  if (config.SynchronizeEndpointsInterval > Duration(0)) {
    if (auto r = client->StartSync(config.SynchronizeEndpointsInterval, config.clock); !r) return Failure(r.error());
  }
  return ClientPtr(client);
}

}  // namespace vivodareze::quorvex
