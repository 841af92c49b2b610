/*
 * Joins two synchronization services so that the target's calls travel over HTTP into the source's
 * service, with SyncServiceMaster translating between the REST server and that service. Init has
 * to run first, since it starts the server and learns the URL. ConfigureIncoming then writes this
 * URL and a signed token into the target's state, and CancelIncoming asks the target to give the
 * synchronization up.
 */
#include "services/syncmaster/testing/two_data_centers.h"

#include "client/status_error.h"
#include "pkg/jwt/jwt.h"
#include "quorvex/v2/sorveldb/client.h"

namespace vivodareze::services::syncmaster::testing {

Result<void> DataCenter::Init(const std::string& ownEndpoint) {
  return bed.Init([this, ownEndpoint](synchronizationServiceConfig& c) {
    c.database = bed.cluster->Client();
    c.taskAPI = &tasks;
    c.mq = topics.get();
    c.myChannelPrefix = prefix;
    // Holds its own copy of ownEndpoint, because the service can call this after Init has returned
    // and a reference would dangle.
    c.getMasterEndpoint = [ownEndpoint](bool) { return client::Endpoint{ownEndpoint}; };
  });
}

std::string DataCenter::Mode() {
  auto mode = bed.cluster->Client()->ClientV2()->ServerMode(ctx());
  return mode ? mode->value : "error: " + mode.error().Text();
}

Result<void> DataCenter::SetMode(const std::string& mode) {
  return bed.cluster->Client()->ClientV2()->SetServerMode(ctx(), ServerMode{mode});
}

bool DataCenter::RunAdvancing(const std::function<void()>& fn, Duration limit,
                              const std::function<void()>& meanwhile) {
  return bed.harness.RunAdvancing(fn, limit, seconds(5), meanwhile);
}

// ---- The source behind the master interface -----------------------------------

Result<std::string> SyncServiceMaster::ChannelPrefix(const Context&) { return dc_.prefix; }

Result<client::MessageQueueConfigExt> SyncServiceMaster::CreateMessageQueueConfig(const Context& ctx) {
  return dc_.topics->CreateMessageQueueConfig(ctx);
}

Result<client::Endpoint> SyncServiceMaster::GetEndpoints(const Context&, bool) { return client::Endpoint{url_}; }
Result<client::Endpoint> SyncServiceMaster::GetLeaderEndpoint(const Context&) { return client::Endpoint{url_}; }
Result<void> SyncServiceMaster::Health(const Context&) { return Ok(); }

Result<client::SyncInfo> SyncServiceMaster::Status(const Context&, const client::GetSyncStatusDetails& details) {
  return dc_.svc().Status(details);
}

Result<client::OutgoingSynchronizationResponse> SyncServiceMaster::OutgoingSynchronization(
    const Context& ctx, const client::OutgoingSynchronizationRequest& input) {
  // A refused registration returns before the source's service is reached, so it records nothing
  // there and does not run the hook.
  if (refuse_) return Failure(client::NewStatusError(503, "master not in running phase yet"));
  auto answer = ServiceOutgoingAPI::OutgoingSynchronization(ctx, input);
  // The source has already handled the request but the target has no answer yet, so a test can act
  // between the two. The hook also runs when the answer is a failure.
  if (onRegistration_) onRegistration_();
  return answer;
}

// ---- The pair ----------------------------------------------------------------------

Result<void> TwoDataCenters::Init() {
  // The URL stays empty until the server has a port; SetURL fills it in before either service is
  // initialized.
  sourceMaster = std::make_shared<SyncServiceMaster>(source, "");
  server::ServerConfig config;
  config.JWTSecret = kSourceJWTSecret;
  server_ = std::make_unique<server::testing::LoopbackServer>(config, server::ServerDependencies{.Master = sourceMaster});
  if (server_->port() == 0) return Failure(New("the source's REST server did not start"));
  sourceURL_ = server_->URL();
  sourceMaster->SetURL(sourceURL_);
  if (auto r = source.Init(sourceURL_); !r) return r;
  // The reserved .invalid domain never resolves, so nothing can connect to the target through this
  // endpoint.
  return target.Init("http://target.invalid:8629");
}

Result<void> TwoDataCenters::ConfigureIncoming() {
  // Signed with the same secret as the server's configuration, otherwise the source would reject
  // the target's calls. A failure here leaves the target's state untouched.
  auto token = jwt::CreateToken("vivodareze", kSourceJWTSecret);
  if (!token) return Failure(token.error());
  return target.bed.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
    // An ID that is already set is kept, so a repeated call does not change the target's identity.
    if (s.ClusterID.empty()) s.ClusterID = kTargetClusterID;
    s.Incoming.Request.Source = client::Endpoint{sourceURL_};
    s.Incoming.Request.Authentication.Client.ClientToken = *token;
    s.Incoming.Status = client::SyncStatus{"initializing"};
    return ShardChanges{};
  });
}

Result<void> TwoDataCenters::CancelIncoming(bool force, Duration forceTimeout, const std::string& targetMode,
                                            const std::string& sourceMode) {
  client::CancelSynchronizationRequest request;
  request.Force = force;
  request.ForceTimeout = forceTimeout;
  request.TargetServerMode = ServerMode{targetMode};
  request.SourceServerMode = ServerMode{sourceMode};
  auto answered = target.svc().CancelSynchronization(target.ctx(), request);
  // Only success or the error is passed on; the content of the response is dropped.
  if (!answered) return Failure(answered.error());
  return Ok();
}

}  // namespace vivodareze::services::syncmaster::testing
