// "/_emulator/...": the emulator's own controls, for tests that drive a
// running emulator over HTTP (the caller must give the root password).
//
//   GET|PUT|DELETE /_emulator/faults[?server=ID]   this server's by default
//   PUT /_emulator/clock  {"advanceSeconds": n}
//   PUT /_emulator/jwt-secret  {"secret": "..."}
//   PUT /_emulator/servers/:id/kill, /_emulator/servers/:id/restart
#include <cmath>

#include "cluster-emulator/answer.h"
#include "cluster-emulator/routes.h"
#include "cluster-emulator/server_node.h"

namespace vivodareze::emulator {
namespace {

using http::Params;
using http::Request;
using http::ResponseWriter;

void EmulatorOk(ResponseWriter& w) { WriteJSON(w, 200, R"({"error":false,"code":200})"); }

std::string TargetOf(ServerNode& node, Request& r) {
  std::string id = r.Query("server");
  return id.empty() ? node.id() : id;
}

// Connection faults and kills take this server's own listener away; they
// run on the cluster's thread once the answer has gone out.
constexpr auto kAfterAnswer = std::chrono::milliseconds(200);

}  // namespace

void AddEmulatorRoutes(Routes& routes, Cluster& cluster, ServerNode& node) {
  Cluster* c = &cluster;
  ServerNode* n = &node;
  routes.AddPlain("GET", "/_emulator/faults", [c, n](ResponseWriter& w, Request& r, const Params&) {
    auto faults = c->GetFaults(TargetOf(*n, r));
    if (!faults) return WriteError(w, 404, kErrorHttpNotFound, faults.error().Text());
    WriteJSON(w, 200, FaultsToJSON(*faults));
  });
  routes.AddPlain("PUT", "/_emulator/faults", [c, n](ResponseWriter& w, Request& r, const Params&) {
    auto body = ParseBody(w, r);
    if (!body) return;
    auto faults = ParseFaults(*body);
    if (!faults) return WriteError(w, 400, kErrorBadParameter, faults.error().Text());
    std::string id = TargetOf(*n, r);
    if (!c->server(id)) return WriteError(w, 404, kErrorHttpNotFound, "no server " + id);
    if (faults->close != CloseMode::kNone || c->GetFaults(id)->close != CloseMode::kNone) {
      c->Defer(kAfterAnswer, [c, id, f = *faults] { (void)c->SetFaults(id, f); });
    } else {
      (void)c->SetFaults(id, *faults);
    }
    WriteJSON(w, 200, FaultsToJSON(*faults));
  });
  routes.AddPlain("DELETE", "/_emulator/faults", [c, n](ResponseWriter& w, Request& r, const Params&) {
    std::string id = TargetOf(*n, r);
    if (!c->server(id)) return WriteError(w, 404, kErrorHttpNotFound, "no server " + id);
    (void)c->SetFaults(id, Faults{});
    EmulatorOk(w);
  });
  routes.AddPlain("PUT", "/_emulator/clock", [c](ResponseWriter& w, Request& r, const Params&) {
    auto body = ParseBody(w, r);
    if (!body) return;
    const json::Value* s = body->kind() == json::Kind::kObject ? body->Find("advanceSeconds") : nullptr;
    double seconds = s != nullptr && s->kind() == json::Kind::kNumber ? std::strtod(std::string(s->number_text()).c_str(), nullptr) : -1;
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
      return WriteError(w, 400, kErrorBadParameter, "\"advanceSeconds\" must be a number of seconds, not negative");
    }
    c->StepClock(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    EmulatorOk(w);
  });
  routes.AddPlain("PUT", "/_emulator/jwt-secret", [c](ResponseWriter& w, Request& r, const Params&) {
    auto body = ParseBody(w, r);
    if (!body) return;
    const json::Value* s = body->kind() == json::Kind::kObject ? body->Find("secret") : nullptr;
    if (s == nullptr || s->kind() != json::Kind::kString || s->string().empty()) {
      return WriteError(w, 400, kErrorBadParameter, "\"secret\" must be a text that is not empty");
    }
    c->SetJwtSecret(s->string());
    EmulatorOk(w);
  });
  routes.AddPlain("PUT", "/_emulator/servers/:id/kill", [c](ResponseWriter& w, Request&, const Params& p) {
    std::string id = p.ByName("id");
    if (!c->server(id)) return WriteError(w, 404, kErrorHttpNotFound, "no server " + id);
    c->Defer(kAfterAnswer, [c, id] { (void)c->Kill(id); });
    EmulatorOk(w);
  });
  routes.AddPlain("PUT", "/_emulator/servers/:id/restart", [c](ResponseWriter& w, Request&, const Params& p) {
    std::string id = p.ByName("id");
    auto restarted = c->Restart(id);
    if (!restarted) return WriteError(w, 404, kErrorHttpNotFound, restarted.error().Text());
    EmulatorOk(w);
  });
}

}  // namespace vivodareze::emulator
