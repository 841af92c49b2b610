// What the send-shard state machine needs of the worker's local cluster
// service: the cluster mode, the DB servers' reboot IDs, and the shared
// write-ahead-log reader of a DB server and database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/sorveldb/replication_types.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/cluster/logger_monitor.h"

namespace vivodareze::services::cluster {
class Cluster;
}

namespace vivodareze::tasks::shard {

// A listener of a WAL source.
class WALListener {
 public:
  virtual ~WALListener() = default;
  // Removes the listener; its end is not told after this returns.
  virtual void Stop() = 0;
};

// The events of one DB server's log that pass a filter, from a tick on.
class WALSource {
 public:
  virtual ~WALSource() = default;
  // Registers a listener that sends the batches after `from` that pass the
  // filter into the queue, and returns at once: nothing waits for them.
  // When the source ends the listener by itself, `ended` is called once
  // (quick: it may run under the source's lock) with the source's error, or
  // none when it ended without one; the queue is closed then. The listener
  // holds the source.
  virtual Result<std::shared_ptr<WALListener>> Listen(int64_t server_id, sorveldb::Tick from,
                                                      services::cluster::LoggerEventPredicate filter,
                                                      std::shared_ptr<services::cluster::LoggerEventBatchQueue> batches,
                                                      std::function<void(Error)> ended) = 0;
};

class ShardCluster {
 public:
  virtual ~ShardCluster() = default;
  // "full", "resilient-single", or empty while not known.
  virtual std::string Mode() const = 0;
  // The server's reboot ID and whether it is known.
  virtual std::pair<int64_t, bool> GetRebootID(const std::string& server_id) const = 0;
  // The log reader of the server and database; fails with a cause of
  // services::cluster::ErrServerRebooted when the server rebooted since the
  // given reboot ID.
  virtual Result<std::shared_ptr<WALSource>> GetLoggerMonitor(const Context& ctx, const std::string& server_id,
                                                              const std::string& database, int64_t reboot_id) = 0;
};

// The logger monitor as a WAL source.
std::shared_ptr<WALSource> NewLoggerMonitorSource(std::shared_ptr<services::cluster::LoggerMonitor> monitor);

// The worker's cluster service.
std::shared_ptr<ShardCluster> NewServiceShardCluster(std::shared_ptr<services::cluster::Cluster> cluster);

}  // namespace vivodareze::tasks::shard
