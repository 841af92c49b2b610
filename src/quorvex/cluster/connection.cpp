/*
 * Spreads requests over several servers behind the interface of a single connection. Do picks a
 * server, and on a failure that allows it moves on to the next, which then also becomes the
 * starting point for later calls. UpdateEndpoints and SetAuthentication replace the server list as
 * a whole under the lock, while requests run on pointers copied out of it and hold no lock.
 */
#include "quorvex/cluster/connection.h"

#include <algorithm>
#include <mutex>

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::cluster {
namespace {

// Used when the config leaves DefaultTimeout at 0, and then only for requests whose context has no
// deadline.
constexpr Duration kDefaultTimeout = seconds(540);

// Gives UpdateEndpoints one string per list to compare. Both lists must be sorted first, or the
// same endpoints in another order would look like a change.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

Error NoServers() { return NewSorvelError(503, 0, "no servers available"); }

class ClusterConnection : public Connection {
 public:
  ClusterConnection(ServerConnectionBuilder builder, Duration default_timeout)
      : builder_(std::move(builder)), default_timeout_(default_timeout) {}

  Result<ResponsePtr> Do(const Context& ctx, Request& req) override;

  std::vector<std::string> Endpoints() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : servers_) {
      auto eps = s->Endpoints();
      out.insert(out.end(), eps.begin(), eps.end());
    }
    return out;
  }

  // The first server builds the request, yet Do may send it through another one, so the servers
  // must accept each other's requests.
  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    ConnectionPtr first = First();
    if (!first) return Failure(ApplyWithStack(NoServers()));
    return first->NewRequest(method, path);
  }

  ProtocolSet Protocols() const override {
    std::shared_lock lock(mu_);
    ProtocolSet out;
    for (const auto& s : servers_) {
      for (Protocol p : s->Protocols()) {
        if (!out.Contains(p)) out.push_back(p);
      }
    }
    return out;
  }

  // Works on all servers or none: the new connections are collected first, and a failure returns
  // before anything is replaced. On success this object and the returned copy share the
  // authenticated servers, but each has its own lock, position and list from then on.
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override {
    std::unique_lock lock(mu_);
    std::vector<ConnectionPtr> authed;
    authed.reserve(servers_.size());
    for (const auto& s : servers_) {
      auto a = s->SetAuthentication(auth);
      if (!a) return Failure(ApplyWithStack(a.error()));
      authed.push_back(*a);
    }
    // Remembered so that servers built later by UpdateEndpoints are authenticated too.
    auth_ = auth;
    servers_ = authed;
    auto copy = std::make_shared<ClusterConnection>(builder_, default_timeout_);
    copy->servers_ = std::move(authed);
    copy->endpoints_ = endpoints_;
    copy->current_ = current_;
    copy->auth_ = std::move(auth);
    return ConnectionPtr(copy);
  }

  Result<void> Unmarshal(const RawObject& data, const Target& target) const override {
    ConnectionPtr first = First();
    if (!first) return Failure(ApplyWithStack(NoServers()));
    auto r = first->Unmarshal(data, target);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }

  Result<void> UpdateEndpoints(std::vector<std::string> endpoints) override {
    if (endpoints.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("Must provide at least 1 endpoint")));
    std::sort(endpoints.begin(), endpoints.end());
    AuthenticationPtr auth;
    {
      std::shared_lock lock(mu_);
      // An unchanged list returns early, so a periodic synchronisation keeps the existing server
      // connections and the current position.
      if (Joined(endpoints) == Joined(endpoints_)) return Ok();
      auth = auth_;
    }
    std::vector<ConnectionPtr> servers;
    servers.reserve(endpoints.size());
    // The servers are built outside the lock, so requests go on meanwhile. If one cannot be built,
    // the old list stays in use untouched.
    for (const auto& ep : endpoints) {
      auto conn = builder_(ep);
      if (!conn) return Failure(ApplyWithStack(conn.error()));
      if (auth) {
        conn = (*conn)->SetAuthentication(auth);
        if (!conn) return Failure(ApplyWithStack(conn.error()));
      }
      servers.push_back(*conn);
    }
    std::unique_lock lock(mu_);
    servers_ = std::move(servers);
    endpoints_ = std::move(endpoints);
    // The old position means nothing in the new list, so selection starts again at the first
    // endpoint in sorted order.
    current_ = 0;
    return Ok();
  }

 private:
  ConnectionPtr First() const {
    std::shared_lock lock(mu_);
    return servers_.empty() ? nullptr : servers_[0];
  }
  // Returns the server together with the list's size, read under one lock, so that Do's attempt
  // count fits the list the server came from.
  std::pair<ConnectionPtr, size_t> CurrentServer() const {
    std::shared_lock lock(mu_);
    if (servers_.empty()) return {nullptr, 0};
    return {servers_[current_ % servers_.size()], servers_.size()};
  }
  ConnectionPtr SpecificServer(const std::string& endpoint) const {
    std::shared_lock lock(mu_);
    for (const auto& s : servers_) {
      auto eps = s->Endpoints();
      if (std::find(eps.begin(), eps.end(), endpoint) != eps.end()) return s;
    }
    return nullptr;
  }
  // Moves the shared position, so other callers switch servers too. With 3 servers and position 2,
  // the next is (2 + 1) % 3 = 0.
  ConnectionPtr NextServer() {
    std::unique_lock lock(mu_);
    if (servers_.empty()) return nullptr;
    current_ = (current_ + 1) % servers_.size();
    return servers_[current_];
  }

  ServerConnectionBuilder builder_;
  Duration default_timeout_;
  // Guards servers_, endpoints_, current_ and auth_. The builder and the timeout are not changed
  // after construction and are read without it.
  mutable std::shared_mutex mu_;
  std::vector<ConnectionPtr> servers_;
  std::vector<std::string> endpoints_;
  size_t current_ = 0;
  AuthenticationPtr auth_;
};

// A 503 whose body is the database's "not the leader" error.
Error NoLeaderError(const ResponsePtr& resp) {
  if (!resp || resp->StatusCode() != 503) return Error();
  SorvelError body;
  // A 503 with an unreadable body or without the error flag is no leader error; Do then returns it
  // as an ordinary response.
  if (!resp->ParseBody("", TargetOf(&body)) || !body.HasError) return Error();
  Error err = body.AsError();
  return IsNoLeader(err) ? err : Error();
}

Result<ResponsePtr> ClusterConnection::Do(const Context& ctx, Request& req) {
  const bool* follow = OptionAs<bool>(ctx, kKeyFollowLeaderRedirect);
  bool follow_leader_redirect = follow == nullptr || *follow;
  Duration total = default_timeout_;
  // The context's deadline replaces the default timeout, even when it is longer.
  if (auto deadline = ctx.Deadline()) total = *deadline - ctx.clock().Now();

  ConnectionPtr server;
  size_t attempts = 0;
  Duration attempt_timeout = total;
  const std::string* pinned = OptionAs<std::string>(ctx, kKeyEndpoint);
  // An endpoint that matches no server gives null, and the request falls back to the current
  // server. A match gets a single attempt with the whole time.
  if (pinned != nullptr) server = SpecificServer(*pinned);
  if (server) {
    attempts = 1;
  } else {
    auto [s, n] = CurrentServer();
    if (!s) return Failure(ApplyWithStack(NoServers()));
    server = s;
    attempts = n;
    // The time is divided by at most 3, so one dead server cannot use it all up. With 540 seconds,
    // 2 servers get 270 each per attempt, and 5 servers get 180.
    attempt_timeout = total / static_cast<int64_t>(std::max<size_t>(1, std::min<size_t>(3, n)));
  }

  for (size_t attempt = 1;; ++attempt) {
    Result<ResponsePtr> result = [&] {
      // Each attempt has its own timeout below the caller's context, so a slow server ends its
      // attempt while the caller's context can still serve the next.
      auto [attempt_ctx, cancel] = WithTimeout(ctx, attempt_timeout);
      auto r = server->Do(attempt_ctx, req);
      cancel();
      return r;
    }();
    Error err = result ? NoLeaderError(*result) : result.error();
    bool no_leader = result && err;
    // A no-leader answer skips this block when redirects are followed, so it is tried on the next
    // server even though the request was written.
    if (!no_leader || !follow_leader_redirect) {
      if (!err) return result;
      if (IsCanceled(err)) return Failure(ApplyWithStack(err));
      if (req.Written()) {
        // The server may have executed it: never send it elsewhere.
        if (IsSorvelError(err)) return Failure(ApplyWithStack(err));
        return Failure(ApplyWithStack(NewResponseError(err)));
      }
    }
    // After the last attempt the latest error is returned; those of earlier servers are dropped.
    if (attempt >= attempts) return Failure(ApplyWithStack(err));
    server = NextServer();
    if (!server) return Failure(ApplyWithStack(err));
  }
}

}  // namespace

Result<ConnectionPtr> NewConnection(ConnectionConfig config, ServerConnectionBuilder builder,
                                    std::vector<std::string> endpoints) {
  if (!builder) return Failure(ApplyWithStack(NewInvalidArgumentError("Must provide a connection builder")));
  if (endpoints.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("Must provide at least 1 endpoint")));
  Duration timeout = config.DefaultTimeout == Duration(0) ? kDefaultTimeout : config.DefaultTimeout;
  auto conn = std::make_shared<ClusterConnection>(std::move(builder), timeout);
  // Fills the still empty list through the same path as later updates, so the endpoints are sorted
  // and the builder's errors come out here.
  if (auto r = conn->UpdateEndpoints(std::move(endpoints)); !r) return Failure(r.error());
  return ConnectionPtr(conn);
}

}  // namespace vivodareze::quorvex::cluster
