// Cluster administration through a coordinator: health, inventories, shard
// moves and the retirement of DB servers.
#pragma once

#include <memory>
#include <string_view>

#include "quorvex/cluster_inventory.h"
#include "quorvex/connection.h"
#include "quorvex/database.h"

namespace vivodareze::quorvex {

// The job-starting calls store the server's job id in the caller's slot when
// the context carries "sorveldb-jobIDResponse".
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual Result<void> CleanOutServer(const Context& ctx, std::string_view server_id) = 0;
  virtual Result<quorvex::DatabaseInventory> DatabaseInventory(const Context& ctx, const Database& db) = 0;
  virtual Result<ClusterHealth> Health(const Context& ctx) = 0;
  // Whether the server is among the cleaned-out servers.
  virtual Result<bool> IsCleanedOut(const Context& ctx, std::string_view server_id) = 0;
  // Only 202 is success: a move the server answers 200 was not started.
  virtual Result<void> MoveShard(const Context& ctx, const Collection& col, std::string_view shard,
                                 std::string_view from, std::string_view to) = 0;
  virtual Result<void> RemoveServer(const Context& ctx, std::string_view server_id) = 0;
  virtual Result<void> ResignServer(const Context& ctx, std::string_view server_id) = 0;
};

class ClusterAdmin : public Cluster {
 public:
  explicit ClusterAdmin(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<void> CleanOutServer(const Context& ctx, std::string_view server_id) override;
  Result<quorvex::DatabaseInventory> DatabaseInventory(const Context& ctx, const Database& db) override;
  Result<ClusterHealth> Health(const Context& ctx) override;
  Result<bool> IsCleanedOut(const Context& ctx, std::string_view server_id) override;
  Result<void> MoveShard(const Context& ctx, const Collection& col, std::string_view shard, std::string_view from,
                         std::string_view to) override;
  Result<void> RemoveServer(const Context& ctx, std::string_view server_id) override;
  Result<void> ResignServer(const Context& ctx, std::string_view server_id) override;
  Result<NumberOfServersResponse> NumberOfServers(const Context& ctx);

 private:
  ConnectionPtr conn_;
};

std::shared_ptr<ClusterAdmin> NewCluster(ConnectionPtr conn);

}  // namespace vivodareze::quorvex
