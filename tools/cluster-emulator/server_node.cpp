#include "cluster-emulator/server_node.h"

#include "cluster-emulator/answer.h"
#include "cluster-emulator/routes.h"
#include "platform/base64/base64.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze::emulator {
namespace {

http::RouterOptions NoRedirects() {
  // A database answers unknown paths itself; the router must not redirect.
  http::RouterOptions o;
  o.redirect_trailing_slash = false;
  o.redirect_fixed_path = false;
  o.handle_method_not_allowed = false;
  o.handle_options = false;
  return o;
}

// Waits d on the emulator's clock, or until the request ends.
void Delay(const Context& ctx, Clock& clock, Duration d) {
  ContextCase done(ctx);
  TimerCase elapsed(clock, d);
  WaitAny({&done, &elapsed});
}

}  // namespace

ServerNode::ServerNode(Cluster& cluster, ServerInfo info, const std::string& host, uint16_t port)
    : cluster_(cluster), info_(std::move(info)), router_(NoRedirects()) {
  router_.SetNotFound([this](http::ResponseWriter& w, http::Request& r) {
    // A path this server knows, asked with another method, is refused as
    // the database refuses it: 405 with the methods it takes.
    if (std::string allow = router_.Allowed(r.path, r.method); !allow.empty()) {
      w.header().Set("Allow", allow);
      return WriteError(w, 405, kErrorHttpMethodNotAllowed, "method not supported");
    }
    WriteError(w, 404, kErrorHttpNotFound, "unknown path '" + r.path + "'");
  });
  Routes routes(router_);
  AddServerRoutes(routes, cluster_, *this);
  if (info_.role != Role::kDBServer) AddAgencyRoutes(routes, cluster_, *this);
  if (info_.role != Role::kAgent) AddDataRoutes(routes, cluster_, *this);
  AddEmulatorRoutes(routes, cluster_, *this);
  log_levels_ = {{"agency", "INFO"},  {"cluster", "INFO"}, {"general", "INFO"},
                 {"replication", "INFO"}, {"requests", "INFO"}, {"startup", "INFO"}};
  process_ = std::make_unique<ServerProcess>(
      host, port, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }, nullptr);
}

ServerNode::~ServerNode() { process_->Kill(); }

ServerInfo ServerNode::info() const {
  ServerInfo i = info_;
  i.url = process_->url();
  i.endpoint = "tcp://" + i.url.substr(std::string_view("http://").size());
  i.running = process_->running();
  return i;
}

std::map<std::string, std::string> ServerNode::LogLevels() const {
  std::lock_guard lock(mu_);
  return log_levels_;
}

void ServerNode::SetLogLevels(const std::map<std::string, std::string>& levels) {
  std::lock_guard lock(mu_);
  for (const auto& [topic, level] : levels) log_levels_[topic] = level;
}

void ServerNode::Serve(http::ResponseWriter& w, http::Request& r) {
  try {
    if (r.path.starts_with("/_emulator/")) {
      // The controls take the root password only; a token is not enough.
      std::string auth = r.headers.Get("Authorization");
      auto user = cluster_.auth().Check(auth, cluster_.Now());
      if (!auth.starts_with("Basic ") && !auth.starts_with("basic ")) user = Failure(New("basic credentials needed"));
      if (!user || *user != "root") {
        WriteError(w, 401, kErrorForbidden, "the emulator's controls need the root password");
        return;
      }
      router_.ServeHTTP(w, r);
      return;
    }
    FaultDecision fault = faults_.Take(r.path);
    if (fault.delay > Duration::zero()) Delay(r.context, cluster_.clock(), fault.delay);
    if (fault.status != 0) {
      WriteError(w, fault.status, fault.error_num, fault.message);
      return;
    }
    // Whether the caller is the superuser is the server's to say, never the
    // client's.
    r.headers.Del(kSuperuserHeader);
    auto user = cluster_.auth().Check(r.headers.Get("Authorization"), cluster_.Now());
    if (user && *user == Authenticator::kSuperuser) r.headers.Set(kSuperuserHeader, "true");
    if (!user) {
      w.header().Set("Www-Authenticate", "Bearer token_type=\"JWT\", realm=\"SorvelDB\"");
      WriteError(w, 401, kErrorForbidden, "not authorized to execute this request");
      return;
    }
    if (info_.role != Role::kAgent && r.path.starts_with("/_db/")) {
      // Every path under a database that does not exist is answered alike.
      size_t end = r.path.find('/', 5);
      std::string db = r.path.substr(5, end == std::string::npos ? std::string::npos : end - 5);
      if (!cluster_.data().HasDatabase(db)) {
        WriteError(w, 404, kErrorDatabaseNotFound, "database not found: " + db);
        return;
      }
    }
    router_.ServeHTTP(w, r);
  } catch (const std::exception& e) {
    // No exception leaves the handler: it becomes an internal error answer.
    WriteError(w, 500, 4, std::string("internal error: ") + e.what());
  }
}

}  // namespace vivodareze::emulator
