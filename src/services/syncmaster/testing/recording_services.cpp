/*
 * Plays all the leader's services with one object: Services() hands it out in six roles, and most
 * calls append a line of text to one shared journal and return a canned answer. Because the
 * journal is shared, it shows the order of calls across services. Setters such as FailInitialize,
 * SetTopicsInUse and SetIncoming shape later answers, so they must run before the calls they are
 * meant to affect. Background loops record their start and then block until their context ends.
 * The journal and the configured values are guarded by mu_, while the number of running loops is
 * kept in running_.
 */
#include "services/syncmaster/testing/recording_services.h"

#include "client/status_error.h"
#include "platform/runtime/loop_gauge.h"

namespace vivodareze::services::syncmaster::testing {

// The object must already be owned by a shared_ptr, otherwise shared_from_this throws
// std::bad_weak_ptr. Each of the six slots shares that ownership, so the recorder lives as long as
// any copy of the returned struct.
LeaderServices RecordingServices::Services() {
  auto self = shared_from_this();
  return LeaderServices{.mq = self,
                        .workers = self,
                        .tasks = self,
                        .synchronization = self,
                        .directMQ = self,
                        .directMQProxy = self};
}

// Returns a copy made under the lock, so a test can walk it while loops and requests keep
// appending.
std::vector<std::string> RecordingServices::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<std::string> RecordingServices::Entries(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& e : Journal()) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Drops the entries only. A configured failure, topics, counts and running loops stay as they are,
// which lets a test look at a later phase by itself.
void RecordingServices::ClearJournal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

// Holds one name at a time, and a later call replaces it. It must equal the text passed to Init:
// "mq", "workers", "tasks", "synchronization" or "directMQ". The proxy's Initialize does not go
// through Init and is unaffected.
void RecordingServices::FailInitialize(std::string service) {
  std::lock_guard lock(mu_);
  fail_ = std::move(service);
}

// Replaces both sets under one lock, so IsTopicInUse cannot see the new task topics next to the
// old synchronization topics.
void RecordingServices::SetTopicsInUse(std::set<std::string> tasks, std::set<std::string> synchronization) {
  std::lock_guard lock(mu_);
  taskTopics_ = std::move(tasks);
  syncTopics_ = std::move(synchronization);
}

// Takes mu_ itself, so call it before locking, never while holding the lock.
void RecordingServices::Add(std::string entry) {
  std::lock_guard lock(mu_);
  journal_.push_back(std::move(entry));
}

// Shared by the Initialize overloads that can be made to fail. The attempt is recorded before the
// verdict: after FailInitialize("tasks"), Init("tasks") leaves "init tasks" in the journal and
// fails with "tasks cannot start", while Init("mq") succeeds.
Result<void> RecordingServices::Init(const std::string& service) {
  Add("init " + service);
  std::lock_guard lock(mu_);
  if (fail_ == service) return Failure(Errorf("{} cannot start", service));
  return Ok();
}

// Body of the blocking loops. It does no work between the entry and the end of the context, and
// mu_ is free while it waits, so other calls can still be recorded.
void RecordingServices::Loop(const Context& ctx, const std::string& name) {
  Add("loop " + name);
  GaugedLoop loop(ctx);
  // Raised after the journal entry, so a reader that has just seen "loop cleanup" may still find
  // the count one short.
  running_.fetch_add(1);
  // The only case the loop parks on, so nothing but the end of the context wakes it and Park's
  // result carries no extra information.
  ContextCase done(ctx);
  (void)loop.Park({&done});
  // Reached only once the wait is over, so a count back at zero means the loops that were counted
  // have stopped waiting.
  running_.fetch_sub(1);
}

Result<void> RecordingServices::Initialize(const Context&, const MQServiceDeps&) { return Init("mq"); }
void RecordingServices::RunDeleteTopicsLoop(const Context& ctx) { Loop(ctx, "delete topics"); }
Result<client::MessageQueueConfigExt> RecordingServices::CreateMessageQueueConfig(const Context&) {
  Add("mq config");
  return client::MessageQueueConfigExt{};
}
// The suffix is 20 fixed characters, not a random one: "p-" gives the same 22-character name on
// each call. Tests that need distinct topics must use distinct prefixes.
Result<std::string> RecordingServices::CreateMessageQueueTopic(const Context&, const std::string& prefix) {
  Add("create topic " + prefix);
  return prefix + std::string(20, 'x');
}
Result<void> RecordingServices::EnsureMessageQueueTopic(const Context&, const std::string& topic) {
  Add("ensure topic " + topic);
  return Ok();
}

Result<void> RecordingServices::Initialize(const Context&, const WorkerServiceDeps&) { return Init("workers"); }
void RecordingServices::RunWorkerExpirationLoop(const Context& ctx) { Loop(ctx, "worker expiration"); }
void RecordingServices::RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator&) {
  Loop(ctx, "worker configuration");
}

// Fails for any ID, even one RegisterWorker has just returned, and leaves no entry. The error is
// built on client::NotFoundError, with the ID in its message.
Result<std::shared_ptr<client::API>> RecordingServices::WorkerClient(const Context&, const std::string& workerID) {
  return Failure(WithMessagef(client::NotFoundError, "worker '{}' not found", workerID));
}

Result<void> RecordingServices::Initialize(const Context&, const TaskServiceDeps&) { return Init("tasks"); }
void RecordingServices::RunAssignmentLoop(const Context& ctx) { Loop(ctx, "assignment"); }
void RecordingServices::RunCleanupLoop(const Context& ctx) { Loop(ctx, "cleanup"); }
void RecordingServices::TriggerUpdate() { Add("trigger assignment"); }
Result<void> RecordingServices::RemoveTaskAssignmentsTo(const Context&, const std::string& workerID) {
  Add("unassign " + workerID);
  return Ok();
}

Result<void> RecordingServices::Initialize(const Context&, logging::Service&, const synchronizationServiceConfig&) {
  return Init("synchronization");
}
// Records the call but does not keep the pointer, so the controller's lifetime does not matter
// here.
void RecordingServices::SetDBServer(cluster::DBServerController*) { Add("set dbserver"); }
void RecordingServices::RunSynchronizationLoop(const Context& ctx) { Loop(ctx, "synchronization"); }
void RecordingServices::RunUpdateMQConfig(const Context& ctx) { Loop(ctx, "update mq config"); }
Result<client::MessageQueueConfig> RecordingServices::RemoteMessageQueueConfig(const Context&,
                                                                               const std::string& targetID) {
  Add("remote mq config " + targetID);
  return client::MessageQueueConfig{};
}
void RecordingServices::FireUpdate() { Add("fire update"); }
void RecordingServices::FireAuthenticationTrigger() { Add("fire authentication"); }
// Sets the pair under one lock. The count feeds IncomingShardCount and CountShardsAndTargets; the
// endpoint is where CreateIncomingMasterClient connects, so set it before runIncomingOperation.
void RecordingServices::SetIncoming(int shards, std::string sourceEndpoint) {
  std::lock_guard lock(mu_);
  incomingShards_ = shards;
  sourceEndpoint_ = std::move(sourceEndpoint);
}
int RecordingServices::IncomingShardCount() {
  std::lock_guard lock(mu_);
  return incomingShards_;
}
Result<void> RecordingServices::Health(const Context&) {
  Add("health");
  return Ok();
}
Result<void> RecordingServices::SynchronizeShard(const Context&, const std::string& database,
                                                 const std::string& collection, int64_t shardIndex) {
  Add("synchronize shard " + database + " " + collection + " " + std::to_string(shardIndex));
  return Ok();
}

namespace {

// Gives shard entries one common form, such as "db users 3", which tests can match as text.
std::string Shard(const std::string& database, const std::string& collection, int64_t index) {
  return database + " " + collection + " " + std::to_string(index);
}

std::string Joined(const client::Endpoint& endpoint) {
  std::string out;
  for (const auto& e : endpoint) out += (out.empty() ? "" : ",") + e;
  return out;
}

// Each item brings its own leading space, so the result is appended straight to a label: "shard
// status" becomes "shard status r1:db users 3". With no entries the label stands alone.
std::string ShardEntries(const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += " " + e.RemoteID + ":" + Shard(e.Database, e.Collection, e.ShardIndex);
  return out;
}

}  // namespace

// The source is the same whatever details are asked for, and earlier Synchronize calls do not
// change it.
client::SyncInfo RecordingServices::Status(const client::GetSyncStatusDetails& details) {
  Add("status " + details.value);
  client::SyncInfo info;
  info.Source = client::Endpoint({"http://recorded-source:8629"});
  return info;
}
Result<client::SyncCompatibility> RecordingServices::CheckCompatibility(const Context&,
                                                                        const client::SynchronizationRequest& input,
                                                                        client::API&) {
  Add("check compatibility " + Joined(input.Source));
  return client::SyncCompatibility{.Warnings = {"recorded warning"}};
}
Result<client::ClusterConfiguration> RecordingServices::GetClusterConfiguration(const Context&, client::API&) {
  Add("cluster configuration");
  client::ClusterConfiguration config;
  config.DBServersCount = 7;
  return config;
}
Result<void> RecordingServices::Synchronize(const Context&, const client::SynchronizationRequest& input,
                                            client::API&) {
  Add("synchronize " + Joined(input.Source) + (input.IsForce() ? " force" : ""));
  return Ok();
}
// Reports an abort even when the request is not forced; Force changes only the journal entry.
Result<client::CancelSynchronizationResponse> RecordingServices::CancelSynchronization(
    const Context&, const client::CancelSynchronizationRequest& input) {
  Add("cancel synchronization " + input.TargetServerMode.value + (input.Force ? " force" : ""));
  return client::CancelSynchronizationResponse{.Aborted = true, .Message = "recorded"};
}
Result<void> RecordingServices::CreateSynchronizationBarrier(const Context&) {
  Add("create barrier");
  return Ok();
}
Result<void> RecordingServices::CancelSynchronizationBarrier(const Context&) {
  Add("cancel barrier");
  return Ok();
}
// Returns a status together with an empty Error: 5 shards in sync and 2 not, regardless of
// barriers created or cancelled before.
BarrierStatusResult RecordingServices::GetSynchronizationBarrierStatus(const Context&) {
  Add("barrier status");
  return {client::SynchronizationBarrierStatus{.InSyncShards = 5, .NotInSyncShards = 2}, Error()};
}
Result<void> RecordingServices::ResetShardSynchronization(const Context&, const std::string& database,
                                                          const std::string& collection, int64_t shardIndex) {
  Add("reset shard " + Shard(database, collection, shardIndex));
  return Ok();
}
Result<void> RecordingServices::CancelSynchronizeShard(const Context&, const std::string& database,
                                                       const std::string& collection, int64_t shardIndex) {
  Add("cancel shard " + Shard(database, collection, shardIndex));
  return Ok();
}
// Writes one journal line per call, however many shards it reports, so counting lines counts
// batches and not shards.
Result<void> RecordingServices::SynchronizeShardStatus(
    const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  Add("shard status" + ShardEntries(entries));
  return Ok();
}
Result<void> RecordingServices::UpdateIncomingSynchronizationStatus(
    const Context&, const client::UpdateIncomingSynchronizationStatusRequest& request) {
  Add("incoming status " + std::to_string(request.TotalNumberOfShards));
  return Ok();
}
Result<client::OutgoingSynchronizationResponse> RecordingServices::OutgoingSynchronization(
    const Context&, const client::OutgoingSynchronizationRequest& input) {
  Add("outgoing " + input.ID + " " + Joined(input.Target));
  return client::OutgoingSynchronizationResponse{};
}
Result<void> RecordingServices::CancelOutgoingSynchronization(const Context&, const std::string& remoteID,
                                                              const quorvex::v2::sorveldb::shared::ServerMode& mode) {
  Add("cancel outgoing " + remoteID + " " + mode.value);
  return Ok();
}
Result<void> RecordingServices::CreateOutgoingSynchronizationBarrier(const Context&, const std::string& remoteID) {
  Add("create outgoing barrier " + remoteID);
  return Ok();
}
Result<void> RecordingServices::CancelOutgoingSynchronizationBarrier(const Context&, const std::string& remoteID) {
  Add("cancel outgoing barrier " + remoteID);
  return Ok();
}
// The two channel names come last, control before data: "outgoing shard r1 db users 3 ctl dat".
// OutgoingResetShardSynchronization uses the same order after its own label.
Result<void> RecordingServices::OutgoingSynchronizeShard(const Context&, const std::string& remoteID,
                                                         const std::string& database, const std::string& collection,
                                                         int64_t shardIndex, const std::string& control,
                                                         const std::string& data) {
  Add("outgoing shard " + remoteID + " " + Shard(database, collection, shardIndex) + " " + control + " " + data);
  return Ok();
}
Result<void> RecordingServices::CancelOutgoingSynchronizeShard(const Context&, const std::string& remoteID,
                                                               const std::string& database,
                                                               const std::string& collection, int64_t shardIndex) {
  Add("cancel outgoing shard " + remoteID + " " + Shard(database, collection, shardIndex));
  return Ok();
}
Result<void> RecordingServices::OutgoingSynchronizeShardStatus(
    const Context&, const std::vector<client::SynchronizationShardStatusRequestEntry>& entries) {
  Add("outgoing shard status" + ShardEntries(entries));
  return Ok();
}
Result<void> RecordingServices::OutgoingResetShardSynchronization(const Context&, const std::string& remoteID,
                                                                  const std::string& database,
                                                                  const std::string& collection, int64_t shardIndex,
                                                                  const std::string& control,
                                                                  const std::string& data) {
  Add("outgoing reset shard " + remoteID + " " + Shard(database, collection, shardIndex) + " " + control + " " +
      data);
  return Ok();
}
void RecordingServices::SetOutgoingTargets(int targets) {
  std::lock_guard lock(mu_);
  outgoingTargets_ = targets;
}
// Reads both numbers under one lock. They come from separate setters, SetIncoming and
// SetOutgoingTargets, so a test has to call both to control the whole answer.
SynchronizationServiceAPI::Counts RecordingServices::CountShardsAndTargets() {
  std::lock_guard lock(mu_);
  return {incomingShards_, outgoingTargets_};
}
// Really runs the operation, against a client for the endpoint given to SetIncoming. The
// precondition is not evaluated, so the operation runs whatever it would have said. The entry is
// written first and stays even if no client can be made.
Result<void> RecordingServices::runIncomingOperation(const Context& ctx, const IncomingOperation& operation,
                                                     const IncomingPrecondition&) {
  Add("incoming operation");
  auto source = CreateIncomingMasterClient();
  if (!source) return Failure(source.error());
  // Set up after the error check because it dereferences the client. It closes the client once the
  // operation has returned, also if that failed, and drops the close result so the caller gets the
  // operation's own.
  Defer close([&] { (void)(*source)->Close(); });
  return operation(ctx, **source);
}
// Builds a new client on each call, which the caller has to close. It locks mu_ to read the
// endpoint, so it must be called without the lock.
Result<std::shared_ptr<client::API>> RecordingServices::CreateIncomingMasterClient() {
  std::lock_guard lock(mu_);
  return client::NewVivodaRezeClient({sourceEndpoint_}, true, false, {.JWTSecret = "source-secret"}, nullptr);
}

// A topic counts as in use if either set holds it. The query leaves no journal entry.
bool RecordingServices::IsTopicInUse(const std::string& topic) {
  std::lock_guard lock(mu_);
  return taskTopics_.contains(topic) || syncTopics_.contains(topic);
}

Result<void> RecordingServices::Initialize(const Context&, const DirectMQServiceDeps&) { return Init("directMQ"); }
void RecordingServices::RemoveExpiredTokenLoop(const Context& ctx) { Loop(ctx, "remove expired tokens"); }
// Each call yields the same 64-character token with a six-hour lifetime, so tokens cannot be used
// to tell callers apart.
Result<client::DirectMQToken> RecordingServices::CreateDirectMQToken(const Context&) {
  Add("create token");
  return client::DirectMQToken{std::string(64, 'a'), hours(6)};
}

// Checks that the master interface can produce a client, then lets that client go. A failure there
// becomes the result of Initialize, with "proxy init" already recorded.
Result<void> RecordingServices::Initialize(logging::Service&, client::ClientCache&, directMQProxyMasterAPI& master) {
  Add("proxy init");
  auto c = master.CreateMasterClient();
  if (!c) return Failure(c.error());
  return Ok();
}
// Returns at once, as does RunMaintainWorkerCache below. Neither waits for the context or counts
// in running_, unlike the methods built on Loop.
void RecordingServices::RunSynchronizeMasterEndpoints(const Context&) { Add("proxy master endpoints"); }
void RecordingServices::RunMaintainWorkerCache(const Context&) { Add("proxy worker cache"); }

// Hands out the ID "w-1" to each caller and stores nothing: two registrations share the ID, and
// RegisteredWorker("w-1") still answers not found. Only the endpoint reaches the journal.
Result<client::WorkerRegistrationResponse> RecordingServices::RegisterWorker(const Context&,
                                                                             const std::string& endpoint,
                                                                             const std::string&, const std::string&,
                                                                             const std::string&) {
  Add("register worker " + endpoint);
  client::WorkerRegistrationResponse r;
  r.Registration.ID = "w-1";
  return r;
}
Result<void> RecordingServices::UnregisterWorker(const Context&, const std::string& workerID, bool expired) {
  Add("unregister worker " + workerID + (expired ? " expired" : ""));
  return Ok();
}
Result<client::WorkerRegistration> RecordingServices::RegisteredWorker(const std::string& workerID) const {
  return Failure(WithMessagef(client::NotFoundError, "worker '{}' not found", workerID));
}
// The results are labelled text, "CERT host" and "KEY host", not parseable certificates. The
// method is const and Add is not, so no entry is written.
Result<WorkerCertificate> RecordingServices::CreateWorkerTLSCertificate(const std::string& host) const {
  return WorkerCertificate{"CERT " + host, "KEY " + host};
}

// Ignores the predicates and returns exactly one task. TasksByChannel and TasksByID build on this,
// so changing the ID or data channel here means changing the strings they compare with.
std::vector<client::TaskInfo> RecordingServices::Tasks(const std::vector<TaskPredicate>&) const {
  client::TaskInfo t;
  t.ID = "leader-task";
  t.Task.Type = tasks::TaskTypeSendShard;
  t.Task.Channels.Data = "leader-channel";
  return {t};
}
std::vector<client::TaskInfo> RecordingServices::TasksByChannel(const std::string& channel) const {
  return channel == "leader-channel" ? Tasks() : std::vector<client::TaskInfo>{};
}
// Taking front() needs no check because Tasks returns one element on each call.
std::optional<client::TaskInfo> RecordingServices::TasksByID(const std::string& taskID) const {
  if (taskID != "leader-task") return std::nullopt;
  return Tasks().front();
}
Result<void> RecordingServices::TaskCompleted(const Context&, const std::string& taskID,
                                              const client::TaskCompletedRequest&) {
  Add("task completed " + taskID);
  return Ok();
}
// Records whole seconds, and the cast cuts off the rest: 90 s gives "message timeout 90" and 1500
// ms gives "message timeout 1".
Result<void> RecordingServices::SetMessageTimeout(const Context&, Duration timeout) {
  Add("message timeout " + std::to_string(std::chrono::duration_cast<seconds>(timeout).count()));
  return Ok();
}

// Gives the same token back with a fresh six-hour lifetime. The entry does not include the token,
// so a test must check it in the answer.
Result<client::DirectMQToken> RecordingServices::RenewDirectMQToken(const Context&, const std::string& token) {
  Add("renew token");
  return client::DirectMQToken{token, hours(6)};
}
// Returns the parent token itself rather than a new one, so parent and clone are equal here.
Result<client::DirectMQToken> RecordingServices::CloneDirectMQToken(const Context&, const std::string& parent) {
  Add("clone token");
  return client::DirectMQToken{parent, hours(6)};
}
Result<client::DirectMQTopicEndpoint> RecordingServices::GetDirectMQTopicEndpoint(const Context&,
                                                                                  const std::string& channel,
                                                                                  const std::string&,
                                                                                  const std::string&, uint64_t) {
  Add("topic endpoint " + channel);
  return client::DirectMQTopicEndpoint{.Token = "channel-token", .TokenTTL = hours(6)};
}

// Returns the same single message at offset 7 for any channel. CommitDirectMQMessage only records
// the offset, so fetching again after "commit c 7" yields that message once more.
Result<std::vector<server::DirectMQMessage>> RecordingServices::GetDirectMQMessages(const Context&,
                                                                                    const std::string& channel) {
  Add("fetch " + channel);
  return std::vector<server::DirectMQMessage>{
      {.Offset = 7, .Message = std::make_shared<const std::string>(R"({"from":"proxy"})")}};
}
Result<void> RecordingServices::CommitDirectMQMessage(const Context&, const std::string& channel, int64_t offset) {
  Add("commit " + channel + " " + std::to_string(offset));
  return Ok();
}

}  // namespace vivodareze::services::syncmaster::testing
