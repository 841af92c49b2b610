// The master operations of the REST client: method, path, query, body and
// answer of each.
#include <string>

#include "client/client_ops_util.h"
#include "client/client_rest_internal.h"
#include "client/fetch_answer.h"
#include "platform/json/binding.h"

namespace vivodareze::client {

using internal::Arg;
using internal::Into;
using internal::Query;

namespace {

// These pieces are joined with the callers' values into a path. An outgoing barrier, for example,
// is reached by kSyncOutgoing, the remote ID and "barrier" in that order. A caller's value is
// wrapped in Arg together with a name for it; the fixed pieces go in bare.
constexpr std::string_view kSync = "/_api/sync";
constexpr std::string_view kSyncOutgoing = "/_api/sync/outgoing";
constexpr std::string_view kDatabase = "database";
constexpr std::string_view kCollection = "collection";
constexpr std::string_view kShard = "shard";

// A GET without query or body whose answer is the whole record.
template <class T>
Result<T> GetRecord(VivodaRezeClient& c, const Context& ctx, std::string_view path) {
  T out;
  // out is returned only after a successful call, so a half-filled record from a failed one never
  // reaches the caller.
  VZ_TRY(c.Call(ctx, "GET", path, nullptr, nullptr, Into(out)));
  return out;
}

// The shard status reports of both directions differ only in their path.
Result<void> PutShardStatus(VivodaRezeClient& c, const Context& ctx, std::string_view path,
                            const std::vector<SynchronizationShardStatusRequestEntry>& entries) {
  SynchronizationShardStatusRequest req;
  req.Entries = entries;
  VZ_CLIENT_BODY(body, req);
  // The null decoder means that only success or failure of the PUT is reported; no record is read
  // from the answer.
  return c.Call(ctx, "PUT", path, nullptr, &body, nullptr);
}

// Clone and renew of a direct-queue token differ only in their path.
Result<DirectMQToken> PostDirectMQToken(VivodaRezeClient& c, const Context& ctx, std::string_view path,
                                        const std::string& token) {
  // The token travels in the body, which keeps it out of the URL.
  DirectMQTokenRequest req;
  req.Token = token;
  VZ_CLIENT_BODY(body, req);
  DirectMQToken out;
  VZ_TRY(c.Call(ctx, "POST", path, nullptr, &body, Into(out)));
  return out;
}

}  // namespace

Result<void> VivodaRezeClient::CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                             const std::string& serverMode) {
  VZ_CLIENT_PATH(path, {kSyncOutgoing, Arg{remoteID, "remote ID"}});
  Query query{{"server_mode", serverMode}};  // sent also when empty
  return Call(ctx, "DELETE", path, &query, nullptr, nullptr);
}

// Undoes CreateOutgoingSynchronizationBarrier: same path, DELETE in place of POST. A change to one
// path has to be made in the other too.
Result<void> VivodaRezeClient::CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  VZ_CLIENT_PATH(path, {kSyncOutgoing, Arg{remoteID, "remote ID"}, "barrier"});
  return Call(ctx, "DELETE", path, nullptr, nullptr, nullptr);
}

Result<void> VivodaRezeClient::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                              const std::string& dbName, const std::string& colName,
                                                              int shardIndex) {
  // std::to_string gives plain decimal text, 7 as "7" and -1 as "-1"; no range is checked here, so
  // a wrong index goes out as it is.
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSyncOutgoing, Arg{remoteID, "remote ID"}, kDatabase, Arg{dbName, "database name"},
                        kCollection, Arg{colName, "collection name"}, kShard, shard});
  return Call(ctx, "DELETE", path, nullptr, nullptr, nullptr);
}

// The input goes as a JSON body on a DELETE, so whatever carries the request must not drop the
// body for that method.
Result<CancelSynchronizationResponse> VivodaRezeClient::CancelSynchronization(
    const Context& ctx, const CancelSynchronizationRequest& input) {
  VZ_CLIENT_BODY(body, input);
  Query empty;  // an empty query: the URL carries no query part
  CancelSynchronizationResponse out;
  VZ_TRY(Call(ctx, "DELETE", kSync, &empty, &body, Into(out)));
  return out;
}

// The barrier's path is shared by three operations told apart by the method alone: POST creates
// it, GET reads its status, DELETE cancels it.
Result<void> VivodaRezeClient::CancelSynchronizationBarrier(const Context& ctx) {
  return Call(ctx, "DELETE", "/_api/sync/barrier", nullptr, nullptr, nullptr);
}

Result<void> VivodaRezeClient::CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                      const std::string& colName, int shardIndex) {
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSync, kDatabase, Arg{dbName, "database name"}, kCollection, Arg{colName, "collection name"},
                        kShard, shard});
  return Call(ctx, "DELETE", path, nullptr, nullptr, nullptr);
}

Result<std::string> VivodaRezeClient::ChannelPrefix(const Context& ctx) {
  ChannelPrefixInfo out;
  VZ_TRY(Call(ctx, "GET", "/_api/channels/prefix", nullptr, nullptr, Into(out)));
  // The answer is a JSON record; only its Prefix is passed on.
  return out.Prefix;
}

Result<SyncCompatibility> VivodaRezeClient::CheckCompatibility(const Context& ctx,
                                                               const SynchronizationRequest& input) {
  // The request to be checked is the body of a GET. Treating GET as a method without a body would
  // leave the master nothing to check.
  VZ_CLIENT_BODY(body, input);
  SyncCompatibility out;
  VZ_TRY(Call(ctx, "GET", "/_api/sync/compatibility", nullptr, &body, Into(out)));
  return out;
}

Result<DirectMQToken> VivodaRezeClient::CloneDirectMQToken(const Context& ctx, const std::string& token) {
  return PostDirectMQToken(*this, ctx, "/_api/mq/direct/token/clone", token);
}

Result<void> VivodaRezeClient::CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                     int64_t offset) {
  VZ_CLIENT_PATH(path, {"/_api/mq/direct/channel", Arg{channelName, "channel name"}, "commit"});
  CommitDirectMQMessageRequest req;
  req.Offset = offset;
  VZ_CLIENT_BODY(body, req);
  return Call(ctx, "POST", path, nullptr, &body, nullptr);
}

Result<WorkerConfiguration> VivodaRezeClient::ConfigureWorker(const Context& ctx, const std::string& endpoint) {
  ConfigureWorkerRequest req;
  req.Endpoint = endpoint;
  VZ_CLIENT_BODY(body, req);
  WorkerConfiguration out;
  VZ_TRY(Call(ctx, "POST", "/_api/worker/configure", nullptr, &body, Into(out)));
  return out;
}

// The replacement of the endpoints has to follow the call: decoding fills the record from the
// answer and could overwrite a value set before it.
Result<MessageQueueConfigExt> VivodaRezeClient::CreateMessageQueueConfig(const Context& ctx) {
  MessageQueueConfigExt out;
  VZ_TRY(Call(ctx, "GET", "/_api/mq/config", nullptr, nullptr, Into(out)));
  // With fixed endpoints the queue is read through this client's own masters.
  if (use_fixed_endpoints_) out.Config.Endpoints = Endpoint();
  return out;
}

Result<void> VivodaRezeClient::CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  VZ_CLIENT_PATH(path, {kSyncOutgoing, Arg{remoteID, "remote ID"}, "barrier"});
  return Call(ctx, "POST", path, nullptr, nullptr, nullptr);
}

Result<void> VivodaRezeClient::CreateSynchronizationBarrier(const Context& ctx) {
  return Call(ctx, "POST", "/_api/sync/barrier", nullptr, nullptr, nullptr);
}

// Sent as a GET, but the options still go along as a JSON body. The last two path segments are
// written as one piece, "indexes/checksum", since neither comes from the caller.
Result<ChecksumSynchronizationResponse> VivodaRezeClient::GetChecksumIndexesSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName,
    const ChecksumSynchronizationRequestOptions& options) {
  VZ_CLIENT_PATH(path, {kSync, kDatabase, Arg{dbName, "database name"}, kCollection, Arg{colName, "collection name"},
                        "indexes/checksum"});
  VZ_CLIENT_BODY(body, options);
  ChecksumSynchronizationResponse out;
  VZ_TRY(Call(ctx, "GET", path, nullptr, &body, Into(out)));
  return out;
}

// The path is that of SynchronizeShard with "checksum" added, so the shard is addressed the same
// way in both.
Result<ChecksumSynchronizationResponse> VivodaRezeClient::GetChecksumShardSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName, int shardIndex,
    const ChecksumSynchronizationRequestOptions& options) {
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSync, kDatabase, Arg{dbName, "database name"}, kCollection, Arg{colName, "collection name"},
                        kShard, shard, "checksum"});
  VZ_CLIENT_BODY(body, options);
  ChecksumSynchronizationResponse out;
  VZ_TRY(Call(ctx, "GET", path, nullptr, &body, Into(out)));
  return out;
}

// The "view" segment stands in place of "collection", so a view and a collection of one name lead
// to different paths.
Result<ChecksumSynchronizationResponse> VivodaRezeClient::GetChecksumViewSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& viewName,
    const ChecksumSynchronizationRequestOptions& options) {
  VZ_CLIENT_PATH(path, {kSync, kDatabase, Arg{dbName, "database name"}, "view", Arg{viewName, "view name"}, "checksum"});
  VZ_CLIENT_BODY(body, options);
  ChecksumSynchronizationResponse out;
  VZ_TRY(Call(ctx, "GET", path, nullptr, &body, Into(out)));
  return out;
}

Result<ClusterConfiguration> VivodaRezeClient::GetClusterConfiguration(const Context& ctx) {
  return GetRecord<ClusterConfiguration>(*this, ctx, "/_api/sync/configuration");
}

Result<DataCentersResponse> VivodaRezeClient::GetDataCentersInfo(const Context& ctx) {
  return GetRecord<DataCentersResponse>(*this, ctx, "/_api/sync/shards");
}

// Decoding overlaps with receiving. The reader is fed the bytes received so far through Arrived,
// and Finish then gets the complete body and stores the messages in out.
Result<std::vector<DirectMQMessage>> VivodaRezeClient::GetDirectMQMessages(const Context& ctx,
                                                                           const std::string& channelName) {
  VZ_CLIENT_PATH(path, {"/_api/mq/direct/channel", Arg{channelName, "channel name"}, "messages"});
  std::vector<DirectMQMessage> out;
  // Read while it arrives: once the last byte came, only the tail is left.
  internal::ArrivingMessages reader;
  // reader and arrived are locals used by reference, which holds because Call returns only when
  // the request is over.
  const httpclient::Transport::ArrivedFunc arrived = [&reader](std::string_view so_far) { reader.Arrived(so_far); };
  VZ_TRY(Call(
      ctx, "GET", path, nullptr, nullptr,
      [&](const std::string& body) { return reader.Finish(body, body.capacity(), out); }, false, &arrived));
  return out;
}

// The counterpart of GetDirectMQMessages for callers that pass a callback: the outcome goes to
// done. done may run before this function returns, on a path that cannot be built or on the
// blocking fallback, so the caller must not hold a lock that done needs.
void VivodaRezeClient::HoldDirectMQMessages(const Context& ctx, const std::string& channelName,
                                            std::function<void(Result<std::vector<DirectMQMessage>>)> done) {
  auto path = internal::BuildPath({"/_api/mq/direct/channel", Arg{channelName, "channel name"}, "messages"});
  if (!path) return done(Failure(path.error()));
  // decode and took may run after this function has returned, so they share the vector through a
  // shared_ptr instead of referring to a local.
  auto out = std::make_shared<std::vector<DirectMQMessage>>();
  auto decode = [out](const std::string& body) { return internal::ReadDirectMQMessages(body, body.capacity(), *out); };
  // Runs after decode, so on success out is complete and can be moved away; on failure whatever
  // decode left in it is dropped.
  auto took = [out, done](Result<void> read) {
    if (!read) return done(Failure(read.error()));
    done(std::move(*out));
  };
  // False has to mean that CallAsync did not take the call and will not run took; otherwise done
  // would run twice. The messages are then fetched with the blocking operation on the calling
  // thread.
  if (!CallAsync(ctx, "GET", *path, nullptr, decode, took)) done(GetDirectMQMessages(ctx, channelName));
}

// Hands over the body undecoded, unlike HoldDirectMQMessages. A single prepared request goes
// through DoAsyncBody with the byte budget; otherwise a blocking Call fetches the body and the
// budget is not used.
void VivodaRezeClient::HoldDirectMQAnswer(const Context& ctx, const std::string& channelName,
                                          const std::shared_ptr<httpclient::ByteBudget>& budget,
                                          std::function<void(Result<PassedBody>)> done) {
  auto path = internal::BuildPath({"/_api/mq/direct/channel", Arg{channelName, "channel name"}, "messages"});
  if (!path) return done(Failure(path.error()));
  // Three outcomes: an error, one request ready to send, or neither, which leads to the blocking
  // call below.
  auto one = PrepareOne("GET", *path, nullptr);
  if (!one) return done(Failure(one.error()));
  if (*one) return DoAsyncBody(ctx, std::move(**one), budget, std::move(done));
  std::string taken;
  auto answered = Call(ctx, "GET", *path, nullptr, nullptr, [&taken](const std::string& body) -> Result<void> {
    taken = body;
    return Ok();
  });
  if (!answered) return done(Failure(answered.error()));
  done(PassedBody{std::move(taken), nullptr});
}

Result<DirectMQTopicEndpoint> VivodaRezeClient::GetDirectMQTopicEndpoint(const Context& ctx,
                                                                         const std::string& channelName,
                                                                         const std::string& db, const std::string& col,
                                                                         unsigned shard) {
  VZ_CLIENT_PATH(path, {"/_api/mq/direct/channel", Arg{channelName, "channel name"}, "endpoint"});
  Query query;
  // A shard number means something only within a collection, so the three values go together or
  // not at all: with db set, col empty and shard 3, no query is sent and the 3 is dropped.
  bool with_query = !db.empty() && !col.empty();
  if (with_query) query = {{"collection", col}, {"database", db}, {"shard", std::to_string(shard)}};
  DirectMQTopicEndpoint out;
  VZ_TRY(Call(ctx, "GET", path, with_query ? &query : nullptr, nullptr, Into(out)));
  // As in CreateMessageQueueConfig, the client's own fixed endpoints replace the answer's, and
  // only after decoding.
  if (use_fixed_endpoints_) out.Endpoint = Endpoint();
  return out;
}

// Sets the concurrent flag, which no other operation here does: a GET is meant only to read, so
// reaching several masters at once does no harm.
Result<client::Endpoint> VivodaRezeClient::GetEndpoints(const Context& ctx, bool internal) {
  Query query{{"internal", internal ? "true" : "false"}};
  EndpointsResponse out;
  VZ_TRY(Call(ctx, "GET", "/_api/endpoints", &query, nullptr, Into(out), /*concurrent=*/true));
  // Returning a member of a local would copy it; std::move hands over the list instead. The other
  // operations that unpack a list do the same.
  return std::move(out.Endpoints);
}

// Uses the same answer record as GetEndpoints, so the leader too comes back as an endpoint list.
Result<client::Endpoint> VivodaRezeClient::GetLeaderEndpoint(const Context& ctx) {
  EndpointsResponse out;
  VZ_TRY(Call(ctx, "GET", "/_api/leader/endpoint", nullptr, nullptr, Into(out)));
  return std::move(out.Endpoints);
}

Result<MessageTimeoutInfo> VivodaRezeClient::GetMessageTimeout(const Context& ctx) {
  return GetRecord<MessageTimeoutInfo>(*this, ctx, "/_api/message-timeout");
}

Result<SynchronizationBarrierStatus> VivodaRezeClient::GetSynchronizationBarrierStatus(const Context& ctx) {
  return GetRecord<SynchronizationBarrierStatus>(*this, ctx, "/_api/sync/barrier");
}

Result<bool> VivodaRezeClient::IsChannelRelevant(const Context& ctx, const std::string& channelName) {
  VZ_CLIENT_PATH(path, {"/_api/mq/channel", Arg{channelName, "channel name"}, "is-relevant"});
  IsChannelRelevantResponse out;
  VZ_TRY(Call(ctx, "GET", path, nullptr, nullptr, Into(out)));
  // A failed call is an error in the Result, not false, so callers must look at the Result before
  // the bool.
  return out.IsRelevant;
}

Result<std::vector<MasterInfo>> VivodaRezeClient::Masters(const Context& ctx) {
  MastersResponse out;
  VZ_TRY(Call(ctx, "GET", "/_api/masters", nullptr, nullptr, Into(out)));
  return std::move(out.Masters);
}

// Sent with PUT and, unlike ResetShardSynchronization, with a body: the names of the new control
// and data channels go along.
Result<void> VivodaRezeClient::OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                 const std::string& dbName,
                                                                 const std::string& colName, int shardIndex,
                                                                 const std::string& newControlChannel,
                                                                 const std::string& newDataChannel) {
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSyncOutgoing, Arg{remoteID, "remote ID"}, kDatabase, Arg{dbName, "database name"},
                        kCollection, Arg{colName, "collection name"}, kShard, shard, "reset"});
  OutgoingSynchronizeShardRequest req;
  req.Channels.Control = newControlChannel;
  req.Channels.Data = newDataChannel;
  VZ_CLIENT_BODY(body, req);
  return Call(ctx, "PUT", path, nullptr, &body, nullptr);
}

// Goes to the bare outgoing path: no remote ID is passed as an argument, and the whole input is
// the body.
Result<OutgoingSynchronizationResponse> VivodaRezeClient::OutgoingSynchronization(
    const Context& ctx, const OutgoingSynchronizationRequest& input) {
  VZ_CLIENT_BODY(body, input);
  OutgoingSynchronizationResponse out;
  VZ_TRY(Call(ctx, "POST", kSyncOutgoing, nullptr, &body, Into(out)));
  return out;
}

Result<void> VivodaRezeClient::OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                        const std::string& dbName, const std::string& colName,
                                                        int shardIndex, const OutgoingSynchronizeShardRequest& input) {
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSyncOutgoing, Arg{remoteID, "remote ID"}, kDatabase, Arg{dbName, "database name"},
                        kCollection, Arg{colName, "collection name"}, kShard, shard});
  VZ_CLIENT_BODY(body, input);
  return Call(ctx, "POST", path, nullptr, &body, nullptr);
}

Result<void> VivodaRezeClient::OutgoingSynchronizeShardStatus(
    const Context& ctx, const std::vector<SynchronizationShardStatusRequestEntry>& entries) {
  return PutShardStatus(*this, ctx, "/_api/sync/multiple/outgoing/status", entries);
}

namespace {

// Shared by the blocking and the asynchronous registration so that both send the same body. The
// four arguments are all strings, so a swapped pair compiles; keep their order the same as in the
// callers.
Result<std::string> RegistrationBody(const std::string& endpoint, const std::string& token, const std::string& hostID,
                                     const std::string& dbServerAffinity) {
  WorkerRegistrationRequest req;
  req.Endpoint = endpoint;
  req.Token = token;
  req.HostID = hostID;
  req.DBServerAffinity = dbServerAffinity;
  return json::Marshal(req);
}

}  // namespace

Result<WorkerRegistrationResponse> VivodaRezeClient::RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                                    const std::string& token,
                                                                    const std::string& hostID,
                                                                    const std::string& dbServerAffinity) {
  auto body = RegistrationBody(endpoint, token, hostID, dbServerAffinity);
  if (!body) return Failure(body.error());
  WorkerRegistrationResponse out;
  // PUT on this path registers a worker; GET on it lists the workers, as RegisteredWorkers does.
  VZ_TRY(Call(ctx, "PUT", "/_api/worker", nullptr, &*body, Into(out)));
  return out;
}

// Works like HoldDirectMQMessages: the decoder fills a shared record, took passes it or the error
// to done, and a call that CallAsync declines is made with the blocking operation. An error in
// building the body reaches done before this function returns.
void VivodaRezeClient::RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                                           const std::string& hostID, const std::string& dbServerAffinity,
                                           std::function<void(Result<WorkerRegistrationResponse>)> done) {
  auto body = RegistrationBody(endpoint, token, hostID, dbServerAffinity);
  if (!body) return done(Failure(body.error()));
  auto out = std::make_shared<WorkerRegistrationResponse>();
  auto decode = [out](std::string_view answer) { return json::UnmarshalInto(answer, *out); };
  auto took = [out, done](Result<void> r) {
    if (!r) return done(Failure(r.error()));
    done(std::move(*out));
  };
  // body is a local, so CallAsync must not keep the pointer once it has returned.
  if (!CallAsync(ctx, "PUT", "/_api/worker", &*body, decode, took)) {
    // Starts afresh with the original arguments, so the body is built a second time, and the
    // calling thread waits for the answer.
    done(RegisterWorker(ctx, endpoint, token, hostID, dbServerAffinity));
  }
}

Result<WorkerRegistration> VivodaRezeClient::RegisteredWorker(const Context& ctx, const std::string& id) {
  VZ_CLIENT_PATH(path, {"/_api/worker", Arg{id, "worker ID"}});
  return GetRecord<WorkerRegistration>(*this, ctx, path);
}

Result<std::vector<WorkerRegistration>> VivodaRezeClient::RegisteredWorkers(const Context& ctx) {
  WorkerRegistrations out;
  VZ_TRY(Call(ctx, "GET", "/_api/worker", nullptr, nullptr, Into(out)));
  return std::move(out.Workers);
}

Result<DirectMQToken> VivodaRezeClient::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  return PostDirectMQToken(*this, ctx, "/_api/mq/direct/token/renew", token);
}

Result<void> VivodaRezeClient::ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                         const std::string& colName, int shardIndex) {
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSync, kDatabase, Arg{dbName, "database name"}, kCollection, Arg{colName, "collection name"},
                        kShard, shard, "reset"});
  return Call(ctx, "PUT", path, nullptr, nullptr, nullptr);
}

Result<void> VivodaRezeClient::SetMessageTimeout(const Context& ctx, Duration timeout) {
  MessageTimeoutInfo req;
  req.MessageTimeout = timeout;
  VZ_CLIENT_BODY(body, req);
  return Call(ctx, "PUT", "/_api/message-timeout", nullptr, &body, nullptr);
}

// kSync is told apart by method: GET gives the status, POST starts a synchronization, DELETE
// cancels it. The details value is always put in the query.
Result<SyncInfo> VivodaRezeClient::Status(const Context& ctx, GetSyncStatusDetails details) {
  Query query{{"details", details.value}};
  SyncInfo out;
  VZ_TRY(Call(ctx, "GET", kSync, &query, nullptr, Into(out)));
  return out;
}

Result<void> VivodaRezeClient::Synchronize(const Context& ctx, const SynchronizationRequest& input) {
  VZ_CLIENT_BODY(body, input);
  return Call(ctx, "POST", kSync, nullptr, &body, nullptr);
}

Result<void> VivodaRezeClient::SynchronizeShard(const Context& ctx, const std::string& dbName,
                                                const std::string& colName, int shardIndex) {
  std::string shard = std::to_string(shardIndex);
  VZ_CLIENT_PATH(path, {kSync, kDatabase, Arg{dbName, "database name"}, kCollection, Arg{colName, "collection name"},
                        kShard, shard});
  // An empty JSON object is sent rather than no body, unlike the DELETE on the same path. Being
  // static, the string is made once and its address stays valid after the function returns.
  static const std::string kEmptyObject = "{}";
  return Call(ctx, "POST", path, nullptr, &kEmptyObject, nullptr);
}

Result<void> VivodaRezeClient::SynchronizeShardStatus(
    const Context& ctx, const std::vector<SynchronizationShardStatusRequestEntry>& entries) {
  return PutShardStatus(*this, ctx, "/_api/sync/multiple/status", entries);
}

Result<TaskInfo> VivodaRezeClient::Task(const Context& ctx, const std::string& id) {
  // The "id" segment keeps a task ID apart from the "channel" lookup of TasksByChannel under the
  // same prefix.
  VZ_CLIENT_PATH(path, {"/_api/task/id", Arg{id, "task ID"}});
  return GetRecord<TaskInfo>(*this, ctx, path);
}

Result<void> VivodaRezeClient::TaskCompleted(const Context& ctx, const std::string& taskID,
                                             const TaskCompletedRequest& info) {
  // Here the task ID follows /_api/task directly, without the "id" segment that Task uses.
  VZ_CLIENT_PATH(path, {"/_api/task", Arg{taskID, "task ID"}, "completed"});
  VZ_CLIENT_BODY(body, info);
  return Call(ctx, "PUT", path, nullptr, &body, nullptr);
}

Result<std::vector<TaskInfo>> VivodaRezeClient::Tasks(const Context& ctx) {
  TasksResponse out;
  VZ_TRY(Call(ctx, "GET", "/_api/task", nullptr, nullptr, Into(out)));
  return std::move(out.Tasks);
}

Result<std::vector<TaskInfo>> VivodaRezeClient::TasksByChannel(const Context& ctx, const std::string& channelName) {
  VZ_CLIENT_PATH(path, {"/_api/task/channel", Arg{channelName, "channel name"}});
  TasksResponse out;
  VZ_TRY(Call(ctx, "GET", path, nullptr, nullptr, Into(out)));
  return std::move(out.Tasks);
}

Result<void> VivodaRezeClient::UnregisterWorker(const Context& ctx, const std::string& id) {
  VZ_CLIENT_PATH(path, {"/_api/worker", Arg{id, "worker ID"}});
  return Call(ctx, "DELETE", path, nullptr, nullptr, nullptr);
}

namespace {

// The two operations that say which step failed: building the request or
// performing it.
Result<void> PutSayingWhichStepFailed(VivodaRezeClient& c, const Context& ctx, std::string_view path,
                                      const Result<std::string>& body, const internal::Decoder& result) {
  // One wrapper for three steps: encoding the body, making the URLs and making the requests. All
  // three come before Do, so this message tells the caller that the update was not sent.
  const auto not_built = [](Error err) { return WithMessage(std::move(err), "failed to create a request"); };
  // body arrives as an unchecked Result so that an encoding error gets the same message as the
  // other preparation steps.
  if (!body) return Failure(not_built(body.error()));
  auto urls = c.CreateURLs(path, nullptr);
  if (!urls) return Failure(not_built(urls.error()));
  auto reqs = c.NewRequests("PUT", *urls, &*body);
  if (!reqs) return Failure(not_built(reqs.error()));
  // From here on a request may have been sent, so a failure does not prove that the update had no
  // effect.
  if (auto r = c.Do(ctx, std::move(*reqs), result); !r) {
    return Failure(WithMessage(r.error(), "failed to perform a request"));
  }
  return Ok();
}

}  // namespace

// Passes no decoder, so the content of a successful answer is not looked at, unlike in
// UpdateMessageQueue.
Result<void> VivodaRezeClient::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const UpdateIncomingSynchronizationStatusRequest& updateReq) {
  return PutSayingWhichStepFailed(*this, ctx, "/_api/sync/status", json::Marshal(updateReq), nullptr);
}

Result<void> VivodaRezeClient::UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) {
  SyncInfo ignored;  // the answer must decode; its content is not used
  return PutSayingWhichStepFailed(*this, ctx, "/_api/mq/config", json::Marshal(input), Into(ignored));
}

}  // namespace vivodareze::client
