/*
 * Sends a request to the agents of a cluster, normally to all of them at once, and returns the
 * first good answer. Do repeats whole attempts with growing pauses, DoOnce runs one attempt, and
 * AgentStep sorts an agent's answer into success, final error or temporary failure. A success or a
 * final error cancels the attempt for the other agents. The lock mu_ guards the connection list
 * and the authentication; requests work on a copy of the list, so it can be replaced while they
 * run.
 */
#include "quorvex/agency/connection.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/runtime/executor.h"
#include "platform/runtime/for_each_on.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::agency {
namespace {

constexpr Duration kDefaultDeadline = seconds(30);
constexpr Duration kMinimumTotal = seconds(2);
constexpr Duration kFirstDelay = milliseconds(1);
constexpr Duration kMaxDelay = seconds(2);

Error NoConnections() { return New("no connections"); }

// The next pause: 1.5 times the last, held between 1 ms and 2 s.
Duration FailureBackoff(Duration last) {
  // The fraction of a tick is dropped in the cast back. A pause of 100 ms is followed by 150 ms,
  // while 1600 ms would give 2400 ms and is held at 2 s.
  auto next = Duration(static_cast<Duration::rep>(static_cast<double>(last.count()) * 1.5));
  return std::clamp(next, kFirstDelay, kMaxDelay);
}

// No error for a 2xx answer; else the status as an error record.
Error IsSuccess(const ResponsePtr& resp) {
  if (!resp) return New("Response is nil");
  int status = resp->StatusCode();
  // A redirect is no success either: 307 becomes an error record and, lying outside 400 to 499,
  // counts as temporary.
  if (status >= 200 && status <= 299) return Error();
  return MakeError<SorvelError>(true, status, 0, "");
}

// Client errors other than a time-out are the agency's final word.
bool IsFinal(const Error& err) {
  // Errors that hold no SorvelError are temporary, as are 408 and 503; 404 and 412 end the call.
  const SorvelError* e = AsSorvelError(err);
  return e != nullptr && e->Code >= 400 && e->Code <= 499 && e->Code != 408;
}

// What DoOnce tells Do: a response without an error, or an error with permanent saying whether to
// give up.
struct Attempt {
  ResponsePtr response;
  Error err;
  bool permanent = false;
};

// Must be owned by a shared_ptr, because SetAuthentication returns the object itself through
// shared_from_this.
class AgencyConnection : public Connection, public std::enable_shared_from_this<AgencyConnection> {
 public:
  explicit AgencyConnection(http::ConnectionConfig config) : config_(std::move(config)) {}

  Result<ResponsePtr> Do(const Context& ctx, Request& req) override;

  std::vector<std::string> Endpoints() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : connections_) {
      auto eps = c->Endpoints();
      out.insert(out.end(), eps.begin(), eps.end());
    }
    return out;
  }

  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    // The first connection only builds the request; AgentStep later sends clones of it through
    // each agent's connection.
    ConnectionPtr first = First();
    if (!first) return Failure(ApplyWithStack(NoConnections()));
    auto r = first->NewRequest(method, path);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }

  ProtocolSet Protocols() const override {
    std::shared_lock lock(mu_);
    ProtocolSet out;
    for (const auto& c : connections_) {
      for (Protocol p : c->Protocols()) {
        if (!out.Contains(p)) out.push_back(p);
      }
    }
    return out;
  }

  // Changes this connection in place: every holder sends authenticated.
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override {
    std::unique_lock lock(mu_);
    // Collected aside and put in place only when every connection has succeeded, so a failure
    // leaves the old list and auth_ in use.
    std::vector<ConnectionPtr> authed;
    for (const auto& c : connections_) {
      auto a = c->SetAuthentication(auth);
      if (!a) return Failure(ApplyWithStack(a.error()));
      authed.push_back(*a);
    }
    connections_ = std::move(authed);
    // Kept so that UpdateEndpoints can give the same authentication to the connections it makes
    // later.
    auth_ = std::move(auth);
    return ConnectionPtr(shared_from_this());
  }

  Result<void> Unmarshal(const RawObject& data, const Target& target) const override {
    ConnectionPtr first = First();
    if (!first) return Failure(ApplyWithStack(NoConnections()));
    auto r = first->Unmarshal(data, target);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }

  Result<void> UpdateEndpoints(std::vector<std::string> endpoints) override {
    // Held while the new list is built, so auth_ cannot change halfway and leave some connections
    // with the old one. If one endpoint fails, the old list stays.
    std::unique_lock lock(mu_);
    std::vector<ConnectionPtr> conns;
    for (const auto& ep : endpoints) {
      http::ConnectionConfig c = config_;
      c.Endpoints = {ep};
      // The agents' redirects point at the leader; the agency connection
      // asks everyone itself instead.
      c.DontFollowRedirect = true;
      auto conn = http::NewConnection(std::move(c));
      if (!conn) return Failure(ApplyWithStack(conn.error()));
      if (auth_) {
        conn = (*conn)->SetAuthentication(auth_);
        if (!conn) return Failure(ApplyWithStack(conn.error()));
      }
      conns.push_back(*conn);
    }
    connections_ = std::move(conns);
    return Ok();
  }

 private:
  ConnectionPtr First() const {
    std::shared_lock lock(mu_);
    return connections_.empty() ? nullptr : connections_[0];
  }
  // Returns a copy, so no lock is held during requests, and the shared pointers keep the
  // connections alive if the list is replaced meanwhile.
  std::vector<ConnectionPtr> Connections() const {
    std::shared_lock lock(mu_);
    return connections_;
  }
  Attempt DoOnce(const Context& ctx, Request& req);

  mutable std::shared_mutex mu_;
  // The pattern for each agent's connection; UpdateEndpoints sets the endpoint and the redirect
  // option in a copy.
  const http::ConnectionConfig config_;
  std::vector<ConnectionPtr> connections_;
  AuthenticationPtr auth_;
};

// The outcomes of one attempt's agents: the first response and the first
// error handed in.
struct Outcomes {
  // Agents may report from several threads at once; under the lock the first one stored stays.
  std::mutex mu;
  ResponsePtr response;
  Error err;
  void Put(ResponsePtr r) {
    std::lock_guard lock(mu);
    if (!response) response = std::move(r);
  }
  void Put(Error e) {
    std::lock_guard lock(mu);
    if (!err) err = std::move(e);
  }
};

void AgentStep(const ConnectionPtr& conn, const Request& req, const Context& ctx, const CancelFunc& cancel,
               bool only_agent, Outcomes& out) {
  // Other agents may be sending the same request at this moment, so each works on its own clone.
  auto clone = req.Clone();
  auto r = conn->Do(ctx, *clone);
  Error err = r ? IsSuccess(*r) : r.error();
  if (!err) {
    out.Put(*r);
    cancel();
    return;
  }
  if (IsFinal(err)) {
    out.Put(err);
    cancel();
    return;
  }
  // Temporary: with one agent there is no one else to ask.
  if (only_agent) out.Put(err);
}

Attempt AgencyConnection::DoOnce(const Context& ctx, Request& req) {
  auto conns = Connections();
  // An empty list ends the call at once instead of being retried until the deadline.
  if (conns.empty()) return {nullptr, NoConnections(), true};
  // With either option set, the agents are asked one after another, so no two calls use the
  // option's value at the same time.
  bool serial = OptionValue(ctx, kKeyResponse) != nullptr || OptionValue(ctx, kKeyRawResponse) != nullptr;
  auto [attempt_ctx, cancel] = WithCancel(ctx);
  // The agents' steps write here by reference, so all of them must have ended before this function
  // returns.
  Outcomes out;
  bool only_agent = conns.size() == 1;
  if (serial) {
    for (const auto& c : conns) AgentStep(c, req, attempt_ctx, cancel, only_agent, out);
  } else {
    // Every agent is asked at once on the shared executor's threads; an agent
    // no pool thread takes (the pool at its bound, no thread to be made) is
    // asked from this thread, so a full pool delays the call but never fails it.
    ForEachOn(Executor::Shared(), conns.size(),
              [&](size_t i) { AgentStep(conns[i], req, attempt_ctx, cancel, only_agent, out); });
  }
  cancel();
  // A response is looked at before an error: if one agent answers 200 and another 404, the call
  // succeeds whichever came first.
  if (out.response) return {out.response, Error(), false};
  // Set by a final error or, with a lone agent, by any error. A single agent's 503 is therefore
  // returned as it is and not retried.
  if (out.err) return {nullptr, out.err, true};
  return {nullptr, Errorf("All {} servers responded with temporary failure", conns.size()), false};
}

Result<ResponsePtr> AgencyConnection::Do(const Context& ctx, Request& req) {
  Clock& clock = ctx.clock();
  Time start = clock.Now();
  Time deadline = ctx.Deadline().value_or(start + kDefaultDeadline);
  // Without a deadline the total is 30 s and an attempt gets 10 s. With 500 ms left it is raised
  // to 2 s, which gives an attempt about 667 ms.
  Duration total = std::max(deadline - start, kMinimumTotal);
  Duration attempt_timeout = total / 3;
  Duration delay = kFirstDelay;
  for (int attempt = 1;; ++attempt) {
    // Each round makes a fresh time-out context and cancels it at the end, so time used by one
    // attempt does not shorten the next one's share.
    Attempt a = [&] {
      auto [attempt_ctx, cancel] = WithTimeout(ctx, attempt_timeout);
      Attempt r = DoOnce(attempt_ctx, req);
      cancel();
      return r;
    }();
    if (!a.err) return a.response;
    if (a.permanent) return Failure(ApplyWithStack(a.err));
    // Tested only after a failed attempt, so at least one attempt is made however little time is
    // left.
    if (clock.Now() > deadline) {
      return Failure(ApplyWithStack(Errorf("All {} attemps resulted in temporary failure", attempt)));
    }
    delay = FailureBackoff(delay);
    ContextCase done(ctx);
    TimerCase pause(clock, delay);
    // Index 0 is the context's case: a cancel during the pause ends the call with the context's
    // error instead of waiting the pause out.
    if (WaitAny({&done, &pause}) == 0) return Failure(ApplyWithStack(ctx.Err()));
  }
}

}  // namespace

Result<ConnectionPtr> NewAgencyConnection(http::ConnectionConfig config) {
  // Copied first, because config is moved into the connection before UpdateEndpoints needs the
  // list.
  auto endpoints = config.Endpoints;
  auto conn = std::make_shared<AgencyConnection>(std::move(config));
  if (auto r = conn->UpdateEndpoints(std::move(endpoints)); !r) return Failure(r.error());
  return ConnectionPtr(conn);
}

}  // namespace vivodareze::quorvex::agency
