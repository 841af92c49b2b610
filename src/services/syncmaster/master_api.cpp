// The control-plane operations of the master interface.
#include <openssl/sha.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "platform/url/url.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "services/syncmaster/direct_mq_tokens.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::services::syncmaster {
namespace {

// One budget for both steps of a follower's token check: getting the agency and reading the stored
// list.
constexpr Duration kStoredTokenReadTimeout = seconds(5);

// The first 8 characters of the lower-case hex SHA-1 of the text.
std::string ShortSHA1(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Four bytes at two digits each give the 8 characters. The text "abc" has a digest starting with
  // a9 99 3e 36, so the result is "a9993e36"; the zero padding keeps a byte such as 0x0a from
  // shrinking to one digit.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace

// Shows the pattern used by most operations here: the first callable answers from this master's
// own state, the second puts the same question to another master through its client. Both must
// return the same type and pass on the same arguments, or the answer would depend on which master
// was asked.
Result<std::string> SyncMaster::ChannelPrefix(const Context& ctx) {
  return forward<std::string>(
      ctx, "ChannelPrefix", [&]() -> Result<std::string> { return config_.ChannelPrefix; },
      [&](client::MasterAPI& m) { return m.ChannelPrefix(ctx); });
}

// Not forwarded, so the answer comes from the master that was asked, whether it leads or not.
Result<client::Endpoint> SyncMaster::GetEndpoints(const Context&, bool internal) {
  return LocalMasterEndpoints(internal);
}

Result<client::Endpoint> SyncMaster::GetLeaderEndpoint(const Context& ctx) {
  return forward<client::Endpoint>(
      ctx, "GetLeaderEndpoint",
      [&]() -> Result<client::Endpoint> {
        // Without a configured endpoint the answer is an empty list, not a list holding one empty
        // string that a caller might try to connect to.
        if (config_.ServerEndpoint.empty()) return client::Endpoint();
        return client::Endpoint({config_.ServerEndpoint});
      },
      [&](client::MasterAPI& m) { return m.GetLeaderEndpoint(ctx); });
}

Result<std::vector<client::MasterInfo>> SyncMaster::Masters(const Context& ctx) {
  return forward<std::vector<client::MasterInfo>>(
      ctx, "Masters",
      [&]() -> Result<std::vector<client::MasterInfo>> {
        std::vector<client::MasterInfo> out;
        // The IDs are derived from the endpoints alone, so an unchanged endpoint keeps its ID from
        // call to call.
        for (const auto& endpoint : LocalMasterEndpoints(true)) {
          // The local branch describes the leader, so the entry equal to this master's own
          // endpoint is the leader's. The comparison is on the exact text: ServerEndpoint has to
          // be spelled as it is in the endpoint list, or no entry is marked.
          out.push_back(client::MasterInfo{.ID = ShortSHA1(endpoint),
                                           .Endpoint = endpoint,
                                           .Leader = endpoint == config_.ServerEndpoint,
                                           .Version = config_.ProgramVersion});
        }
        return out;
      },
      [&](client::MasterAPI& m) { return m.Masters(ctx); });
}

Result<client::MessageQueueConfigExt> SyncMaster::CreateMessageQueueConfig(const Context& ctx) {
  return forward<client::MessageQueueConfigExt>(
      ctx, "CreateMessageQueueConfig", [&] { return deps_.Services.mq->CreateMessageQueueConfig(ctx); },
      [&](client::MasterAPI& m) { return m.CreateMessageQueueConfig(ctx); });
}

// The local answer comes from this object, which is also what the mq service receives as its
// topicUsage. Changing IsTopicInUse therefore affects both.
Result<bool> SyncMaster::IsChannelRelevant(const Context& ctx, const std::string& channelName) {
  return forward<bool>(
      ctx, "IsChannelRelevant", [&]() -> Result<bool> { return IsTopicInUse(channelName); },
      [&](client::MasterAPI& m) { return m.IsChannelRelevant(ctx, channelName); });
}

// The additional callable is an authentication check that learns whether this master leads. Its
// last argument is true here but false for renewing and cloning tokens, so the three calls are not
// interchangeable.
Result<client::DirectMQTopicEndpoint> SyncMaster::GetDirectMQTopicEndpoint(const Context& ctx,
                                                                           const std::string& channelName,
                                                                           const std::string& db,
                                                                           const std::string& col, uint64_t shard) {
  return forward<client::DirectMQTopicEndpoint>(
      ctx, "GetDirectMQTopicEndpoint",
      [&] { return deps_.Services.directMQ->GetDirectMQTopicEndpoint(ctx, channelName, db, col, shard); },
      [&](client::MasterAPI& m) {
        return m.GetDirectMQTopicEndpoint(ctx, channelName, db, col, static_cast<unsigned>(shard));
      },
      [&](bool isLeader) { return checkAuthentication(ctx, isLeader, true); });
}

Result<client::DirectMQToken> SyncMaster::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  return forward<client::DirectMQToken>(
      ctx, "RenewDirectMQToken", [&] { return deps_.Services.directMQ->RenewDirectMQToken(ctx, token); },
      [&](client::MasterAPI& m) { return m.RenewDirectMQToken(ctx, token); },
      [&](bool isLeader) { return checkAuthentication(ctx, isLeader, false); });
}

Result<client::DirectMQToken> SyncMaster::CloneDirectMQToken(const Context& ctx, const std::string& token) {
  return forward<client::DirectMQToken>(
      ctx, "CloneDirectMQToken", [&] { return deps_.Services.directMQ->CloneDirectMQToken(ctx, token); },
      [&](client::MasterAPI& m) { return m.CloneDirectMQToken(ctx, token); },
      [&](bool isLeader) { return checkAuthentication(ctx, isLeader, false); });
}

// Reads, held answers and commits go to this master's own proxy and are not forwarded. The proxy
// is initialised with the master, before any leadership, so this path does not wait for an
// election.
Result<std::vector<server::DirectMQMessage>> SyncMaster::GetDirectMQMessages(const Context& ctx,
                                                                             const std::string& channelName) {
  return deps_.Services.directMQProxy->GetDirectMQMessages(ctx, channelName);
}

void SyncMaster::HoldDirectMQAnswer(const Context& ctx, const std::string& channelName,
                                    server::DirectMQAnswerDone done) {
  // The callback is moved into the proxy, which is responsible for the answer from here on; it
  // must not be used after this line.
  deps_.Services.directMQProxy->HoldDirectMQAnswer(ctx, channelName, std::move(done));
}

// Commits take the same local route as the reads, so an offset goes to the proxy of the master
// that receives the commit.
Result<void> SyncMaster::CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) {
  return deps_.Services.directMQProxy->CommitDirectMQMessage(ctx, channelName, offset);
}

Result<void> SyncMaster::UpdateMessageQueue(const Context& ctx, const client::UpdateMQConfigRequest& input) {
  return forward<void>(
      ctx, "UpdateMessageQueue", [&] { return deps_.Services.synchronization->UpdateMessageQueue(ctx, input); },
      [&](client::MasterAPI& m) { return m.UpdateMessageQueue(ctx, input); });
}

Result<client::MessageTimeoutInfo> SyncMaster::GetMessageTimeout(const Context& ctx) {
  return forward<client::MessageTimeoutInfo>(
      ctx, "GetMessageTimeout",
      [&]() -> Result<client::MessageTimeoutInfo> {
        // The task service returns a bare duration, which is wrapped here so that the local answer
        // has the same type as the one fetched from another master.
        client::MessageTimeoutInfo info;
        info.MessageTimeout = deps_.Services.tasks->MessageTimeout();
        return info;
      },
      [&](client::MasterAPI& m) { return m.GetMessageTimeout(ctx); });
}

Result<void> SyncMaster::SetMessageTimeout(const Context& ctx, Duration timeout) {
  return forward<void>(
      ctx, "SetMessageTimeout", [&] { return deps_.Services.tasks->SetMessageTimeout(ctx, timeout); },
      [&](client::MasterAPI& m) { return m.SetMessageTimeout(ctx, timeout); });
}

Result<client::TaskInfo> SyncMaster::Task(const Context& ctx, const std::string& id) {
  return forward<client::TaskInfo>(
      ctx, "Task",
      [&]() -> Result<client::TaskInfo> {
        auto task = deps_.Services.tasks->TasksByID(id);
        // An unknown ID becomes a 404 status error carrying the ID, so a caller can tell a missing
        // task from a failure to reach the leader.
        if (!task) return Failure(client::NewStatusError(404, fmt::format("task '{}' not found", id)));
        return *task;
      },
      [&](client::MasterAPI& m) { return m.Task(ctx, id); });
}

Result<std::vector<client::TaskInfo>> SyncMaster::Tasks(const Context& ctx) {
  return forward<std::vector<client::TaskInfo>>(
      ctx, "Tasks", [&]() -> Result<std::vector<client::TaskInfo>> { return deps_.Services.tasks->Tasks(); },
      [&](client::MasterAPI& m) { return m.Tasks(ctx); });
}

Result<std::vector<client::TaskInfo>> SyncMaster::TasksByChannel(const Context& ctx, const std::string& channelName) {
  return forward<std::vector<client::TaskInfo>>(
      ctx, "TasksByChannel",
      [&]() -> Result<std::vector<client::TaskInfo>> { return deps_.Services.tasks->TasksByChannel(channelName); },
      [&](client::MasterAPI& m) { return m.TasksByChannel(ctx, channelName); });
}

Result<void> SyncMaster::TaskCompleted(const Context& ctx, const std::string& taskID,
                                       const client::TaskCompletedRequest& info) {
  return forward<void>(
      ctx, "TaskCompleted", [&] { return deps_.Services.tasks->TaskCompleted(ctx, taskID, info); },
      [&](client::MasterAPI& m) { return m.TaskCompleted(ctx, taskID, info); });
}

// Builds the settings for a worker from this master's own, replacing the parts that are specific
// to the cluster or the worker. The reply contains the cluster's JWT secret and a TLS key, so it
// must not be logged.
Result<client::WorkerConfiguration> SyncMaster::ConfigureWorker(const Context& ctx, const std::string& endpoint) {
  return forward<client::WorkerConfiguration>(
      ctx, "ConfigureWorker",
      [&]() -> Result<client::WorkerConfiguration> {
        auto u = url::Parse(endpoint);
        if (!u) return Failure(WithMessagef(client::BadRequestError, "Invalid endpoint: {}", u.error().Text()));
        // Both parts are required. An endpoint that parses but names a host without a port is
        // refused as a bad request, just like one that does not parse, and before a certificate is
        // created.
        if (u->Hostname().empty() || u->Port().empty()) {
          return Failure(WithMessagef(client::BadRequestError, "Invalid endpoint: missing port in address {}",
                                      endpoint));
        }
        // The answer is a copy, so the secret and certificate set below do not change this
        // master's own configuration.
        client::WorkerConfiguration answer = config_;
        answer.Cluster.JWTSecret = deps_.Cluster->Configuration().GetJWTSecret();
        // The certificate is made for the host name alone, without the port. It has to be the name
        // by which others reach the worker, as TLS clients normally check it against the
        // certificate.
        auto cert = deps_.Services.workers->CreateWorkerTLSCertificate(u->Hostname());
        if (!cert) return Failure(Wrap(cert.error(), "CreateWorkerTLSCertificate failed"));
        // Certificate and key come from the same call and must be replaced together: a mixed pair
        // would not work for TLS.
        answer.HTTPServer.Certificate = cert->Certificate;
        answer.HTTPServer.Key = cert->Key;
        return answer;
      },
      [&](client::MasterAPI& m) { return m.ConfigureWorker(ctx, endpoint); });
}

Result<std::vector<client::WorkerRegistration>> SyncMaster::RegisteredWorkers(const Context& ctx) {
  return forward<std::vector<client::WorkerRegistration>>(
      ctx, "RegisteredWorkers",
      [&]() -> Result<std::vector<client::WorkerRegistration>> {
        return deps_.Services.workers->RegisteredWorkers(true);
      },
      [&](client::MasterAPI& m) { return m.RegisteredWorkers(ctx); });
}

// The service's result is passed on unchanged, so an unknown worker is reported in whatever way
// the worker service reports it.
Result<client::WorkerRegistration> SyncMaster::RegisteredWorker(const Context& ctx, const std::string& id) {
  return forward<client::WorkerRegistration>(
      ctx, "RegisteredWorker", [&] { return deps_.Services.workers->RegisteredWorker(id); },
      [&](client::MasterAPI& m) { return m.RegisteredWorker(ctx, id); });
}

Result<client::WorkerRegistrationResponse> SyncMaster::RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                                      const std::string& token,
                                                                      const std::string& hostID,
                                                                      const std::string& dbServerAffinity) {
  return forward<client::WorkerRegistrationResponse>(
      ctx, "RegisterWorker",
      [&] { return deps_.Services.workers->RegisterWorker(ctx, endpoint, token, hostID, dbServerAffinity); },
      [&](client::MasterAPI& m) { return m.RegisterWorker(ctx, endpoint, token, hostID, dbServerAffinity); });
}

// Does the work of RegisterWorker but delivers the result through done instead of returning it. It
// picks between the local service, another master and an immediate error by itself, since the
// result is not available when the call returns.
void SyncMaster::RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                                     const std::string& hostID, const std::string& dbServerAffinity,
                                     server::WorkerRegistrationDone done) {
  // The gate has three outcomes: no error means this master answers, an error with a leader means
  // the call is passed on, and an error without one goes straight to the caller.
  Gate gate = assertRunning(ctx, true);
  if (!gate.err) {
    return deps_.Services.workers->RegisterWorkerAsync(ctx, endpoint, token, hostID, dbServerAffinity,
                                                       std::move(done));
  }
  // With nobody to pass the request to, done runs right here, before this method returns. Callers
  // must not hold a lock that done also needs.
  if (!gate.leader) return done(Failure(gate.err));
  // The answer may come after this master has gone: the callback keeps
  // what it uses.
  gate.leader->Master().RegisterWorkerAsync(
      ctx, endpoint, token, hostID, dbServerAffinity,
      [log = masterLog_, leader = gate.leader, done = std::move(done)](Result<client::WorkerRegistrationResponse> r) {
        // Logging comes first because the next line moves the result away.
        logForwardError(log, r ? Error() : r.error(), *leader, "RegisterWorker");
        done(std::move(r));
      });
}

// The local service takes one more argument than the master interface offers. It is fixed to false
// here, so callers of this method cannot choose it.
Result<void> SyncMaster::UnregisterWorker(const Context& ctx, const std::string& id) {
  return forward<void>(
      ctx, "UnregisterWorker", [&] { return deps_.Services.workers->UnregisterWorker(ctx, id, false); },
      [&](client::MasterAPI& m) { return m.UnregisterWorker(ctx, id); });
}

// Gives a plain yes or no and does not ask the leader. The leader uses its directMQ service, while
// another master checks the token list stored in the agency. A timeout, a missing key or another
// read failure counts as an invalid token.
bool SyncMaster::IsDirectMQTokenValid(const Context& ctx, std::string_view token) {
  if (IsLeaderRunning()) return deps_.Services.directMQ->IsDirectMQTokenValid(std::string(token));
  // It runs before the route's handler: a slow agency must not hold the request.
  CancelScope read(WithTimeout(ctx, kStoredTokenReadTimeout));
  auto agency = deps_.Cluster->Agency(read.ctx());
  if (!agency) return false;
  DirectMQTokenList stored;
  if (auto r = (*agency)->ReadKey(read.ctx(), directMQTokensKey, quorvex::TargetOf(&stored)); !r) return false;
  // Expiry is judged by this master's clock, so clocks that disagree can make two masters answer
  // differently for a token close to its end.
  return stored.IsTokenValid(std::string(token), deps_.clock->Now());
}

// Answered from the local synchronization service without forwarding. An empty optional is handed
// on as it is.
std::optional<std::string> SyncMaster::GetShardStateByChannel(const std::string& database,
                                                              const std::string& collection, uint64_t shardIndex,
                                                              const std::string& channel) {
  return deps_.Services.synchronization->GetShardStateByChannel(database, collection, shardIndex, channel);
}

// Reads the certificate from the agency once and then serves it from memory. After a successful
// read of a non-empty value this method does not look at the agency again, so a later change of
// the key stays unseen here.
Result<std::string> SyncMaster::WorkerCACertificate(const Context& ctx) {
  {
    // The lock covers only the look at the cache and is released before the agency is contacted,
    // so a slow read does not block other callers. Several first callers may therefore each read
    // the key and store what they got.
    std::lock_guard lock(workerCACertificate_.mutex);
    if (!workerCACertificate_.certificate.empty()) return workerCACertificate_.certificate;
  }
  auto agency = deps_.Cluster->Agency(ctx);
  if (!agency) return Failure(agency.error());
  std::string certificate;
  auto read =
      (*agency)->ReadKey(ctx, workerCAKey.CreateSubKey({"certificate"}), quorvex::TargetOf(&certificate));
  // Nothing is cached on failure, so the next call tries the agency again. An empty certificate
  // has the same effect, because an empty string stands for "not yet read".
  if (!read) return Failure(Wrap(read.error(), "cannot read the worker CA certificate"));
  std::lock_guard lock(workerCACertificate_.mutex);
  workerCACertificate_.certificate = certificate;
  return certificate;
}

}  // namespace vivodareze::services::syncmaster
