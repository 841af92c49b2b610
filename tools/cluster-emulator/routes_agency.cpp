// The agency's HTTP interface. Agents answer it when they lead and redirect
// to the leader otherwise (unless switched to answer themselves);
// coordinators pass it on to the agency.
#include <cmath>

#include "cluster-emulator/answer.h"
#include "cluster-emulator/routes.h"
#include "cluster-emulator/server_node.h"

namespace vivodareze::emulator {
namespace {

using http::Params;
using http::Request;
using http::ResponseWriter;

// False when the request was answered here (redirect or no leader).
bool ServeHere(Cluster& cluster, ServerNode& node, ResponseWriter& w, Request& r) {
  std::string leader = cluster.agency_leader();
  if (leader.empty()) {
    WriteError(w, 503, kErrorNotLeader, "the agency has no leader");
    return false;
  }
  if (node.role() != Role::kAgent || leader == node.id() || !cluster.followers_redirect()) return true;
  auto info = cluster.server(leader);
  w.header().Set("Location", info->url + r.target);
  WriteError(w, 307, kErrorNotLeader, "not the agency's leader");
  return false;
}

void AgencyReply(ResponseWriter& w, const AgencyAnswer& a) { WriteJSON(w, a.status, a.body); }

void Poll(Cluster& cluster, ResponseWriter& w, Request& r) {
  std::optional<uint64_t> index;
  std::optional<Duration> timeout;
  if (std::string s = r.Query("index"); !s.empty()) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || s[0] == '-') {
      WriteError(w, 400, kErrorBadParameter, "index must be a whole number");
      return;
    }
    index = v;
  }
  if (std::string s = r.Query("timeout"); !s.empty()) {
    char* end = nullptr;
    double seconds = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(seconds) || seconds < 0) {
      WriteError(w, 400, kErrorBadParameter, "timeout must be a number of seconds");
      return;
    }
    timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, 3600.0)));
  }
  AgencyReply(w, cluster.agency().Poll(r.context, index, timeout));
}

}  // namespace

void AddAgencyRoutes(Routes& routes, Cluster& cluster, ServerNode& node) {
  Cluster* c = &cluster;
  ServerNode* n = &node;
  routes.AddPlain("POST", "/_api/agency/read", [c, n](ResponseWriter& w, Request& r, const Params&) {
    if (ServeHere(*c, *n, w, r)) AgencyReply(w, c->agency().Read(r.body));
  });
  routes.AddPlain("POST", "/_api/agency/write", [c, n](ResponseWriter& w, Request& r, const Params&) {
    if (ServeHere(*c, *n, w, r)) AgencyReply(w, c->agency().Write(r.body, false));
  });
  routes.AddPlain("POST", "/_api/agency/transient", [c, n](ResponseWriter& w, Request& r, const Params&) {
    if (ServeHere(*c, *n, w, r)) AgencyReply(w, c->agency().Write(r.body, true));
  });
  routes.AddPlain("GET", "/_api/agency/poll", [c, n](ResponseWriter& w, Request& r, const Params&) {
    if (ServeHere(*c, *n, w, r)) Poll(*c, w, r);
  });
}

}  // namespace vivodareze::emulator
