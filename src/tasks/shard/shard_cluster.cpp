/*
 * Adapts the worker's cluster service and its logger monitor to the interfaces the send-shard
 * state machine streams through. The cluster adapter hands out a source around a monitor, and the
 * source's Listen hands out a listener around one registration. The adapters add no locking or
 * state of their own beyond shared ownership of what they wrap.
 */
#include "tasks/shard/shard_cluster.h"

#include "services/cluster/cluster.h"

namespace vivodareze::tasks::shard {
namespace {

class MonitorListener final : public WALListener {
 public:
  MonitorListener(std::shared_ptr<services::cluster::LoggerMonitor> m,
                  std::shared_ptr<services::cluster::LoggerMonitor::Registration> r)
      : m_(std::move(m)), r_(std::move(r)) {}
  // Dropping the last reference also ends the registration. After an explicit Stop this calls
  // Remove a second time, so Remove has to tolerate repeated calls.
  ~MonitorListener() override { Stop(); }
  void Stop() override { r_->Remove(); }

 private:
  // Must stay declared before r_: members are destroyed in reverse order, so r_ is released while
  // the monitor is still held.
  std::shared_ptr<services::cluster::LoggerMonitor> m_;  // outlives the registration
  std::shared_ptr<services::cluster::LoggerMonitor::Registration> r_;
};

class LoggerMonitorSource final : public WALSource {
 public:
  explicit LoggerMonitorSource(std::shared_ptr<services::cluster::LoggerMonitor> m) : m_(std::move(m)) {}
  Result<std::shared_ptr<WALListener>> Listen(int64_t server_id, sorveldb::Tick from,
                                              services::cluster::LoggerEventPredicate filter,
                                              std::shared_ptr<services::cluster::LoggerEventBatchQueue> batches,
                                              std::function<void(Error)> ended) override {
    auto r = m_->AddListener(server_id, std::move(from), std::move(filter), std::move(batches), std::move(ended));
    if (!r) return Failure(r.error());
    // m_ is copied, not moved: the source can register further listeners, and each listener keeps
    // the monitor alive after the source is dropped.
    return std::shared_ptr<WALListener>(std::make_shared<MonitorListener>(m_, std::move(*r)));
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
    // The error is passed on unwrapped, so the state machine can still match ErrServerRebooted and
    // force a restart.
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
