#include "tasks/shard/shard_cluster.h"

#include "services/cluster/cluster.h"

namespace vivodareze::tasks::shard {
namespace {

class LoggerMonitorSource final : public WALSource {
 public:
  explicit LoggerMonitorSource(std::shared_ptr<services::cluster::LoggerMonitor> m) : m_(std::move(m)) {}
  Result<void> Listen(const Context& ctx, int64_t server_id, sorveldb::Tick from,
                      services::cluster::LoggerEventPredicate filter,
                      std::shared_ptr<services::cluster::LoggerEventBatchQueue> batches) override {
    return m_->Listen(ctx, server_id, std::move(from), std::move(filter), std::move(batches));
  }

 private:
  std::shared_ptr<services::cluster::LoggerMonitor> m_;
};

class ServiceShardCluster final : public ShardCluster {
 public:
  explicit ServiceShardCluster(std::shared_ptr<services::cluster::Cluster> c) : c_(std::move(c)) {}
  std::string Mode() const override { return c_->Mode(); }
  std::pair<int64_t, bool> GetRebootID(const std::string& server_id) const override {
    return c_->GetRebootID(server_id);
  }
  Result<std::shared_ptr<WALSource>> GetLoggerMonitor(const Context& ctx, const std::string& server_id,
                                                      const std::string& database, int64_t reboot_id) override {
    auto m = c_->GetLoggerMonitor(ctx, server_id, database, reboot_id);
    if (!m) return Failure(m.error());
    return NewLoggerMonitorSource(std::move(*m));
  }

 private:
  std::shared_ptr<services::cluster::Cluster> c_;
};

}  // namespace

std::shared_ptr<WALSource> NewLoggerMonitorSource(std::shared_ptr<services::cluster::LoggerMonitor> monitor) {
  return std::make_shared<LoggerMonitorSource>(std::move(monitor));
}

std::shared_ptr<ShardCluster> NewServiceShardCluster(std::shared_ptr<services::cluster::Cluster> cluster) {
  return std::make_shared<ServiceShardCluster>(std::move(cluster));
}

}  // namespace vivodareze::tasks::shard
