/*
 * Builds two clusters with a cluster service and a direct queue each, and runs shard tasks between
 * them. Start brings up the source and then the target through startSide; startTask then gives a
 * task a publisher into its own side's queue and a remote queue on the other side's holder, so
 * data and control messages cross over loopback HTTP. Counting publishers and the recorded
 * statuses outlive the single tasks, so the counters and status queries cover restarts too. Tasks
 * have to end before the clusters they use, an order the destructor keeps.
 */
#include "tasks/shard/testing/shard_pair_bed.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "client/client_cache.h"
#include "platform/json/value.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/cluster/config.h"
#include "services/mqueue/direct/remote.h"
#include "services/mqueue/util/publisher.h"
#include "services/mqueue/util/publisher_log.h"
#include "tasks/shard/receive_shard_task.h"
#include "tasks/shard/send_shard_task.h"
#include "tasks/statemachine/control_message.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard::testing {
namespace {

// Given both to a side's cluster and to the worker config that connects to it, so the two have to
// stay the same value.
constexpr char kPairSecret[] = "shard-pair-jwt-secret";

// Makes an emulator's reply usable with VZ_TRY: a status of 300 and above becomes an error that
// carries the status and the body.
Result<void> Answered(const emulator::Reply& r) {
  if (r.status >= 300) return Failure(Errorf("emulator answered {}: {}", r.status, r.body));
  return Ok();
}

}  // namespace

// ---- CountingPublisher ----

void CountingPublisher::count(tasks::statemachine::Messenger& m) {
  // Data types and control commands share one map. That works because a bed gives each task a
  // publisher for one channel, which keeps the two kinds of code apart. A message that is neither
  // kind counts under 0.
  int64_t code = 0;
  if (auto* d = dynamic_cast<tasks::statemachine::DataMessage*>(&m)) code = d->Header.Type;
  if (auto* c = dynamic_cast<tasks::statemachine::ControlMessage*>(&m)) code = c->Header.Command;
  // Read before the lock is taken, so that waiting for another thread does not push the recorded
  // time back.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // The time is stored only when the count goes from 0 to 1; later messages of the code leave it
  // as it is.
  if (++counts_[code] == 1) first_[code] = now;
}

Result<void> CountingPublisher::PublishMessage(tasks::statemachine::Messenger& m) {
  auto r = inner_->PublishMessage(m);
  // Counted only on success, so a refused message that the caller publishes again counts once.
  if (r) count(m);
  return r;
}

Result<void> CountingPublisher::PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) {
  auto r = inner_->PublishWithRetryMessage(ctx, m);
  // One call counts as one message, however many attempts the inner publisher needed for it.
  if (r) count(m);
  return r;
}

int64_t CountingPublisher::Count(int64_t code) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<std::chrono::steady_clock::time_point> CountingPublisher::FirstPublished(int64_t code) const {
  std::lock_guard lock(mu_);
  auto it = first_.find(code);
  if (it == first_.end()) return std::nullopt;
  return it->second;
}

std::string ShardComparison::Summary() const {
  // Joins at most five keys, which keeps a failure message readable when thousands differ; the
  // numbers printed beside them are still the full sizes.
  auto first = [](const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size() && i < 5; ++i) out += (i ? ", " : "") + keys[i];
    return out;
  };
  return fmt::format("source {} documents, target {}; missing {} ({}); extra {} ({}); different {} ({})",
                     sourceDocuments, targetDocuments, missing.size(), first(missing), extra.size(), first(extra),
                     different.size(), first(different));
}

// The pattern is picked by i % 5 and the number stays in the key, so keys are distinct: 5 gives
// k5, 6 gives k:6@x, 7 gives k(7)+y. PairDocuments puts the key into JSON text unescaped, so a
// pattern must not hold a double quote or a backslash.
std::string PairKey(int i) {
  static constexpr const char* kPatterns[] = {"k{}", "k:{}@x", "k({})+y", "k{}.-_=;$!*'%", "K,{},Z"};
  return fmt::format(fmt::runtime(kPatterns[i % 5]), i);
}

// Fills one list at a time and closes it when it holds per_list documents: 0 to 2500 with 1000 per
// list gives lists of 1000, 1000 and 500. An empty range gives no list at all.
std::vector<std::string> PairDocuments(int from, int to, int version, int per_list) {
  std::vector<std::string> lists;
  std::string list;
  int in_list = 0;
  for (int i = from; i < to; ++i) {
    list += in_list == 0 ? "[" : ",";
    // Document 0 is a multiple of 997 as well, so a range from 0 starts with a large document,
    // followed by 997, 1994 and so on.
    const size_t padding = i % 997 == 0 ? 70'000 : 40;
    // The padding letter moves with the version: document 3 is filled with d in version 0 and with
    // e in version 1. After 26 versions the letter returns, but the field v still tells them
    // apart. In the raw string the backslashes belong to the JSON text, as does the trailing zero
    // of 2.50.
    list += fmt::format(R"({{"_key":"{}","n":{},"v":{},"text":"{}","nested":{{"a":[1,2.50,"\u00e9\"x"]}}}})",
                        PairKey(i), i, version, std::string(padding, static_cast<char>('a' + (i + version) % 26)));
    if (++in_list == per_list) {
      lists.push_back(list + "]");
      list.clear();
      in_list = 0;
    }
  }
  // Closes the last, partly filled list; without this the remainder after the last full list would
  // be lost.
  if (in_list > 0) lists.push_back(list + "]");
  return lists;
}

// ---- ShardPairBed ----

Result<std::unique_ptr<ShardPairBed>> ShardPairBed::Start(ShardPairOptions options) {
  // The bed is owned from here on, so when a later step fails its destructor takes down whatever
  // was already started.
  std::unique_ptr<ShardPairBed> bed(new ShardPairBed(std::move(options)));
  logging::LoggerOutputOptions lo;
  lo.Stderr = false;
  auto logs = logging::NewService("error", lo);
  if (!logs) return Failure(logs.error());
  bed->serviceLogs_ = *logs;
  VZ_TRY(bed->startSide(bed->source_, 0x100000));
  // The first revisions lie far apart because Compare checks revisions: with equal starts, a
  // revision given out by the target could happen to match the source's. They reach only emulators
  // in this process; startProcessSide does not use them.
  VZ_TRY(bed->startSide(bed->target_, 0x7000000000));
  return bed;
}

Result<void> ShardPairBed::startProcessSide(Side& side) {
  auto process = EmulatorProcess::Start(
      {.binary = options_.emulatorBinary, .dbservers = options_.dbservers, .jwt_secret = kPairSecret});
  if (!process) return Failure(process.error());
  side.process = std::move(*process);
  VZ_TRY(side.process->Call("POST", "/_db/_system/_api/database", fmt::format(R"({{"name":"{}"}})", options_.database)));
  const std::string db = "/_db/" + options_.database;
  // A name with a leading underscore is taken for a system collection, which comes with the
  // database and is not created here.
  if (!options_.collection.starts_with("_")) {
    VZ_TRY(side.process->Call(
        "POST", db + "/_api/collection",
        fmt::format(R"({{"name":"{}","numberOfShards":{}}})", options_.collection, options_.shards)));
  }
  auto answer = side.process->Call("GET", db + "/_api/collection/" + options_.collection + "/shards");
  if (!answer) return Failure(answer.error());
  auto parsed = json::Parse(*answer);
  if (!parsed) return Failure(parsed.error());
  const json::Value* shards = parsed->Find("shards");
  // Insists on the exact number of shards, since tasks are later addressed by shard index. The
  // first shard listed becomes the one that the single sender and receiver work on.
  if (shards == nullptr || shards->items().size() != static_cast<size_t>(options_.shards)) {
    return Failure(Errorf("the collection's shards: {}", *answer));
  }
  side.shard = shards->items()[0].string();
  return Ok();
}

// Goes from the cluster to the worker's service, then to the local queue and its holder, and last
// to the database, the collection and the wait for the mode. A cluster in its own process has its
// collection made at the start, one in this process only after the holder runs.
Result<void> ShardPairBed::startSide(Side& side, uint64_t first_revision) {
  std::vector<std::string> coordinators;
  if (!options_.emulatorBinary.empty()) {
    VZ_TRY(startProcessSide(side));
    coordinators = side.process->Coordinators();
  } else {
    emulator::EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = options_.dbservers;
    o.jwt_secret = kPairSecret;
    o.followers_redirect = false;
    o.agency.poll_wait = std::chrono::milliseconds(200);
    o.data.docs_max_bytes = options_.docs_max_bytes;
    o.data.wal_wait = std::chrono::milliseconds(100);
    o.data.first_revision = first_revision;
    auto c = emulator::Cluster::Start(o);
    if (!c) return Failure(c.error());
    side.emulator = std::move(*c);
    coordinators = side.emulator->endpoints().coordinators;
  }

  auto config = std::make_shared<services::cluster::WorkerConfig>(services::cluster::WorkerConfigValues{
      .Endpoints = coordinators, .JWTSecret = kPairSecret, .MaxDocumentSize = 65536});
  auto cluster = services::cluster::NewCluster(config, *serviceLogs_);
  if (!cluster) return Failure(cluster.error());
  side.cluster = *cluster;
  // The lambda holds its own reference to the cluster service, and its context comes from
  // clusters_. Run goes on until that context is cancelled, which the destructor does before it
  // waits on this future.
  side.clusterRun = std::async(std::launch::async, [c = side.cluster, ctx = clusters_.ctx] { return c->Run(ctx, true); });

  services::mqueue::direct::LocalOptions local_options;
  // Reports the configured memory instead of the machine's, so that the queue's budget is the same
  // wherever the test runs: the default of 4 GiB leaves it 2 GiB.
  local_options.memory_info = [memory = options_.queueMemory] { return Result<uint64_t>(memory); };
  auto local = services::mqueue::direct::NewDirectMessageQueueLocal({33'554'432, 50}, nullptr, local_options);
  if (!local) return Failure(local.error());
  side.local = *local;
  // A fetch waits as long as a worker's does by default, so that idle
  // channels cost what they cost in a worker.
  services::mqueue::direct::testing::LoopbackHolder::Options holder_options;
  holder_options.fetch_timeout = std::chrono::seconds(5);
  auto holder = services::mqueue::direct::testing::LoopbackHolder::Start(side.local, holder_options);
  if (!holder) return Failure(holder.error());
  side.holder = std::move(*holder);

  // Only for an emulator in this process; startProcessSide has already made the collection and set
  // the shard otherwise.
  if (side.emulator) {
    auto& data = side.emulator->data();
    VZ_TRY(Answered(data.CreateDatabase(fmt::format(R"({{"name":"{}"}})", options_.database))));
    // A system collection (such as "_analyzers") comes with the database.
    if (data.ShardsOf(options_.database, options_.collection).empty()) {
      VZ_TRY(Answered(data.CreateCollection(
          options_.database,
          fmt::format(R"({{"name":"{}","numberOfShards":{}}})", options_.collection, options_.shards), false)));
    }
    auto shards = data.ShardsOf(options_.database, options_.collection);
    if (shards.size() != static_cast<size_t>(options_.shards)) {
      return Failure(Errorf("collection has {} shards", shards.size()));
    }
    side.shard = shards[0];
  }
  // The tasks start once the service knows the cluster (its mode and DB servers).
  for (int i = 0; i < 2000 && side.cluster->Mode().empty(); ++i) {
    // At most 2000 rounds of 5 ms, so about ten seconds before the start is given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (side.cluster->Mode().empty()) return Failure(New("the cluster service did not detect the cluster"));
  return Ok();
}

// Ends the tasks first, because they still use the queues, holders and cluster services. Then the
// services are cancelled and waited for before the emulators or processes that they talk to go
// away.
ShardPairBed::~ShardPairBed() {
  StopPairs();
  (void)stop(sender_);
  (void)stop(receiver_);
  clusters_.cancel();
  for (Side* side : {&source_, &target_}) {
    // Not valid when startSide failed before it launched the service.
    if (side->clusterRun.valid()) side->clusterRun.wait();
    side->holder.reset();
    if (side->emulator) side->emulator->Stop();
    side->process.reset();
  }
}

// Makes a queue that reads from the other side's holder over HTTP, authenticated with that
// holder's own master token. The client cache is made on first use and then shared by all remote
// queues of the bed.
Result<std::shared_ptr<services::mqueue::MessageQueue>> ShardPairBed::remoteOf(Side& other) {
  services::mqueue::direct::Config config;
  config.MasterEndpoint = client::ExternalEndpoints(client::Endpoint{other.holder->URL()});
  config.Authentication.Client.ClientToken = other.holder->options().master_token;
  if (!cache_) cache_ = std::make_shared<client::ClientCache>(RealClock());
  services::mqueue::direct::RemoteOptions remote;
  remote.budget = options_.receiveBudget;
  auto q = services::mqueue::direct::NewDirectMessageQueueRemote(Context::Background(), nullptr, cache_, config,
                                                                  remote);
  if (!q) return Failure(q.error());
  return std::shared_ptr<services::mqueue::MessageQueue>(*q);
}

// Sender and receiver derive their channel names from the same values, which is what makes them
// meet. With the defaults the first data channel is data-shop-orders-0-0, and after
// StartOnNewChannels it is data-shop-orders-0-1. Shard 0 keeps the plain task ID, while shard 3
// gets send-task-3.
ShardTaskConfig ShardPairBed::config(bool sender, int shard) const {
  ShardTaskConfig c;
  c.TaskID = sender ? "send-task" : "receive-task";
  if (shard > 0) c.TaskID += fmt::format("-{}", shard);
  c.TaskData.Type = sender ? tasks::TaskTypeSendShard : tasks::TaskTypeReceiveShard;
  c.TaskData.Channels.Data =
      fmt::format("data-{}-{}-{}-{}", options_.database, options_.collection, shard, generation_);
  c.TaskData.Channels.Control =
      fmt::format("control-{}-{}-{}-{}", options_.database, options_.collection, shard, generation_);
  // A cluster in its own process is reached over HTTP only and has no emulator object to ask, so a
  // fixed name stands for its ID.
  if (sender) c.TaskData.TargetID = target_.emulator ? target_.emulator->cluster_id() : "target-cluster";
  c.TaskData.Database = options_.database;
  c.TaskData.Collection = options_.collection;
  c.TaskData.ShardIndex = shard;
  c.TaskController = controller_;
  // Both tasks write into the one memory writer behind LogText; the component field tells their
  // lines apart.
  c.Log = log::Logger(log::LoggerOptions{.outputs = {{log::Format::kJSON, false, logs_}}})
              .WithLevel(log::Level::kInfo)
              .With()
              .Str("component", sender ? "task.send-shard" : "task.receive-shard")
              .Logger();
  c.ServerID = sender ? 1001 : 2002;
  c.ExcludeRootUserSync = !sender && options_.excludeRootUser;
  return c;
}

Result<ShardPairBed::Running> ShardPairBed::startTask(bool sender, int shard) {
  ShardTaskConfig c = config(sender, shard);
  Side& own = sender ? source_ : target_;
  Side& other = sender ? target_ : source_;
  // A task publishes into its own side's queue, the sender on the data channel and the receiver on
  // the control channel. The opposite channel is read through the remote queue.
  const std::string& topic = sender ? c.TaskData.Channels.Data : c.TaskData.Channels.Control;
  auto remote = remoteOf(other);
  auto publisher = services::mqueue::util::NewPublisher(own.local, topic, services::mqueue::util::NewNullPublisherLog());
  if (!remote) return Failure(remote.error());
  if (!publisher) return Failure(publisher.error());
  // The publisher stays in the list after its task has ended, so the message counts add up over
  // restarts.
  auto counting = std::make_shared<CountingPublisher>(NewQueuePublisher(*publisher));
  (sender ? dataPublishers_ : controlPublishers_).push_back(counting);
  ShardTaskDeps deps;
  deps.statusAPI = status_;
  // This form of shared_ptr points at the registerer but shares ownership of the whole cluster
  // service, so the registerer cannot outlive the service it belongs to.
  deps.inventoryRegisterer = std::shared_ptr<services::cluster::InventoryMonitorRegisterer>(
      own.cluster, &own.cluster->GetInventoryMonitorRegisterer());
  deps.remoteMQ = *remote;
  Running r;
  if (sender) {
    r.task = NewSendShardTask(c, std::move(deps), counting, NewServiceShardCluster(own.cluster));
  } else {
    r.task = NewReceiveShardTask(c, std::move(deps), own.cluster, own.cluster->Client(), counting);
  }
  // As the worker's task service runs a task: Run on a thread of its own,
  // then CleanUp, which reports the final status. The status loop ends with
  // Run and may not have passed on the last change by then (a task that
  // fails by itself ends at once), so only CleanUp makes it certain.
  r.run = std::async(std::launch::async, [t = r.task] {
    Result<void> result = t->Run();
    // A context of its own, because the task's may already be cancelled by now; CleanUp gets ten
    // seconds to report.
    CancelScope call(WithTimeout(Context::Background(), std::chrono::seconds(10)));
    (void)t->CleanUp(call.ctx());
    // Run's result is what the Stop methods answer; CleanUp's own result is dropped.
    return result;
  });
  return r;
}

// The old task is stopped before the new one is made, so two senders do not work on the same
// channels. When the start fails, the side is left without a task and StopSender answers nullopt.
Result<void> ShardPairBed::StartSender() {
  (void)stop(sender_);
  auto r = startTask(true, 0);
  if (!r) return Failure(r.error());
  sender_ = std::move(*r);
  return Ok();
}

Result<void> ShardPairBed::StartReceiver() {
  (void)stop(receiver_);
  auto r = startTask(false, 0);
  if (!r) return Failure(r.error());
  receiver_ = std::move(*r);
  return Ok();
}

Result<void> ShardPairBed::StartPair(int index) {
  // Shard 0 belongs to StartSender and StartReceiver, so with the default of one shard every index
  // is refused.
  if (index < 1 || index >= options_.shards) return Failure(Errorf("no shard {} for a further pair", index));
  for (bool sender : {true, false}) {
    auto r = startTask(sender, index);
    if (!r) return Failure(r.error());
    // Stored at once, so that if the receiver fails to start, its sender is still found and ended
    // by StopPairs.
    pairs_.push_back(std::move(*r));
  }
  return Ok();
}

void ShardPairBed::StopPairs() {
  // Cancelled all at once, then waited for: a thousand tasks stop in the
  // time of one.
  for (auto& r : pairs_) r.task->Stop(false);
  // Repeats the stop, this time with true, and waits for Run and CleanUp of each task.
  for (auto& r : pairs_) (void)stop(r);
  pairs_.clear();
}

// Later entries overwrite earlier ones of the same shard, so only the last status decides:
// initial-sync followed by running counts, running followed by anything else does not. Outgoing
// entries are skipped.
size_t ShardPairBed::StreamingShards() const {
  std::map<int64_t, bool> running;
  for (const auto& s : status_->Entries()) {
    if (!s.outgoing) running[s.entry.ShardIndex] = s.entry.Status.Status.value == "running";
  }
  size_t n = 0;
  for (const auto& [shard, yes] : running) n += yes ? 1 : 0;
  return n;
}

int ShardPairBed::QueueRequests() const {
  int n = 0;
  for (const Side* side : {&source_, &target_}) {
    if (side->holder) n += side->holder->Requests("messages") + side->holder->Requests("commit");
  }
  return n;
}

// Blocks until Run and the CleanUp after it are done. Taking the result uses up the future and the
// task is reset, so a second call answers nullopt instead of waiting on an empty future.
std::optional<Result<void>> ShardPairBed::stop(Running& r) {
  if (!r.task) return std::nullopt;
  r.task->Stop(true);
  Result<void> result = r.run.get();
  r.task.reset();
  return result;
}

Result<void> ShardPairBed::StartOnNewChannels() {
  (void)stop(sender_);
  (void)stop(receiver_);
  // Raised while both tasks are down and before either starts, so that both build their names from
  // the same generation. A task started in between would listen on a channel that its partner does
  // not use. Pairs already running keep the names they were started with.
  ++generation_;
  VZ_TRY(StartSender());
  return StartReceiver();
}

std::optional<Result<void>> ShardPairBed::StopSender() { return stop(sender_); }
std::optional<Result<void>> ShardPairBed::StopReceiver() { return stop(receiver_); }

// The future covers CleanUp as well, so this turns true only after the final status was reported.
// It is false before the first start and again after StopSender, which uses the future up.
bool ShardPairBed::SenderEnded() {
  return sender_.run.valid() && sender_.run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}
bool ShardPairBed::ReceiverEnded() {
  return receiver_.run.valid() && receiver_.run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Includes the senders made by StartPair, so with several shards this is the sum over all of them.
int64_t ShardPairBed::DataMessages(int64_t type) const {
  int64_t n = 0;
  for (const auto& p : dataPublishers_) n += p->Count(type);
  return n;
}

// Publishers are listed in the order of their start, which need not be the order of their first
// message of this type, so all of them are compared for the earliest time.
std::optional<std::chrono::steady_clock::time_point> ShardPairBed::FirstDataMessage(int64_t type) const {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& p : dataPublishers_) {
    if (auto t = p->FirstPublished(type); t && (!first || *t < *first)) first = t;
  }
  return first;
}

int64_t ShardPairBed::ControlMessages(int64_t command) const {
  int64_t n = 0;
  for (const auto& p : controlPublishers_) n += p->Count(command);
  return n;
}

// Drops only neighbouring repeats: running, running, initial-sync, running becomes running,
// initial-sync, running. With pairs started, the entries of all shards go into the one sequence.
std::vector<std::string> ShardPairBed::Statuses(bool outgoing) const {
  std::vector<std::string> out;
  for (const auto& s : status_->Entries()) {
    if (s.outgoing != outgoing) continue;
    const std::string& status = s.entry.Status.Status.value;
    if (out.empty() || out.back() != status) out.push_back(status);
  }
  return out;
}

// Each matching entry overwrites the answer, so the last one wins; without an entry of that
// direction the answer is false.
bool ShardPairBed::LastInSync(bool outgoing) const {
  bool in_sync = false;
  for (const auto& s : status_->Entries()) {
    if (s.outgoing == outgoing) in_sync = s.entry.Status.InSync;
  }
  return in_sync;
}

Result<void> ShardPairBed::Insert(emulator::Cluster& c, const std::string& json_list) {
  return Answered(c.data().InsertDocuments("", options_.database, options_.collection, json_list, {}));
}

// Uses the insert call with overwriting switched on, so it takes the same JSON lists as Insert and
// can be given keys that already exist.
Result<void> ShardPairBed::Replace(emulator::Cluster& c, const std::string& json_list) {
  emulator::WriteOptions o;
  o.overwrite = true;
  o.overwrite_mode = "replace";
  return Answered(c.data().InsertDocuments("", options_.database, options_.collection, json_list, o));
}

Result<void> ShardPairBed::Remove(emulator::Cluster& c, const std::string& key) {
  return Answered(c.data().RemoveDocuments("", options_.database, options_.collection, key, "", {}));
}

Result<void> ShardPairBed::Truncate(emulator::Cluster& c) {
  return Answered(c.data().TruncateCollection(options_.database, options_.collection));
}

// Goes through the source's cluster service rather than the emulator object, so it also reaches a
// cluster that runs in its own process.
Result<void> ShardPairBed::SetSourceReadOnly(bool read_only) {
  namespace v2 = ::vivodareze::quorvex::v2::sorveldb;
  CancelScope call(WithTimeout(Context::Background(), std::chrono::seconds(30)));
  auto r = source_.cluster->Client()->ClientV2()->SetServerMode(
      call.ctx(), read_only ? v2::shared::ServerModeReadOnly : v2::shared::ServerModeDefault);
  if (!r) return Failure(r.error());
  return Ok();
}

Result<std::string> ShardPairBed::Call(bool source, const std::string& method, const std::string& path,
                                       std::string body) {
  Side& side = source ? source_ : target_;
  if (!side.process) return Failure(New("the cluster runs in this process"));
  return side.process->Call(method, path, std::move(body));
}

// In this process the shard is asked directly; otherwise the coordinator's count of the collection
// is fetched and read from its JSON answer.
Result<size_t> ShardPairBed::DocumentCount(bool source) {
  Side& side = source ? source_ : target_;
  if (side.emulator) {
    auto n = side.emulator->data().ShardDocumentCount(side.shard);
    if (!n) return Failure(Errorf("no shard {}", side.shard));
    return *n;
  }
  auto answer = Call(source, "GET", fmt::format("/_db/{}/_api/collection/{}/count", options_.database, options_.collection));
  if (!answer) return Failure(answer.error());
  auto parsed = json::Parse(*answer);
  if (!parsed) return Failure(parsed.error());
  const json::Value* count = parsed->Find("count");
  // An answer without a usable count is a failure and not zero, which a waiting test could take
  // for an empty shard.
  if (count == nullptr || count->number_text().empty()) return Failure(Errorf("no count in {}", *answer));
  return static_cast<size_t>(std::strtoull(std::string(count->number_text()).c_str(), nullptr, 10));
}

// Two passes over the shards, which have to be in this process. With a, b and c on the source and
// b, a changed c and d on the target, the first pass finds a missing and c different, and the
// second finds d extra.
ShardComparison ShardPairBed::Compare() {
  ShardComparison out;
  auto source = source_.emulator->data().GetShard(source_.shard);
  auto target = target_.emulator->data().GetShard(target_.shard);
  if (!source || !target) return out;
  out.sourceDocuments = source->docs.size();
  out.targetDocuments = target->docs.size();
  for (const auto& [key, doc] : source->docs) {
    out.sourceBytes += doc.json->size();
    auto it = target->docs.find(key);
    if (it == target->docs.end()) {
      out.missing.push_back(key);
    } else if (it->second.rev != doc.rev || *it->second.json != *doc.json) {
      // A revision mismatch is enough, even when the bytes agree: a synchronized document has to
      // keep the source's revision.
      out.different.push_back(key);
    }
  }
  for (const auto& [key, doc] : target->docs) {
    if (!source->docs.contains(key)) out.extra.push_back(key);
  }
  return out;
}

// Both waits poll the shards' document counts, which cost nothing, and
// compare documents only once the counts agree: a whole comparison copies
// both shards under their clusters' locks and, repeated every few
// milliseconds, would hold up the very writes it waits for.
bool ShardPairBed::AwaitTargetDocuments(size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto target = target_.emulator->data().ShardDocumentCount(target_.shard);
    if (target && *target >= n) return true;
    // Checked after the count, so even a limit of zero looks at the shard once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ShardPairBed::AwaitEqual(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto source = source_.emulator->data().ShardDocumentCount(source_.shard);
    auto target = target_.emulator->data().ShardDocumentCount(target_.shard);
    if (source && target && *source == *target) {
      if (Compare().Equal()) return true;
      // Equal counts with different documents: changes still arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Reached only after a comparison has ended, so the wait can run past its limit by one
    // comparison and the pause after it.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vivodareze::tasks::shard::testing
