/*
 * Sets up an emulated cluster holding a single-shard collection and plays the cluster service for
 * its DB servers. EmulatedSource::Start brings up the cluster, gives each DB server a reboot ID
 * and makes the database and collection. Test writes then go through the emulator's data
 * interface, while the machine's side reaches servers through clients made by ClientOf.
 * EmulatedShardCluster keeps reboot IDs and a cache of logger monitors under one mutex, and
 * setting a reboot ID empties that server's part of the cache. It refers to the cluster without
 * owning it, so it must not be used once the cluster is gone.
 */
#include "tasks/shard/testing/emulated_source.h"

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/client_config.h"
#include "services/cluster/db_servers.h"
#include "services/cluster/errors.h"

namespace vivodareze::tasks::shard::testing {

namespace sdb = ::vivodareze::sorveldb;
namespace cl = ::vivodareze::services::cluster;

namespace {

// Both sides share this constant: Start hands it to the emulator and SecretOnly hands it to the
// clients. Changing it on one side alone would break the match.
constexpr const char* kSecret = "shard-test-secret";

class SecretOnly final : public sdb::ClientAuthProvider {
 public:
  std::string GetJWTSecret() const override { return kSecret; }
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return ""; }
  void SetJWTSecret(std::string) override {}
};

// Makes a new client on each call, with the server's URL as its single endpoint, so that requests
// go to the server asked for. An unknown ID is an error.
Result<std::shared_ptr<sdb::Client>> ClientOf(emulator::Cluster& cluster, const std::string& server_id) {
  auto server = cluster.server(server_id);
  if (!server) return Failure(Errorf("no server {}", server_id));
  sdb::ClientConfig config;
  config.Auth = std::make_shared<SecretOnly>();
  config.Endpoints = {server->url};
  return sdb::InitSorvelDBClient(config);
}

// Keeps the answer's body in the error, so a failed set-up step tells the emulator's reason: 201
// and 202 give Ok, 409 gives an error.
Result<void> Ok2xx(const emulator::Reply& r) {
  if (r.status >= 300) return Failure(Errorf("emulator answered {}: {}", r.status, r.body));
  return Ok();
}

}  // namespace

cl::ServerModeState EmulatedShardCluster::ServerMode::GetServerMode() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Mode and time change together under the lock, so a reader cannot see a new mode with an old
// time. This mutex is separate from the cluster's, so reading the state does not wait for
// GetLoggerMonitor.
void EmulatedShardCluster::ServerMode::Set(std::string mode, Time at) {
  std::lock_guard lock(mu_);
  state_ = {std::move(mode), at};
}

std::string EmulatedShardCluster::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void EmulatedShardCluster::SetMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

void EmulatedShardCluster::SetServerMode(std::string mode) { serverMode_->Set(std::move(mode), clock_.Now()); }

// The flag tells an unknown server, {0, false}, from one whose stored ID happens to be 0.
std::pair<int64_t, bool> EmulatedShardCluster::GetRebootID(const std::string& server_id) const {
  std::lock_guard lock(mu_);
  auto it = reboots_.find(server_id);
  if (it == reboots_.end()) return {0, false};
  return {it->second, true};
}

// Works in two phases: under the lock it stores the new ID and moves the server's monitors out of
// the cache, then it stops them. Setting the same ID again also ends the monitors.
void EmulatedShardCluster::SetRebootID(const std::string& server_id, int64_t reboot_id) {
  std::vector<std::shared_ptr<cl::LoggerMonitor>> stopped;
  int64_t old = 0;
  {
    std::lock_guard lock(mu_);
    // A server seen for the first time is entered here with 0, so old is then 0.
    old = reboots_[server_id];
    reboots_[server_id] = reboot_id;
    // The cache key is {server, database}, so one server can have several monitors, and all of
    // them must go. erase returns the next element, hence the step forward only in the other
    // branch.
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if (it->first.first == server_id) {
        stopped.push_back(it->second);
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopped after the lock is released: a listener that reacts by asking for a reboot ID or a new
  // monitor needs mu_, which is not recursive.
  for (auto& m : stopped) m->stop(Wrapf(cl::ErrServerRebooted, "rebooted from {} to {}", old, reboot_id));
}

Result<std::shared_ptr<WALSource>> EmulatedShardCluster::GetLoggerMonitor(const Context&, const std::string& server_id,
                                                                          const std::string& database,
                                                                          int64_t reboot_id) {
  std::lock_guard lock(mu_);
  auto known = reboots_.find(server_id);
  if (known == reboots_.end()) return Failure(Errorf("unknown reboot ID for DB server {}", server_id));
  // The caller's reboot ID is checked against the stored one before the cache is touched, so an
  // error here leaves no entry behind.
  cl::EventMonitor life{known->second, {}};
  VZ_TRY(life.IsRebooted(reboot_id));
  // Makes an empty slot when there is none. If the client cannot be made, the slot stays null and
  // the next call tries again, so a null entry means "not made yet".
  auto& monitor = monitors_[{server_id, database}];
  if (!monitor) {
    auto client = ClientOf(cluster_, server_id);
    if (!client) return Failure(Wrap(client.error(), "GetDBServerClient failed"));
    cl::LoggerMonitorOptions o;
    o.clock = &clock_;
    o.wal = cl::WALSourceOf((*client)->Replication());
    // All monitors share this one object, so a single SetServerMode call reaches those already
    // running too.
    o.status = serverMode_;
    o.dbserver = server_id;
    o.database = database;
    monitor = std::make_shared<cl::LoggerMonitor>(std::move(o));
  }
  return NewLoggerMonitorSource(monitor);
}

Result<std::unique_ptr<EmulatedSource>> EmulatedSource::Start(Options options, Clock& clock) {
  // The constructor is private, so make_unique cannot be used. From here on, an early return
  // destroys s, and its destructor stops a cluster that has already started.
  std::unique_ptr<EmulatedSource> s(new EmulatedSource(std::move(options), clock));
  emulator::EmulatorOptions o;
  o.agents = 1;
  o.coordinators = 1;
  o.dbservers = s->options_.dbservers;
  o.jwt_secret = kSecret;
  o.data.docs_max_bytes = s->options_.docs_max_bytes;
  // An empty tail is answered soon; the monitor's own waits run on the clock.
  o.data.wal_wait = std::chrono::milliseconds(20);
  auto c = emulator::Cluster::Start(o);
  if (!c) return Failure(c.error());
  s->cluster_ = std::move(*c);
  s->shardCluster_ = std::make_shared<EmulatedShardCluster>(*s->cluster_, clock);
  // Without a stored ID, GetLoggerMonitor would refuse the server as unknown. Each DB server
  // therefore begins its first life with 1; coordinators get none.
  for (const auto& server : s->cluster_->servers()) {
    if (server.role == emulator::Role::kDBServer) s->shardCluster_->SetRebootID(server.id, 1);
  }
  // The database must exist before CreateCollection, which sends its request to it. The name goes
  // into the JSON text as it is, {"name":"shop"} by default, so it must need no escaping.
  VZ_TRY(Ok2xx(s->cluster_->data().CreateDatabase(R"({"name":")" + s->options_.database + R"("})")));
  auto shard = s->CreateCollection(s->options_.collection);
  if (!shard) return Failure(shard.error());
  s->shard_ = *shard;
  return s;
}

// The shard cluster goes first because it refers to the cluster. A pointer taken from
// shardClusterPtr can outlive this object but must not be used after it. cluster_ is null when the
// emulator failed to start.
EmulatedSource::~EmulatedSource() {
  shardCluster_.reset();
  if (cluster_) cluster_->Stop();
}

Result<std::string> EmulatedSource::CreateCollection(const std::string& name) {
  VZ_TRY(Ok2xx(cluster_->data().CreateCollection(options_.database,
                                                 R"({"name":")" + name + R"(","numberOfShards":1})", false)));
  // Reads the shard back from the emulator, since its ID is not chosen here. Any count but 1 is an
  // error, so callers can treat collection and shard as a pair.
  auto shards = cluster_->data().ShardsOf(options_.database, name);
  if (shards.size() != 1) return Failure(Errorf("collection {} has {} shards", name, shards.size()));
  return shards[0];
}

// Takes the first server in the shard's list as leader, asking the emulator each time so that a
// change of leader shows. The result is empty when the shard is unknown or has no servers.
std::string EmulatedSource::LeaderID() {
  auto s = cluster_->data().GetShard(shard_);
  return s && !s->servers.empty() ? s->servers.front() : std::string();
}

// Picks the first match in the cluster's order. With dbservers = 1 and that server's own ID, the
// result is empty.
std::string EmulatedSource::OtherDBServer(const std::string& id) {
  for (const auto& s : cluster_->servers()) {
    if (s.role == emulator::Role::kDBServer && s.id != id) return s.id;
  }
  return {};
}

Result<std::shared_ptr<ShardLeader>> EmulatedSource::Leader(const std::string& server_id) {
  auto client = ClientOf(*cluster_, server_id);
  if (!client) return Failure(client.error());
  return NewClientShardLeader(*client);
}

Result<std::shared_ptr<sdb::Replication>> EmulatedSource::Replication(const std::string& server_id) {
  auto client = ClientOf(*cluster_, server_id);
  if (!client) return Failure(client.error());
  return (*client)->Replication();
}

Result<std::shared_ptr<sdb::Client>> EmulatedSource::ServerClient(const std::string& server_id) {
  return ClientOf(*cluster_, server_id);
}

std::string EmulatedSource::CoordinatorID() {
  for (const auto& s : cluster_->servers()) {
    if (s.role == emulator::Role::kCoordinator) return s.id;
  }
  return {};
}

Result<void> EmulatedSource::Insert(const std::string& collection, const std::string& json_list) {
  return Ok2xx(cluster_->data().InsertDocuments("", options_.database, collection, json_list, emulator::WriteOptions{}));
}

Result<void> EmulatedSource::Remove(const std::string& collection, const std::string& key) {
  return Ok2xx(cluster_->data().RemoveDocuments("", options_.database, collection, key, "", emulator::WriteOptions{}));
}

Result<void> EmulatedSource::Truncate(const std::string& collection) {
  return Ok2xx(cluster_->data().TruncateCollection(options_.database, collection));
}

}  // namespace vivodareze::tasks::shard::testing
