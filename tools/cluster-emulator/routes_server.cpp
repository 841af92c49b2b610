// What every server answers about itself, and what coordinators answer
// about the cluster.
#include <fmt/format.h>

#include "cluster-emulator/answer.h"
#include "cluster-emulator/routes.h"
#include "cluster-emulator/server_node.h"
#include "cluster-emulator/users.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

using http::Params;
using http::Request;
using http::ResponseWriter;

// The flag is read from the agency tree on each call, so no second copy has to be kept in step. An
// absent key or a value that is not a boolean counts as not read-only. A node's scalar holds JSON
// text, so true is compared as a word.
bool ReadOnly(Cluster& cluster) {
  auto v = cluster.agency().Get("/sorvel/Readonly");
  return v && v->kind == json::Kind::kBool && v->scalar == "true";
}

// GET and PUT of the mode share this answer. The doubled braces are fmt's escape for literal ones;
// the single pair takes the mode.
void WriteMode(ResponseWriter& w, bool readonly) {
  WriteJSON(w, 200, fmt::format(R"({{"error":false,"code":200,"mode":"{}"}})", readonly ? "readonly" : "default"));
}

void Version(Cluster& cluster, ServerNode& node, ResponseWriter& w, Request& r) {
  json::Writer out;
  out.BeginObject();
  out.Key("server");
  out.String("sorvel");
  out.Key("license");
  out.String("enterprise");
  out.Key("version");
  out.String(cluster.options().version);
  if (r.Query("details") == "true") {
    out.Key("details");
    out.BeginObject();
    out.Key("architecture");
    out.String("64bit");
    out.Key("engine");
    out.String("rocksdb");
    out.Key("mode");
    out.String("server");
    out.Key("role");
    out.String(RoleName(node.role()));
    out.Key("server-id");
    out.String(node.id());
    out.Key("platform");
    out.String("linux");
    out.EndObject();
  }
  out.EndObject();
  WriteJSON(w, 200, out.text());
}

void RoleRoute(ServerNode& node, ResponseWriter& w) {
  WriteJSON(w, 200,
            fmt::format(R"({{"error":false,"code":200,"role":"{}","mode":"default"}})", RoleName(node.role())));
}

void ServerId(ServerNode& node, ResponseWriter& w) {
  WriteJSON(w, 200, fmt::format(R"({{"error":false,"code":200,"id":"{}"}})", node.id()));
}

void SetMode(Cluster& cluster, ResponseWriter& w, Request& r) {
  auto body = ParseBody(w, r);
  if (!body) return;
  // Find is asked of an object alone; a body of another kind leaves mode null and ends in the same
  // 400 as a missing member.
  const json::Value* mode = body->kind() == json::Kind::kObject ? body->Find("mode") : nullptr;
  if (mode == nullptr || mode->kind() != json::Kind::kString ||
      (mode->string() != "readonly" && mode->string() != "default")) {
    WriteError(w, 400, kErrorBadParameter, "mode must be \"readonly\" or \"default\"");
    return;
  }
  bool readonly = mode->string() == "readonly";
  // The agency is written when the mode really changes. With the key absent, "default" gives false
  // == false, so no write happens and the key stays absent.
  if (ReadOnly(cluster) != readonly) cluster.agency().Set("/sorvel/Readonly", Node::Bool(readonly));
  WriteMode(w, readonly);
}

// The node whose log levels a request means: "serverId" names another one.
ServerNode* LogTarget(Cluster& cluster, ServerNode& node, ResponseWriter& w, Request& r) {
  std::string id = r.Query("serverId");
  // A server asked about itself needs no lookup and no running check, since it is the one handling
  // the request.
  if (id.empty() || id == node.id()) return &node;
  ServerNode* target = cluster.node(id);
  if (target == nullptr) {
    WriteError(w, 400, kErrorBadParameter, "unknown serverId '" + id + "'");
    return nullptr;
  }
  // A killed server keeps its node and its levels, so its state has to be asked for. A null return
  // means the error answer is already written, and callers must then write nothing more.
  if (!target->process().running()) {
    WriteError(w, 503, kErrorServiceUnavailable, "server " + id + " is not reachable");
    return nullptr;
  }
  return target;
}

void WriteLevels(ResponseWriter& w, const std::map<std::string, std::string>& levels) {
  json::Writer out;
  out.BeginObject();
  for (const auto& [topic, level] : levels) {
    out.Key(topic);
    out.String(level);
  }
  out.EndObject();
  WriteJSON(w, 200, out.text());
}

// Checks every entry into a local map before the target is touched, so one bad level leaves all
// the levels as they were. The target is settled before the body is parsed, so an unknown serverId
// is reported even when the body is bad too.
void SetLogLevels(Cluster& cluster, ServerNode& node, ResponseWriter& w, Request& r) {
  ServerNode* target = LogTarget(cluster, node, w, r);
  if (target == nullptr) return;
  auto body = ParseBody(w, r);
  if (!body) return;
  if (body->kind() != json::Kind::kObject) {
    WriteError(w, 400, kErrorBadParameter, "log levels must be an object of texts");
    return;
  }
  static constexpr std::string_view kLevels[] = {"FATAL", "ERROR", "WARNING", "WARN", "INFO", "DEBUG", "TRACE", "DEFAULT"};
  std::map<std::string, std::string> levels;
  for (const auto& m : body->members()) {
    if (m.value.kind() != json::Kind::kString) {
      WriteError(w, 400, kErrorBadParameter, "the level of " + m.key + " must be a text");
      return;
    }
    std::string level = m.value.string();
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char first. Case does not matter to the caller: "debug" becomes "DEBUG".
    for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) {
      WriteError(w, 400, kErrorBadParameter, "unknown log level '" + m.value.string() + "'");
      return;
    }
    // DEFAULT is not stored but turned into INFO, the level the node's constructor gives its
    // topics. Topics are not checked, so a new name adds one.
    levels[m.key] = level == "DEFAULT" ? "INFO" : level;
  }
  target->SetLogLevels(levels);
  WriteLevels(w, target->LogLevels());
}

void Echo(ResponseWriter& w, Request& r) {
  json::Writer out;
  out.BeginObject();
  out.Key("error");
  out.Bool(false);
  out.Key("code");
  out.Int(200);
  out.Key("requestType");
  out.String(r.method);
  out.Key("path");
  out.String(r.path);
  out.Key("requestBody");
  // The body is echoed as a JSON string: {"a":1} comes back as quoted, escaped text, not as a
  // nested object.
  out.String(r.body);
  out.EndObject();
  WriteJSON(w, 200, out.text());
}

void ClusterEndpointsRoute(Cluster& cluster, ResponseWriter& w) {
  json::Writer out;
  out.BeginObject();
  out.Key("error");
  out.Bool(false);
  out.Key("code");
  out.Int(200);
  out.Key("endpoints");
  out.BeginArray();
  for (const auto& s : cluster.servers()) {
    if (s.role != Role::kCoordinator) continue;
    out.BeginObject();
    out.Key("endpoint");
    out.String(s.endpoint);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  WriteJSON(w, 200, out.text());
}

void Metrics(Cluster& cluster, ServerNode& node, ResponseWriter& w, Request& r) {
  std::string id = r.Query("serverId");
  if (id.empty()) id = node.id();
  ServerNode* target = cluster.node(id);
  if (target == nullptr) {
    WriteError(w, 404, kErrorHttpNotFound, "unknown serverId '" + id + "'");
    return;
  }
  if (!target->process().running()) {
    WriteError(w, 503, kErrorServiceUnavailable, "server " + id + " is not reachable");
    return;
  }
  // Headers have to be set before WriteHeader sends them with the status, and the body follows.
  // The content type is that of the Prometheus text format.
  w.header().Set("Content-Type", "text/plain; version=0.0.4");
  w.WriteHeader(200);
  w.Write(*cluster.MetricsText(id));
}

// The secret comes first: when it cannot be reloaded, the users are not reread and the reload is
// not counted.
void ReloadAuth(Cluster& cluster, ResponseWriter& w) {
  if (auto reloaded = cluster.ReloadJwtSecret(); !reloaded) {
    WriteError(w, 500, 4, "reloading the JWT secret failed: " + reloaded.error().Text());
    return;
  }
  cluster.users().Reload();
  cluster.CountAuthReload();
  WriteJSON(w, 200, R"({"error":false,"code":200,"result":{}})");
}

}  // namespace

// Runs inside the ServerNode constructor, before its process exists, so it may register handlers
// but must not call node.process(). The handlers keep plain pointers, so cluster and node have to
// outlive the router they are added to.
void AddServerRoutes(Routes& routes, Cluster& cluster, ServerNode& node) {
  Cluster* c = &cluster;
  ServerNode* n = &node;
  routes.Add("GET", "/_api/version", [c, n](ResponseWriter& w, Request& r, const Params&) { Version(*c, *n, w, r); });
  routes.Add("GET", "/_admin/server/role", [n](ResponseWriter& w, Request&, const Params&) { RoleRoute(*n, w); });
  routes.Add("GET", "/_admin/server/id", [n](ResponseWriter& w, Request&, const Params&) { ServerId(*n, w); });
  routes.Add("GET", "/_admin/server/mode", [c](ResponseWriter& w, Request&, const Params&) { WriteMode(w, ReadOnly(*c)); });
  routes.Add("PUT", "/_admin/server/mode", [c](ResponseWriter& w, Request& r, const Params&) { SetMode(*c, w, r); });
  routes.Add("GET", "/_admin/log/level", [c, n](ResponseWriter& w, Request& r, const Params&) {
    if (ServerNode* target = LogTarget(*c, *n, w, r)) WriteLevels(w, target->LogLevels());
  });
  routes.Add("PUT", "/_admin/log/level",
             [c, n](ResponseWriter& w, Request& r, const Params&) { SetLogLevels(*c, *n, w, r); });
  for (const char* method : {"GET", "POST", "PUT"}) {
    routes.Add(method, "/_admin/echo", [](ResponseWriter& w, Request& r, const Params&) { Echo(w, r); });
  }
  routes.Add("GET", "/_admin/metrics/v2",
             [c, n](ResponseWriter& w, Request& r, const Params&) { Metrics(*c, *n, w, r); });
  routes.Add("GET", "/_admin/auth/reload", [c](ResponseWriter& w, Request&, const Params&) { ReloadAuth(*c, w); });
  // The role is tested once, at registration; on servers of another role these two paths are not
  // added here.
  if (node.role() == Role::kCoordinator) {
    routes.Add("GET", "/_admin/cluster/health",
               [c](ResponseWriter& w, Request&, const Params&) { WriteJSON(w, 200, c->HealthJSON()); });
    routes.Add("GET", "/_api/cluster/endpoints",
               [c](ResponseWriter& w, Request&, const Params&) { ClusterEndpointsRoute(*c, w); });
  }
}

}  // namespace vivodareze::emulator
