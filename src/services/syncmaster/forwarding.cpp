// The leadership gate of the master interface, and how a master that does
// not lead repeats a call on the leader.
#include "client/client_master_api.h"
#include "client/status_error.h"
#include "metrics/metrics.h"
#include "platform/url/url.h"
#include "services/server/context.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::services::syncmaster {
namespace {

// Keeps the identity of the service unavailable error, which callers can test for, and replaces
// only its text.
Error Unavailable(std::string message) { return WithMessage(client::ServiceUnavailableError, std::move(message)); }

}  // namespace

// The gate has three outcomes. An empty one means that this master leads and may do the work
// itself. An error without a client means that the call is refused. A client together with an
// error means that the call can be repeated on the leader.
SyncMaster::Gate SyncMaster::assertRunning(const Context& ctx, bool withLeaderClient) {
  if (IsLeaderRunning()) return Gate{};
  if (!withLeaderClient) return Gate{nullptr, Unavailable("master not in running phase yet")};
  if (!server::IsForwardRequestAllowed(ctx)) {
    return Gate{nullptr, Unavailable("request forwarding to leader is not allowed")};
  }
  const std::string leader = getLeaderEndpoint();
  if (leader.empty()) {
    return Gate{nullptr, Unavailable("master not in running phase and the list of endpoints is empty")};
  }
  if (!url::Parse(leader)) {
    return Gate{nullptr,
                Unavailable(fmt::format("master not in running phase and could not parse the leader URL: {}", leader))};
  }
  // The leader's address is this master's own although it is not running as leader, so a forwarded
  // call would come straight back here.
  if (leader == config_.ServerEndpoint) {
    return Gate{nullptr, Unavailable(fmt::format("master not in running phase but it is still a leader: {}", leader))};
  }

  client::Authentication auth;
  // The caller's own token is passed on when there is one, so the leader judges the original
  // caller. Otherwise the call is made under the masters' shared JWT secret.
  if (auto [token, found] = server::GetAuthToken(ctx); found) {
    auth.TLS.Client.ClientToken = token;
  } else {
    auth.JWTSecret = config_.MasterJWTSecret;
  }
  auto ca = CACertificate();
  // Starts as a failure that carries the CA error, so that a missing certificate and a failed
  // GetClient share the one warning below.
  Result<std::shared_ptr<client::API>> leaderClient = Failure(ca ? Error() : ca.error());
  if (ca) {
    auth.TLS.CACertificate = *ca;
    leaderClient = clientCache_.GetClient(client::InternalEndpoints(client::Endpoint({leader})), auth, false);
  }
  if (!leaderClient) {
    masterLog_.Warn().Err(leaderClient.error()).Msg("GetClient failed");
    return Gate{nullptr, Unavailable("master not in running phase and could create client to the leader")};
  }
  // Both fields are set on purpose: the error is there for callers that do not use the client.
  return Gate{*leaderClient, Unavailable("master not in running phase, but the leader is known")};
}

// Does nothing when the forwarded call succeeded. A 401 is raised to a warning, while other
// failures stay at debug level.
void SyncMaster::logForwardError(const log::Logger& log, const Error& err, const client::API& leader,
                                 const std::string& action) {
  if (!err) return;
  const bool unauthorized = client::IsStatusErrorWithCode(err, 401);
  auto entry = log.At(unauthorized ? log::Level::kWarn : log::Level::kDebug);
  entry.Err(err).Str("action", action);
  if (auto endpoints = leader.Endpoint(); !endpoints.empty()) entry.Str("endpoint", endpoints.front());
  entry.Msg(unauthorized ? "Forwarding action failed because of unauthorized" : "Forwarding action failed");
}

// Tries the client certificate first, where the call allows one, and then the token. A master that
// does not lead only requires the token to be non-empty; the leader looks it up.
Result<void> SyncMaster::checkAuthentication(const Context& ctx, bool isLeader, bool clientCertsAllowed) {
  if (clientCertsAllowed && server::IsClientCertAuthenticated(ctx)) return Ok();
  if (auto [token, found] = server::GetAuthToken(ctx); found) {
    if (!isLeader && !token.empty()) return Ok();
    if (isLeader) {
      if (deps_.Services.directMQ->IsDirectMQTokenValid(token)) return Ok();
      // A token unknown to the leader fires the trigger, but this request is still refused.
      deps_.Services.synchronization->FireAuthenticationTrigger();
    }
  }
  // Reached both without a token and with one that was not accepted, so the counter covers the two
  // alike.
  metrics::AuthFailuresCounter().Inc();
  return Failure(client::UnauthorizedError);
}

}  // namespace vivodareze::services::syncmaster
