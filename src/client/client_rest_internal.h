// The REST client object behind API, MasterAPI and WorkerAPI, for the .cpp
// files of the client and its tests. Other packages use client_rest.h.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_http.h"
#include "client/client_master_api.h"
#include "client/client_rest.h"
#include "client/client_worker_api.h"
#include "platform/url/url.h"

namespace vivodareze::client {

namespace internal {

// Query keys and values; written in sorted key order.
using Query = std::map<std::string, std::string>;

// One request of a call, ready to send to one endpoint.
struct PreparedRequest {
  std::string method;
  std::string url;
  std::string host;  // host and port of the URL, for the preferred host
  std::vector<httpclient::Header> headers;
  std::shared_ptr<const std::string> body;
};

// Decodes a 200 answer's body into the operation's record; empty when the
// operation has no answer record. The body is the buffer the transport read
// it into: its spare room (httpclient::kBodyPadding past a body of announced
// length) lets the data path's reader read it where it stands.
using Decoder = std::function<Result<void>(const std::string& body)>;

// A path from its pieces: joined with "/", repeated slashes and empty pieces
// collapse; "." and ".." stay pieces.
std::string JoinPath(const std::vector<std::string_view>& pieces);

// One piece of a path, escaped as a URL path segment (url::PathEscape: a
// piece that is "." or ".." cannot climb a level); a name or ID that is
// empty is refused (it would silently drop out of the path and address
// another resource).
Result<std::string> PathSegment(std::string_view value, std::string_view what);

// The standard query encoding: keys in sorted order, "k=v" joined by "&",
// keys and values in query escaping (a blank as "+").
std::string EncodeQuery(const Query& query);

// HTTP Basic credentials: "Basic " and the standard Base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace internal

class VivodaRezeClient final : public API, public MasterAPI, public WorkerAPI {
 public:
  VivodaRezeClient(bool use_fixed_endpoints, bool internal, AuthenticationConfig auth,
                   std::shared_ptr<HTTPClient> http, std::string client_id);
  Result<void> SetEndpoints(const client::Endpoint& endpoints);

  // ---- API ----
  Result<void> Close() override;
  client::Endpoint Endpoint() const override;
  Result<void> Health(const Context& ctx) override;
  MasterAPI& Master() override { return *this; }
  Result<client::Role> Role(const Context& ctx) override;
  // Without a waiting thread when the client has one endpoint (a worker's).
  void RoleAsync(const Context& ctx, std::function<void(Result<client::Role>)> done) override;
  void SetShared() override { shared_client_.store(true); }
  Result<bool> SynchronizeMasterEndpoints(const Context& ctx) override;
  Result<VersionInfo> Version(const Context& ctx) override;
  WorkerAPI& Worker() override { return *this; }

  // ---- MasterAPI (client_master_ops.cpp) ----
  Result<void> CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                     const std::string& serverMode) override;
  Result<void> CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                      const std::string& dbName, const std::string& colName,
                                                      int shardIndex) override;
  Result<CancelSynchronizationResponse> CancelSynchronization(const Context& ctx,
                                                                      const CancelSynchronizationRequest& input) override;
  Result<void> CancelSynchronizationBarrier(const Context& ctx) override;
  Result<void> CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                              const std::string& colName, int shardIndex) override;
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<SyncCompatibility> CheckCompatibility(const Context& ctx, const SynchronizationRequest& input) override;
  Result<DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) override;
  Result<WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) override;
  Result<MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  Result<void> CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  Result<void> CreateSynchronizationBarrier(const Context& ctx) override;
  Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) override;
  Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int shardIndex,
      const ChecksumSynchronizationRequestOptions& options) override;
  Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) override;
  Result<ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  Result<DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) override;
  // Held without a thread when the client has one endpoint (a worker's);
  // with several, failing over waits on the calling thread.
  void HoldDirectMQMessages(const Context& ctx, const std::string& channelName,
                            std::function<void(Result<std::vector<DirectMQMessage>>)> done) override;
  // The same, without a waiting thread when the client has one endpoint;
  // with several, failing over waits on the calling thread.
  void HoldDirectMQAnswer(const Context& ctx, const std::string& channelName,
                          const std::shared_ptr<httpclient::ByteBudget>& budget,
                          std::function<void(Result<PassedBody>)> done) override;
  Result<DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 unsigned shard) override;
  Result<client::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) override;
  Result<std::vector<MasterInfo>> Masters(const Context& ctx) override;
  Result<void> OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                         const std::string& dbName, const std::string& colName,
                                                         int shardIndex, const std::string& newControlChannel,
                                                         const std::string& newDataChannel) override;
  Result<OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const OutgoingSynchronizationRequest& input) override;
  Result<void> OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                const std::string& dbName, const std::string& colName,
                                                int shardIndex, const OutgoingSynchronizeShardRequest& input) override;
  Result<void> OutgoingSynchronizeShardStatus(
      const Context& ctx, const std::vector<SynchronizationShardStatusRequestEntry>& entries) override;
  Result<WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& dbServerAffinity) override;
  // Without a waiting thread when the client has one endpoint (the leader's).
  void RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                           const std::string& hostID, const std::string& dbServerAffinity,
                           std::function<void(Result<WorkerRegistrationResponse>)> done) override;
  Result<WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) override;
  Result<std::vector<WorkerRegistration>> RegisteredWorkers(const Context& ctx) override;
  Result<DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<void> ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                 const std::string& colName, int shardIndex) override;
  Result<void> SetMessageTimeout(const Context& ctx, Duration timeout) override;
  Result<SyncInfo> Status(const Context& ctx, GetSyncStatusDetails details) override;
  Result<void> Synchronize(const Context& ctx, const SynchronizationRequest& input) override;
  Result<void> SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                        int shardIndex) override;
  Result<void> SynchronizeShardStatus(const Context& ctx,
                                              const std::vector<SynchronizationShardStatusRequestEntry>& entries) override;
  Result<TaskInfo> Task(const Context& ctx, const std::string& id) override;
  Result<void> TaskCompleted(const Context& ctx, const std::string& taskID,
                                     const TaskCompletedRequest& info) override;
  Result<std::vector<TaskInfo>> Tasks(const Context& ctx) override;
  Result<std::vector<TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) override;
  Result<void> UnregisterWorker(const Context& ctx, const std::string& id) override;
  Result<void> UpdateIncomingSynchronizationStatus(const Context& ctx,
                                                           const UpdateIncomingSynchronizationStatusRequest& updateReq) override;
  Result<void> UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) override;

  // ---- WorkerAPI (client_worker_ops.cpp); the direct-queue pair is shared with MasterAPI ----
  Result<void> Configure(const Context& ctx, const std::string& jwtSecret) override;
  Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channelName, const std::string& token,
                                     Duration tokenTTL) override;
  Result<void> StartTask(const Context& ctx, const StartTaskRequest& data) override;
  Result<void> StopTask(const Context& ctx, const std::string& taskID) override;

  // ---- the three steps of every operation ----
  Result<std::vector<std::string>> CreateURLs(std::string_view url_path, const internal::Query* query) const;
  Result<std::vector<internal::PreparedRequest>> NewRequests(std::string_view method,
                                                             const std::vector<std::string>& urls,
                                                             const std::string* body) const;
  // With `arriving`, an answer sent to one endpoint at a time is handed to
  // it while it arrives (httpclient::Transport::DoArriving), an empty view
  // first for each endpoint tried; `result` still reads the whole answer.
  Result<void> Do(const Context& ctx, std::vector<internal::PreparedRequest> reqs, const internal::Decoder& result,
                  bool concurrent = false, const httpclient::Transport::ArrivedFunc* arriving = nullptr);
  // Do for one request, with no thread waiting for the answer: done gets
  // what Do would answer, on a thread of the process's shared executor,
  // after `result` ran there on a 200 answer's body. Sent to one endpoint,
  // there is no other to fail over to nor to prefer.
  void DoAsync(const Context& ctx, internal::PreparedRequest req, internal::Decoder result,
               std::function<void(Result<void>)> done);
  // DoAsync for an answer passed on as it came: done gets a 200 answer's
  // body, moved out of the transport's buffer (not copied, not read), with
  // its share of `budget` (when one is given), or the error DoAsync would
  // answer.
  void DoAsyncBody(const Context& ctx, internal::PreparedRequest req, std::shared_ptr<httpclient::ByteBudget> budget,
                   std::function<void(Result<PassedBody>)> done);
  // The one request of an operation; none when the client has several
  // endpoints (failing over waits: the caller then calls and waits).
  Result<std::optional<internal::PreparedRequest>> PrepareOne(std::string_view method, std::string_view url_path,
                                                              const std::string* body) const;
  // Call without a waiting thread: done gets what Call would answer, as
  // DoAsync hands it over. False, and nothing sent, when the client has
  // several endpoints (failing over waits): the caller then calls and waits.
  bool CallAsync(const Context& ctx, std::string_view method, std::string_view url_path, const std::string* body,
                 internal::Decoder result, std::function<void(Result<void>)> done);
  // All three: the operation's path, optional query and body, and decoder.
  Result<void> Call(const Context& ctx, std::string_view method, std::string_view url_path,
                    const internal::Query* query, const std::string* body, const internal::Decoder& result,
                    bool concurrent = false, const httpclient::Transport::ArrivedFunc* arriving = nullptr);

  // (is the preferred host, a preferred host is set)
  std::pair<bool, bool> IsPreferredHost(const std::string& host, Clock& clock) const;
  void SetPreferredHost(const std::string& host, Clock& clock);

  bool use_fixed_endpoints() const { return use_fixed_endpoints_; }
  bool shared() const { return shared_client_.load(); }
  const std::shared_ptr<HTTPClient>& http_client() const { return http_; }

 private:
  struct PassResult {
    bool retry_next = false;
    Error err;
  };
  // The call's end after a final answer (no temporary status) of req.
  static Error Judge(const internal::PreparedRequest& req, int status, const std::string& body,
                     const internal::Decoder& result);
  // The error when every endpoint answered a temporary status.
  static Error AllTemporary(size_t endpoints, int status);
  PassResult DoOnce(const Context& ctx, const std::vector<internal::PreparedRequest>& reqs,
                    const internal::Decoder& result, const httpclient::Transport::ArrivedFunc* arriving);

  const bool use_fixed_endpoints_;
  const bool internal_;
  const AuthenticationConfig auth_;
  const std::shared_ptr<HTTPClient> http_;
  const std::string client_id_;
  std::atomic<bool> shared_client_{false};

  mutable std::shared_mutex mutex_;  // over config_ and urls_
  client::Endpoint config_;
  std::vector<url::URL> urls_;

  mutable std::shared_mutex preferred_host_mutex_;
  std::string preferred_host_;
  Time preferred_host_expiration_{};
};

}  // namespace vivodareze::client
