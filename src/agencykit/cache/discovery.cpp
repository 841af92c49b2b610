/*
 * Turns first-generation client connections into poll connections. A discovery hands out the
 * connection, and its Execute makes the requests: the single adapter wraps whatever its getter
 * returns at each call, while the sorted one builds its connection once and then shares it. The
 * sorted connection sends each attempt through a temporary DriverV1AgencyAdapter, so both ways
 * give the same raw answers and error texts.
 */
#include "agencykit/cache/discovery.h"

#include <algorithm>

#include "quorvex/body.h"
#include "quorvex/context_options.h"

namespace vivodareze::agencykit::cache {

Result<conn::Answer> DriverV1AgencyAdapter::Execute(const Context& ctx, std::string_view method,
                                                    std::string_view endpoint, std::optional<std::string> body) {
  auto req = c_->NewRequest(method, endpoint);
  if (!req) return Failure(Wrap(req.error(), "NewRequest failed)"));
  if (body) {
    auto set = (*req)->SetBody(quorvex::Body::FromJSON(std::move(*body)));
    if (!set) return Failure(Wrap(set.error(), "SetBody failed"));
  }
  std::string raw;
  auto resp = c_->Do(quorvex::WithRawResponse(ctx, &raw), **req);
  if (!resp) return Failure(Wrap(resp.error(), "Do failed"));
  // The body is set even when no bytes came, as an empty string, so an executor over this
  // connection tries to decode it.
  return conn::Answer{std::move(raw), (*resp)->StatusCode()};
}

Result<conn::ConnectionPtr> DriverV1DiscoveryAdapter::Discover(const Context& ctx) {
  auto c = getter_(ctx);
  if (!c) return Failure(Wrap(c.error(), "failed to get client"));
  return conn::ConnectionPtr(std::make_shared<DriverV1AgencyAdapter>(*c));
}

SortedAgentsConnection::SortedAgentsConnection(std::vector<quorvex::ConnectionPtr> agents, Duration attempt_timeout)
    : agents_(std::move(agents)), attempt_timeout_(attempt_timeout) {}

Result<conn::Answer> SortedAgentsConnection::Execute(const Context& ctx, std::string_view method,
                                                     std::string_view endpoint, std::optional<std::string> body) {
  Error last = New("no agents");
  // An answer of whatever status ends the loop; only a failed Execute moves on, and the last
  // agent's error is the one reported. With three agents and 5 s per attempt, a call may take
  // about 15 s unless ctx ends sooner.
  for (const auto& agent : agents_) {
    if (ctx.IsDone()) return Failure(ctx.Err());
    CancelScope scope(WithTimeout(ctx, attempt_timeout_));
    // The body is copied for each attempt, since the next agent may need it again.
    auto answer = DriverV1AgencyAdapter(agent).Execute(scope.ctx(), method, endpoint, body);
    if (answer) return answer;
    last = answer.error();
  }
  return Failure(last);
}

SortedAgentsDiscovery::SortedAgentsDiscovery(std::vector<std::string> endpoints, Factory factory,
                                             Duration attempt_timeout)
    : endpoints_(std::move(endpoints)), factory_(std::move(factory)), attempt_timeout_(attempt_timeout) {
  std::sort(endpoints_.begin(), endpoints_.end());
}

Result<conn::ConnectionPtr> SortedAgentsDiscovery::Discover(const Context&) {
  std::lock_guard lock(mu_);
  if (conn_) return conn_;
  std::vector<quorvex::ConnectionPtr> agents;
  for (const auto& ep : endpoints_) {
    auto c = factory_(ep);
    // One failing endpoint fails the whole discovery. conn_ stays empty, so the next call starts
    // over from the first endpoint.
    if (!c) return Failure(Wrap(c.error(), "failed to get client"));
    agents.push_back(*c);
  }
  if (agents.empty()) return Failure(New("failed to get client: no agent endpoints"));
  conn_ = std::make_shared<SortedAgentsConnection>(std::move(agents), attempt_timeout_);
  return conn_;
}

}  // namespace vivodareze::agencykit::cache
