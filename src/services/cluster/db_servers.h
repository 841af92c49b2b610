// The DB servers of the local cluster as the cluster health lists them.
//
// A server that drops out of the health, or whose endpoint cannot be read,
// stays in the list with an error for 24 h, so lookups of it say what is
// wrong instead of "not found" while the cluster is being repaired.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sorveldb/client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/url/url.h"
#include "quorvex/v2/sorveldb/server_info.h"
#include "services/cluster/logger_monitor.h"

namespace vivodareze::services::cluster {

struct ServerInfo {
  std::string ID;
  // Scheme, host and port only.
  url::URL Endpoint;
  std::string HostID;
  // The endpoint's parse error, or ErrServerIsGone.
  Error Err;
  // When Err was first seen; zero while there is none.
  Time errorTime{};

  // Same ID, endpoint and host, and the same error text (or both none).
  bool IsEqual(const ServerInfo& other) const;
  // Keeps errorTime in step with Err; true when the entry has been in error
  // for more than 24 h and is due for removal.
  bool AdjustErrorTime(Time now);
};

class ServersInfo : public std::vector<ServerInfo> {
 public:
  using std::vector<ServerInfo>::vector;
  // The first entry with the ID, else an empty record and false.
  std::pair<ServerInfo, bool> GetServerInfo(const std::string& id) const;
};

// The DB servers of a cluster health, in the table's order; an endpoint that
// does not parse is kept with its error (and counted as a failed update).
ServersInfo getDBServersFromHealth(const ::vivodareze::quorvex::v2::sorveldb::ClusterHealth& health);

// The logger monitors of one DB server's life (one reboot ID).
struct EventMonitor {
  int64_t rebootID = 0;
  std::map<std::string, std::shared_ptr<LoggerMonitor>> databasesMonitor;

  // ErrServerRebooted when the caller's reboot ID is older than this life.
  Result<void> IsRebooted(int64_t reboot_id) const;
};

// Who leads which shard, and how to reach a DB server.
class DBServerController {
 public:
  virtual ~DBServerController() = default;
  virtual Result<std::shared_ptr<sorveldb::Client>> GetDBServerClient(const Context& ctx,
                                                                          const std::string& server_id) = 0;
  struct ShardMaster {
    std::string shardID;
    ServerInfo server;
  };
  virtual Result<ShardMaster> GetShardMaster(const Context& ctx, const std::string& database,
                                             const std::string& collection, int shard_index) = 0;
};

}  // namespace vivodareze::services::cluster
