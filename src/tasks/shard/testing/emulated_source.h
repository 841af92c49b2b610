// The source side of a shard for tests of the send machine: an emulated
// cluster with one collection of one shard, its leader DB server as the
// machine reaches it (the real client over HTTP), and the cluster service's
// part: the mode, the DB servers' reboot IDs, and one logger monitor per DB
// server and database, as the service keeps them for the server's life.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cluster-emulator/cluster.h"
#include "platform/runtime/clock.h"
#include "services/cluster/logger_monitor.h"
#include "services/cluster/status_checker.h"
#include "tasks/shard/shard_cluster.h"
#include "tasks/shard/shard_leader.h"

namespace vivodareze::sorveldb {
class Client;
}

namespace vivodareze::tasks::shard::testing {

// The cluster service's part, over the emulated DB servers.
class EmulatedShardCluster final : public ShardCluster {
 public:
  EmulatedShardCluster(emulator::Cluster& cluster, Clock& clock) : cluster_(cluster), clock_(clock) {}

  std::string Mode() const override;
  std::pair<int64_t, bool> GetRebootID(const std::string& server_id) const override;
  Result<std::shared_ptr<WALSource>> GetLoggerMonitor(const Context& ctx, const std::string& server_id,
                                                      const std::string& database, int64_t reboot_id) override;

  void SetMode(std::string mode);
  // A new life of the server: its logger monitors end their listeners with
  // ErrServerRebooted and are made anew for the new reboot ID.
  void SetRebootID(const std::string& server_id, int64_t reboot_id);
  // The server mode the logger monitors report with every batch.
  void SetServerMode(std::string mode);

 private:
  class ServerMode final : public services::cluster::StatusChecker {
   public:
    services::cluster::ServerModeState GetServerMode() const override;
    void Set(std::string mode, Time at);

   private:
    mutable std::mutex mu_;
    services::cluster::ServerModeState state_{"default", Time(std::chrono::seconds(1))};
  };

  emulator::Cluster& cluster_;
  Clock& clock_;
  std::shared_ptr<ServerMode> serverMode_ = std::make_shared<ServerMode>();
  mutable std::mutex mu_;
  std::string mode_ = "full";
  std::map<std::string, int64_t> reboots_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<services::cluster::LoggerMonitor>> monitors_;
};

class EmulatedSource {
 public:
  struct Options {
    int dbservers = 2;
    // Bytes of documents in one answer of the key exchange.
    size_t docs_max_bytes = size_t{4} << 20;
    std::string database = "shop";
    std::string collection = "orders";
  };

  // Starts the cluster and makes the database and the collection (one shard).
  static Result<std::unique_ptr<EmulatedSource>> Start(Options options, Clock& clock);
  ~EmulatedSource();

  emulator::Cluster& cluster() { return *cluster_; }
  EmulatedShardCluster& shardCluster() { return *shardCluster_; }
  std::shared_ptr<EmulatedShardCluster> shardClusterPtr() { return shardCluster_; }
  const std::string& database() const { return options_.database; }
  const std::string& collection() const { return options_.collection; }
  const std::string& shard() const { return shard_; }
  // The shard's current leader.
  std::string LeaderID();
  // Another DB server than the given one.
  std::string OtherDBServer(const std::string& id);
  // The machine's view of a DB server (a real client to its URL).
  Result<std::shared_ptr<ShardLeader>> Leader(const std::string& server_id);
  // The replication interface of a DB server.
  Result<std::shared_ptr<sorveldb::Replication>> Replication(const std::string& server_id);
  // A client to one server of the cluster (a coordinator or a DB server).
  Result<std::shared_ptr<sorveldb::Client>> ServerClient(const std::string& server_id);
  // The ID of the first coordinator.
  std::string CoordinatorID();

  // Writes through a coordinator (a JSON list, or one key to remove).
  Result<void> Insert(const std::string& collection, const std::string& json_list);
  Result<void> Remove(const std::string& collection, const std::string& key);
  Result<void> Truncate(const std::string& collection);
  // Makes another collection of the database (one shard).
  Result<std::string> CreateCollection(const std::string& name);

 private:
  EmulatedSource(Options options, Clock& clock) : options_(std::move(options)), clock_(clock) {}

  Options options_;
  Clock& clock_;
  std::unique_ptr<emulator::Cluster> cluster_;
  std::shared_ptr<EmulatedShardCluster> shardCluster_;
  std::string shard_;
};

}  // namespace vivodareze::tasks::shard::testing
