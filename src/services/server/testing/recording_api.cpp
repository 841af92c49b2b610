/*
 * Provides test doubles for the master and worker APIs that write down each operation as one text
 * line and answer from values the test has set. Both go through Recorder::enter, which logs the
 * line and then looks for an injected failure, so a failed call still shows in the log.
 * RecordingMaster answers from canned JSON and does not change it in response to calls, while
 * RecordingWorker keeps real state: queued messages, held fetches, channel tokens, tasks and a
 * secret. The mutex mu_ guards all of this, because a test and the code it drives may be on
 * different threads.
 */
#include "services/server/testing/recording_api.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/status_error.h"
#include "platform/json/json.h"
#include "services/server/context.h"

namespace vivodareze::services::server::testing {
namespace {

// A record as it travels: compact JSON.
template <class R>
std::string J(const R& record) {
  // A record that can't be encoded yields its error text in angle brackets instead of a failure,
  // so the problem turns up in the recorded line that the test compares.
  auto text = json::Marshal(record);
  return text ? *text : "<" + text.error().Text() + ">";
}

// Joins the parts with '|' and does not escape a '|' inside a part. The views may point at
// temporaries such as a std::to_string result, which live until the end of the full expression
// that calls Line; a list built in an earlier statement would leave them dangling.
std::string Line(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    // The test is on the output, not on the position, so empty parts at the front would get no
    // separator. Callers put the operation name first, and later empty parts keep their place:
    // {"Op", "", "x"} gives "Op||x".
    if (!out.empty()) out += '|';
    out += part;
  }
  return out;
}

// Wraps the entries in the request record, so that the recorded text is the JSON of the whole
// request and not a bare list.
std::string Entries(const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  client::SynchronizationShardStatusRequest req;
  req.Entries = entries;
  return J(req);
}

// Gives the raw tick count without a unit, so an expected line has to spell out the number in the
// ticks of Duration.
std::string Ns(Duration d) { return std::to_string(d.count()); }

}  // namespace

// ---- Recorder --------------------------------------------------------------

std::vector<std::string> Recorder::Calls() const {
  // The result is a copy taken under the lock; a reference to calls_ would let the caller read it
  // while another thread appends.
  std::lock_guard lock(mu_);
  return calls_;
}

// An empty string means that nothing has been recorded since the start or the last ClearCalls.
std::string Recorder::LastCall() const {
  std::lock_guard lock(mu_);
  return calls_.empty() ? std::string() : calls_.back();
}

// Injected failures stay in force; they are dropped separately by ClearFailures.
void Recorder::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The failure applies to every later call of the operation until ClearFailures, not just to the
// next one. A second Fail for the same operation replaces the first, and the operation "*" stands
// for all of them.
void Recorder::Fail(std::string operation, Error err) {
  std::lock_guard lock(mu_);
  failures_[std::move(operation)] = std::move(err);
}

void Recorder::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

// The line is stored before failures are looked up. The operation's own entry is tried before "*":
// after Fail("*", e1) and Fail("Tasks", e2), Tasks fails with e2 and Health with e1. Callers that
// change state do so only after this has succeeded.
Result<void> Recorder::enter(std::string_view operation, std::string line) {
  // Called with mu_ held.
  calls_.push_back(std::move(line));
  for (std::string_view key : {operation, std::string_view("*")}) {
    if (auto it = failures_.find(key); it != failures_.end()) return Failure(it->second);
  }
  return Ok();
}

// ---- RecordingMaster -------------------------------------------------------

RecordingMaster::RecordingMaster() {
  // Keys must equal the operation names that the methods pass to reply. A misspelt key is not
  // reported: the operation would then be answered from "{}". Operations that go through
  // replyEmpty have no entry, since they return no record.
  answers_ = {
      {"CancelSynchronization", R"({"aborted":true,"cluster_id":"dc-b","message":"cancelling"})"},
      {"ChannelPrefix", R"({"prefix":"dc-a-"})"},
      {"CheckCompatibility", R"({"errors":["versions differ"],"warnings":["disk nearly full"]})"},
      {"CloneDirectMQToken", R"({"token":"clone-1","token-ttl":60000000000})"},
      {"ConfigureWorker", R"({})"},
      {"CreateMessageQueueConfig", R"({"endpoints":["https://m1:8629"],"token-ttl":3600000000000})"},
      {"GetChecksumIndexesSynchronization", R"({})"},
      {"GetChecksumShardSynchronization", R"({})"},
      {"GetChecksumViewSynchronization", R"({})"},
      {"GetClusterConfiguration", R"({"dbServersCount":3,"isCluster":true})"},
      {"GetDataCentersInfo", R"({})"},
      {"GetDirectMQTopicEndpoint", R"({"endpoint":["https://w1:8629"],"token":"topic-1","token-ttl":5000000000})"},
      {"GetEndpoints", R"({"endpoints":["https://m1:8629","https://m2:8629"]})"},
      {"GetLeaderEndpoint", R"({"endpoints":["https://m1:8629"]})"},
      {"GetMessageTimeout", R"({"messageTimeout":3600000000000})"},
      {"GetSynchronizationBarrierStatus", R"({"in_sync_shards":2,"not_in_sync_shards":1,"SourceServerReadonly":true})"},
      {"IsChannelRelevant", R"({"isRelevant":true})"},
      {"Masters", R"({"masters":[{"id":"m1","endpoint":"https://m1:8629","leader":true,"version":"2.0.0"}]})"},
      {"OutgoingSynchronization", R"({"mq-config":{"endpoints":["https://m1:8629"]}})"},
      {"RegisterWorker", R"({"id":"w1","endpoint":"https://w1:8629","messageTimeout":5,"expiresDuration":6})"},
      {"RegisteredWorker", R"({"id":"w1","endpoint":"https://w1:8629"})"},
      {"RegisteredWorkers", R"({"workers":[{"id":"w1","endpoint":"https://w1:8629"}]})"},
      {"RenewDirectMQToken", R"({"token":"renewed-1","token-ttl":60000000000})"},
      {"Status", R"({"status":"running","shardsCount":3})"},
      {"Task", R"({"id":"t1"})"},
      {"Tasks", R"({"tasks":[{"id":"t1"},{"id":"t2"}]})"},
      {"TasksByChannel", R"({"tasks":[{"id":"t3"}]})"},
  };
  // Offsets 7 and 8 with their bodies as raw text. Nothing here parses them, so the 2.50 in the
  // second keeps its trailing zero.
  messages_ = {{7, std::make_shared<const std::string>(R"({"a":1})")},
               {8, std::make_shared<const std::string>(R"(["x",2.50])")}};
}

// The text is not checked here. JSON that doesn't fit the operation's record shows up at the next
// call, as a "bad answer of" failure.
void RecordingMaster::SetAnswer(std::string operation, std::string json) {
  std::lock_guard lock(mu_);
  answers_[std::move(operation)] = std::move(json);
}

// Holds the record behind the latest call, encoded as compact JSON. It is empty when that call
// failed or has no record to return.
std::string RecordingMaster::LastAnswer() const {
  std::lock_guard lock(mu_);
  return last_answer_;
}

// Tokens add up, so accepting a second one leaves the first valid.
void RecordingMaster::AcceptToken(std::string token) {
  std::lock_guard lock(mu_);
  tokens_.insert(std::move(token));
}

// Replaces the whole list, including the two default messages; an empty vector makes later fetches
// succeed with no messages.
void RecordingMaster::SetMessages(std::vector<DirectMQMessage> messages) {
  std::lock_guard lock(mu_);
  messages_ = std::move(messages);
}

// Records the call, then parses the operation's canned JSON into T. The lock is held throughout,
// so the logged line, the answer chosen and last_answer_ belong to the same call. Methods that
// call this must not hold mu_ themselves.
template <class T>
Result<T> RecordingMaster::reply(std::string_view operation, std::string line) {
  std::lock_guard lock(mu_);
  // Cleared before anything can fail, so that a failed call doesn't leave the answer of an earlier
  // one in place.
  last_answer_.clear();
  VZ_TRY(enter(operation, std::move(line)));
  auto it = answers_.find(operation);
  // An operation without an entry is parsed from an empty object rather than refused.
  auto record = json::Unmarshal<T>(it == answers_.end() ? std::string_view("{}") : std::string_view(it->second));
  if (!record) return Failure(WithMessage(record.error(), "bad answer of " + std::string(operation)));
  // Encoded again from the parsed record instead of copied from the canned text, so it shows what
  // T holds, without the spacing of the text given to SetAnswer.
  last_answer_ = J(*record);
  return record;
}

// The counterpart of reply for operations without a record. It still clears last_answer_, so
// LastAnswer doesn't report the record of an earlier operation.
Result<void> RecordingMaster::replyEmpty(std::string_view operation, std::string line) {
  std::lock_guard lock(mu_);
  last_answer_.clear();
  return enter(operation, std::move(line));
}

Result<void> RecordingMaster::CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                    int64_t offset) {
  const std::string* bearer = ctx.Value(AuthTokenBearer);
  return replyEmpty("CommitDirectMQMessage", Line({"CommitDirectMQMessage", channelName, std::to_string(offset),
                                                   "bearer=" + (bearer ? *bearer : std::string("<none>"))}));
}

Result<std::vector<DirectMQMessage>> RecordingMaster::GetDirectMQMessages(const Context& ctx,
                                                                          const std::string& channelName) {
  const std::string* bearer = ctx.Value(AuthTokenBearer);
  // replyEmpty takes mu_ and releases it on return, so the lock below has to come after this call;
  // taken earlier, one thread would lock mu_ twice.
  VZ_TRY(replyEmpty("GetDirectMQMessages", Line({"GetDirectMQMessages", channelName,
                                                 "bearer=" + (bearer ? *bearer : std::string("<none>"))})));
  std::lock_guard lock(mu_);
  // The messages are copied and stay in place, so repeated fetches see the same list whatever the
  // channel, and a commit removes nothing from it.
  return messages_;
}

Result<void> RecordingMaster::CancelOutgoingSynchronization(const Context&, const std::string& remoteID,
                                                            const quorvex::v2::sorveldb::shared::ServerMode& serverMode) {
  return replyEmpty("CancelOutgoingSynchronization",
                    Line({"CancelOutgoingSynchronization", remoteID, serverMode.value}));
}

Result<void> RecordingMaster::CancelOutgoingSynchronizationBarrier(const Context&, const std::string& remoteID) {
  return replyEmpty("CancelOutgoingSynchronizationBarrier", Line({"CancelOutgoingSynchronizationBarrier", remoteID}));
}

// The shard index is written in decimal after the names, so shard 3 of db/col on remote r1 is
// "CancelOutgoingSynchronizeShard|r1|db|col|3".
Result<void> RecordingMaster::CancelOutgoingSynchronizeShard(const Context&, const std::string& remoteID,
                                                             const std::string& dbName, const std::string& colName,
                                                             int64_t shardIndex) {
  return replyEmpty("CancelOutgoingSynchronizeShard", Line({"CancelOutgoingSynchronizeShard", remoteID, dbName,
                                                            colName, std::to_string(shardIndex)}));
}

Result<client::CancelSynchronizationResponse> RecordingMaster::CancelSynchronization(
    const Context&, const client::CancelSynchronizationRequest& input) {
  return reply<client::CancelSynchronizationResponse>("CancelSynchronization",
                                                      Line({"CancelSynchronization", J(input)}));
}

Result<void> RecordingMaster::CancelSynchronizationBarrier(const Context&) {
  // An operation without arguments or context values to show passes its bare name as the line,
  // with no separator after it.
  return replyEmpty("CancelSynchronizationBarrier", "CancelSynchronizationBarrier");
}

Result<void> RecordingMaster::CancelSynchronizeShard(const Context&, const std::string& dbName,
                                                     const std::string& colName, int64_t shardIndex) {
  return replyEmpty("CancelSynchronizeShard",
                    Line({"CancelSynchronizeShard", dbName, colName, std::to_string(shardIndex)}));
}

// The caller gets only the prefix, while LastAnswer keeps the whole record around it. The same
// split holds for the other methods that unwrap a response, such as GetEndpoints, Masters and
// Tasks.
Result<std::string> RecordingMaster::ChannelPrefix(const Context&) {
  auto info = reply<client::ChannelPrefixInfo>("ChannelPrefix", "ChannelPrefix");
  if (!info) return Failure(info.error());
  return info->Prefix;
}

Result<client::SyncCompatibility> RecordingMaster::CheckCompatibility(const Context&,
                                                                      const client::SynchronizationRequest& input) {
  return reply<client::SyncCompatibility>("CheckCompatibility", Line({"CheckCompatibility", J(input)}));
}

// The token passed in is only recorded; the clone in the answer is the canned one and isn't added
// to the tokens that IsDirectMQTokenValid accepts. A test that goes on to use it must call
// AcceptToken.
Result<client::DirectMQToken> RecordingMaster::CloneDirectMQToken(const Context&, const std::string& token) {
  return reply<client::DirectMQToken>("CloneDirectMQToken", Line({"CloneDirectMQToken", token}));
}

Result<client::WorkerConfiguration> RecordingMaster::ConfigureWorker(const Context&, const std::string& endpoint) {
  return reply<client::WorkerConfiguration>("ConfigureWorker", Line({"ConfigureWorker", endpoint}));
}

Result<client::MessageQueueConfigExt> RecordingMaster::CreateMessageQueueConfig(const Context&) {
  return reply<client::MessageQueueConfigExt>("CreateMessageQueueConfig", "CreateMessageQueueConfig");
}

Result<void> RecordingMaster::CreateOutgoingSynchronizationBarrier(const Context&, const std::string& remoteID) {
  return replyEmpty("CreateOutgoingSynchronizationBarrier", Line({"CreateOutgoingSynchronizationBarrier", remoteID}));
}

Result<void> RecordingMaster::CreateSynchronizationBarrier(const Context&) {
  return replyEmpty("CreateSynchronizationBarrier", "CreateSynchronizationBarrier");
}

// Of the options, only Timeout goes into the line, so a test can't see the others in the record.
// The same is true of the shard and view variants.
Result<client::ChecksumSynchronizationResponse> RecordingMaster::GetChecksumIndexesSynchronization(
    const Context&, const std::string& dbName, const std::string& colName,
    const client::ChecksumSynchronizationRequestOptions& options) {
  return reply<client::ChecksumSynchronizationResponse>(
      "GetChecksumIndexesSynchronization",
      Line({"GetChecksumIndexesSynchronization", dbName, colName, Ns(options.Timeout)}));
}

Result<client::ChecksumSynchronizationResponse> RecordingMaster::GetChecksumShardSynchronization(
    const Context&, const std::string& dbName, const std::string& colName, int64_t shardIndex,
    const client::ChecksumSynchronizationRequestOptions& options) {
  return reply<client::ChecksumSynchronizationResponse>(
      "GetChecksumShardSynchronization", Line({"GetChecksumShardSynchronization", dbName, colName,
                                               std::to_string(shardIndex), Ns(options.Timeout)}));
}

Result<client::ChecksumSynchronizationResponse> RecordingMaster::GetChecksumViewSynchronization(
    const Context&, const std::string& dbName, const std::string& viewName,
    const client::ChecksumSynchronizationRequestOptions& options) {
  return reply<client::ChecksumSynchronizationResponse>(
      "GetChecksumViewSynchronization",
      Line({"GetChecksumViewSynchronization", dbName, viewName, Ns(options.Timeout)}));
}

Result<client::ClusterConfiguration> RecordingMaster::GetClusterConfiguration(const Context&) {
  return reply<client::ClusterConfiguration>("GetClusterConfiguration", "GetClusterConfiguration");
}

Result<client::DataCentersResponse> RecordingMaster::GetDataCentersInfo(const Context&) {
  return reply<client::DataCentersResponse>("GetDataCentersInfo", "GetDataCentersInfo");
}

// The shard is unsigned here, unlike the int64_t indexes elsewhere, and is printed as such, so
// large values don't appear as negative numbers.
Result<client::DirectMQTopicEndpoint> RecordingMaster::GetDirectMQTopicEndpoint(const Context&,
                                                                                const std::string& channelName,
                                                                                const std::string& db,
                                                                                const std::string& col,
                                                                                uint64_t shard) {
  return reply<client::DirectMQTopicEndpoint>(
      "GetDirectMQTopicEndpoint", Line({"GetDirectMQTopicEndpoint", channelName, db, col, std::to_string(shard)}));
}

Result<client::Endpoint> RecordingMaster::GetEndpoints(const Context&, bool internal) {
  // The flag is spelt out as a word, so the recorded line is "GetEndpoints|true" or
  // "GetEndpoints|false".
  auto answer = reply<client::EndpointsResponse>("GetEndpoints", Line({"GetEndpoints", internal ? "true" : "false"}));
  if (!answer) return Failure(answer.error());
  // The list is a member of the local result, which a plain return would copy; std::move hands it
  // over instead.
  return std::move(answer->Endpoints);
}

Result<client::Endpoint> RecordingMaster::GetLeaderEndpoint(const Context&) {
  auto answer = reply<client::EndpointsResponse>("GetLeaderEndpoint", "GetLeaderEndpoint");
  if (!answer) return Failure(answer.error());
  return std::move(answer->Endpoints);
}

Result<client::MessageTimeoutInfo> RecordingMaster::GetMessageTimeout(const Context&) {
  return reply<client::MessageTimeoutInfo>("GetMessageTimeout", "GetMessageTimeout");
}

Result<client::SynchronizationBarrierStatus> RecordingMaster::GetSynchronizationBarrierStatus(const Context&) {
  return reply<client::SynchronizationBarrierStatus>("GetSynchronizationBarrierStatus",
                                                     "GetSynchronizationBarrierStatus");
}

Result<void> RecordingMaster::Health(const Context&) { return replyEmpty("Health", "Health"); }

Result<bool> RecordingMaster::IsChannelRelevant(const Context&, const std::string& channelName) {
  auto answer = reply<client::IsChannelRelevantResponse>("IsChannelRelevant", Line({"IsChannelRelevant", channelName}));
  if (!answer) return Failure(answer.error());
  return answer->IsRelevant;
}

Result<std::vector<client::MasterInfo>> RecordingMaster::Masters(const Context&) {
  auto answer = reply<client::MastersResponse>("Masters", "Masters");
  if (!answer) return Failure(answer.error());
  return std::move(answer->Masters);
}

// The two new channel names come last, control before data. An empty name still leaves its
// separator, so the two can't be confused when one is missing.
Result<void> RecordingMaster::OutgoingResetShardSynchronization(const Context&, const std::string& remoteID,
                                                                const std::string& dbName,
                                                                const std::string& colName, int64_t shardIndex,
                                                                const std::string& newControlChannel,
                                                                const std::string& newDataChannel) {
  return replyEmpty("OutgoingResetShardSynchronization",
                    Line({"OutgoingResetShardSynchronization", remoteID, dbName, colName, std::to_string(shardIndex),
                          newControlChannel, newDataChannel}));
}

Result<client::OutgoingSynchronizationResponse> RecordingMaster::OutgoingSynchronization(
    const Context&, const client::OutgoingSynchronizationRequest& input) {
  return reply<client::OutgoingSynchronizationResponse>("OutgoingSynchronization",
                                                        Line({"OutgoingSynchronization", J(input)}));
}

Result<void> RecordingMaster::OutgoingSynchronizeShard(const Context&, const std::string& remoteID,
                                                       const std::string& dbName, const std::string& colName,
                                                       int64_t shardIndex,
                                                       const client::OutgoingSynchronizeShardRequest& input) {
  return replyEmpty("OutgoingSynchronizeShard", Line({"OutgoingSynchronizeShard", remoteID, dbName, colName,
                                                      std::to_string(shardIndex), J(input)}));
}

// However many entries arrive, they make one line, so a batch of three counts as one call and not
// three.
Result<void> RecordingMaster::OutgoingSynchronizeShardStatus(
    const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  return replyEmpty("OutgoingSynchronizeShardStatus", Line({"OutgoingSynchronizeShardStatus", Entries(entries)}));
}

// Arguments are recorded in the order of the signature. With endpoint e1, token t1 and both
// remaining arguments empty the line is "RegisterWorker|e1|t1||". Registering keeps no worker:
// RegisteredWorker and RegisteredWorkers go on giving their canned answers.
Result<client::WorkerRegistrationResponse> RecordingMaster::RegisterWorker(const Context&,
                                                                           const std::string& endpoint,
                                                                           const std::string& token,
                                                                           const std::string& hostID,
                                                                           const std::string& dbServerAffinity) {
  return reply<client::WorkerRegistrationResponse>(
      "RegisterWorker", Line({"RegisterWorker", endpoint, token, hostID, dbServerAffinity}));
}

Result<client::WorkerRegistration> RecordingMaster::RegisteredWorker(const Context&, const std::string& id) {
  return reply<client::WorkerRegistration>("RegisteredWorker", Line({"RegisteredWorker", id}));
}

Result<std::vector<client::WorkerRegistration>> RecordingMaster::RegisteredWorkers(const Context&) {
  auto answer = reply<client::WorkerRegistrations>("RegisteredWorkers", "RegisteredWorkers");
  if (!answer) return Failure(answer.error());
  return std::move(answer->Workers);
}

Result<client::DirectMQToken> RecordingMaster::RenewDirectMQToken(const Context&, const std::string& token) {
  return reply<client::DirectMQToken>("RenewDirectMQToken", Line({"RenewDirectMQToken", token}));
}

Result<void> RecordingMaster::ResetShardSynchronization(const Context&, const std::string& dbName,
                                                        const std::string& colName, int64_t shardIndex) {
  return replyEmpty("ResetShardSynchronization",
                    Line({"ResetShardSynchronization", dbName, colName, std::to_string(shardIndex)}));
}

// Changes nothing that GetMessageTimeout returns; a test that expects the new value back has to
// put it there with SetAnswer.
Result<void> RecordingMaster::SetMessageTimeout(const Context&, Duration timeout) {
  return replyEmpty("SetMessageTimeout", Line({"SetMessageTimeout", Ns(timeout)}));
}

Result<client::SyncInfo> RecordingMaster::Status(const Context&, const client::GetSyncStatusDetails& details) {
  return reply<client::SyncInfo>("Status", Line({"Status", details.value}));
}

Result<void> RecordingMaster::Synchronize(const Context&, const client::SynchronizationRequest& input) {
  return replyEmpty("Synchronize", Line({"Synchronize", J(input)}));
}

Result<void> RecordingMaster::SynchronizeShard(const Context&, const std::string& dbName, const std::string& colName,
                                               int64_t shardIndex) {
  return replyEmpty("SynchronizeShard", Line({"SynchronizeShard", dbName, colName, std::to_string(shardIndex)}));
}

Result<void> RecordingMaster::SynchronizeShardStatus(
    const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  return replyEmpty("SynchronizeShardStatus", Line({"SynchronizeShardStatus", Entries(entries)}));
}

// The id is recorded but doesn't select the answer: with the default answers, Task for "t9" still
// returns the task with ID "t1".
Result<client::TaskInfo> RecordingMaster::Task(const Context&, const std::string& id) {
  return reply<client::TaskInfo>("Task", Line({"Task", id}));
}

Result<void> RecordingMaster::TaskCompleted(const Context&, const std::string& taskID,
                                            const client::TaskCompletedRequest& info) {
  return replyEmpty("TaskCompleted", Line({"TaskCompleted", taskID, J(info)}));
}

Result<std::vector<client::TaskInfo>> RecordingMaster::Tasks(const Context&) {
  auto answer = reply<client::TasksResponse>("Tasks", "Tasks");
  if (!answer) return Failure(answer.error());
  return std::move(answer->Tasks);
}

Result<std::vector<client::TaskInfo>> RecordingMaster::TasksByChannel(const Context&, const std::string& channelName) {
  auto answer = reply<client::TasksResponse>("TasksByChannel", Line({"TasksByChannel", channelName}));
  if (!answer) return Failure(answer.error());
  return std::move(answer->Tasks);
}

Result<void> RecordingMaster::UnregisterWorker(const Context&, const std::string& id) {
  return replyEmpty("UnregisterWorker", Line({"UnregisterWorker", id}));
}

Result<void> RecordingMaster::UpdateIncomingSynchronizationStatus(
    const Context&, const client::UpdateIncomingSynchronizationStatusRequest& updateReq) {
  return replyEmpty("UpdateIncomingSynchronizationStatus",
                    Line({"UpdateIncomingSynchronizationStatus", J(updateReq)}));
}

Result<void> RecordingMaster::UpdateMessageQueue(const Context&, const client::UpdateMQConfigRequest& input) {
  return replyEmpty("UpdateMessageQueue", Line({"UpdateMessageQueue", J(input)}));
}

// Not an operation in the sense of enter: the check adds no line to the calls and ignores injected
// failures, even "*".
bool RecordingMaster::IsDirectMQTokenValid(const Context&, std::string_view token) {
  std::lock_guard lock(mu_);
  return tokens_.contains(token);
}

// ---- RecordingWorker -------------------------------------------------------

void RecordingWorker::SetChannelToken(std::string channel, std::string token) {
  // Sets the token without recording a call, unlike SetDirectMQTopicToken, which writes to the
  // same map.
  std::lock_guard lock(mu_);
  channel_tokens_[std::move(channel)] = std::move(token);
}

// Queues a message and hands it at once to the fetches held on its channel, if there are any. With
// fetches A and C held on c1 and B on c2, Publish on c1 answers A and C and leaves B waiting. With
// none held, the message stays queued for the next fetch.
void RecordingWorker::Publish(std::string channel, int64_t offset, std::string json) {
  std::vector<HeldFetch> woken;
  std::vector<DirectMQMessage> messages;
  {
    std::lock_guard lock(mu_);
    auto& queued = queued_[channel];
    queued.push_back({offset, std::make_shared<const std::string>(std::move(json))});
    // Moves the fetches of this channel to the end and keeps the order within both groups, so they
    // are answered in the order they arrived. The returned iterator marks the first of them.
    auto waiting = std::stable_partition(held_.begin(), held_.end(),
                                         [&](const HeldFetch& f) { return f.channel != channel; });
    if (waiting == held_.end()) return;
    woken.assign(std::make_move_iterator(waiting), std::make_move_iterator(held_.end()));
    held_.erase(waiting, held_.end());
    // A fetch is held only while its channel's queue is empty, so this list contains just the
    // message added above. The queue entry goes too, or the next fetch would get the message
    // again.
    messages = std::move(queued);
    queued_.erase(channel);
  }
  // Every fetch of the channel sees the same messages, as on a worker.
  for (auto& f : woken) f.done(messages);
}

// From now on a fetch that finds no messages waits instead of failing with the deadline error.
// Fetches that find messages are still answered at once.
void RecordingWorker::HoldFetches() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

size_t RecordingWorker::Held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Also true when no fetch is held, so check Held first where the answer has to mean that a waiting
// fetch was cancelled.
bool RecordingWorker::HeldContextsEnded() const {
  std::lock_guard lock(mu_);
  return std::all_of(held_.begin(), held_.end(), [](const HeldFetch& f) { return f.ctx.IsDone(); });
}

// Empties the list of held fetches. With an error each of them is failed with it; without one they
// are dropped and their callbacks are never called.
void RecordingWorker::AnswerHeld(std::optional<Error> err) {
  std::vector<HeldFetch> held;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves held_ empty before any callback runs, so a fetch started from a callback
    // goes into the fresh list and not into the one being walked.
    held.swap(held_);
  }
  if (!err) return;
  for (auto& f : held) f.done(Failure(*err));
}

void RecordingWorker::HoldDirectMQMessages(const Context& ctx, const std::string& channelName,
                                           DirectMQFetchDone done) {
  {
    std::lock_guard lock(mu_);
    auto it = queued_.find(channelName);
    if (hold_ && (it == queued_.end() || it->second.empty())) {
      if (auto entered = enter("GetDirectMQMessages", Line({"GetDirectMQMessages", channelName})); !entered) {
        return done(Failure(entered.error()));
      }
      // The call has been recorded on arrival, and neither Publish nor AnswerHeld records it
      // again, so a held fetch shows up once, even while it waits.
      held_.push_back({ctx, channelName, std::move(done)});
      return;
    }
  }
  // Reached with mu_ released by the end of the block, as GetDirectMQMessages locks it and records
  // the call itself.
  done(GetDirectMQMessages(ctx, channelName));
}

std::set<std::string> RecordingWorker::Tasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

std::string RecordingWorker::Secret() const {
  std::lock_guard lock(mu_);
  return secret_;
}

Result<void> RecordingWorker::CommitDirectMQMessage(const Context&, const std::string& channelName, int64_t offset) {
  std::lock_guard lock(mu_);
  return enter("CommitDirectMQMessage", Line({"CommitDirectMQMessage", channelName, std::to_string(offset)}));
}

Result<std::vector<DirectMQMessage>> RecordingWorker::GetDirectMQMessages(const Context&,
                                                                          const std::string& channelName) {
  std::lock_guard lock(mu_);
  // Injected failures come first, so a fetch that is made to fail leaves the queued messages for
  // the next one.
  VZ_TRY(enter("GetDirectMQMessages", Line({"GetDirectMQMessages", channelName})));
  auto it = queued_.find(channelName);
  // A wait that sees no message ends with its deadline.
  if (it == queued_.end() || it->second.empty()) return Failure(ErrDeadlineExceeded);
  // A fetch takes the whole queue: after offsets 1 and 2 are published, the first fetch returns
  // both and a second one finds nothing. This differs from RecordingMaster, which returns its list
  // every time.
  auto messages = std::move(it->second);
  queued_.erase(it);
  return messages;
}

Result<void> RecordingWorker::Configure(const Context&, const std::string& jwtSecret) {
  std::lock_guard lock(mu_);
  // On an injected failure the secret stays as it was, though the line already shows the one that
  // was sent.
  VZ_TRY(enter("Configure", Line({"Configure", jwtSecret})));
  secret_ = jwtSecret;
  return Ok();
}

Result<void> RecordingWorker::Health(const Context&) {
  std::lock_guard lock(mu_);
  return enter("Health", "Health");
}

// A token counts only for the channel it was set on, and a channel without one refuses every
// token, even an empty one. The check is not recorded.
bool RecordingWorker::IsDirectMQTokenValid(std::string_view channel, std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = channel_tokens_.find(channel);
  return it != channel_tokens_.end() && it->second == token;
}

Result<void> RecordingWorker::SetDirectMQTopicToken(const Context&, const std::string& channelName,
                                                    const std::string& token, Duration tokenTTL) {
  std::lock_guard lock(mu_);
  VZ_TRY(enter("SetDirectMQTopicToken", Line({"SetDirectMQTopicToken", channelName, token, Ns(tokenTTL)})));
  // Replaces the channel's earlier token, which stops being valid at once. The lifetime is only
  // written to the line; nothing here lets a token expire.
  channel_tokens_[channelName] = token;
  return Ok();
}

Result<void> RecordingWorker::StartTask(const Context&, const client::StartTaskRequest& data) {
  std::lock_guard lock(mu_);
  VZ_TRY(enter("StartTask", Line({"StartTask", J(data)})));
  // Checked after enter, so a request without an ID is still recorded, and an injected failure
  // takes precedence over this error.
  if (data.ID.empty()) return Failure(WithMessage(client::BadRequestError, "missing ID"));
  tasks_.insert(data.ID);  // the same ID again changes nothing
  return Ok();
}

Result<void> RecordingWorker::StopTask(const Context&, const std::string& taskID) {
  std::lock_guard lock(mu_);
  VZ_TRY(enter("StopTask", Line({"StopTask", taskID})));
  // erase returns the number of tasks removed, so stopping an unknown task, or the same task
  // twice, gives a 404 that names it.
  if (tasks_.erase(taskID) == 0) return Failure(client::NewStatusError(404, fmt::format("task '{}' not found", taskID)));
  return Ok();
}

}  // namespace vivodareze::services::server::testing
