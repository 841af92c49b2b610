/*
 * Reads the inventory of one database, or of every database a client lists. The mode found by
 * GetClusterMode picks the route: in full mode the client's own DatabaseInventory call does the
 * work, while a resilient single server has its answer text fetched through the replication API
 * and decoded here. IterateDatabasesInventories runs one such read per database as a throttled job
 * and passes the results to the visitor under a shared mutex.
 */
#include "pkg/sorveldb/inventory_read.h"

#include <mutex>

#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/replication.h"
#include "pkg/throttle/throttle.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {

Result<ClusterMode> GetClusterMode(const Context& ctx, sorveldb::Client& client) {
  auto [role, err] = client.ClientV2()->ServerRole(ctx);
  if (err) return Failure(Wrap(err, "get ServerRole failed"));
  if (role == ::vivodareze::quorvex::v2::sorveldb::ServerRoleCoordinator) return kClusterModeFull;
  if (role == ::vivodareze::quorvex::v2::sorveldb::ServerRoleSingleActive || role == ::vivodareze::quorvex::v2::sorveldb::ServerRoleSinglePassive)
    return kClusterModeResilientSingle;
  // Any other role is no error here; GetDatabaseInventory refuses the unknown mode later, before
  // it sends a request.
  return kClusterModeUnknown;
}

Result<DatabaseInventory> GetDatabaseInventory(const Context& ctx, sorveldb::Client& client,
                                               const ClusterMode& mode, const std::string& database) {
  if (mode == kClusterModeFull) {
    auto inv = client.DatabaseInventory(ctx, database);
    if (!inv) return Failure(Wrap(inv.error(), "DatabaseInventory"));
    return inv;
  }
  if (mode == kClusterModeResilientSingle) {
    auto text = client.Replication()->DatabaseInventoryEx(ctx, database);
    if (!text) return Failure(Wrap(text.error(), "DatabaseInventoryEx"));
    // The caller's context goes along so that its deadline covers the decoding as well as the
    // fetch.
    auto inv = ReadDatabaseInventory(ctx, *text, client.Log());
    if (!inv) return Failure(Wrap(inv.error(), "DatabaseInventoryEx"));
    return inv;
  }
  return Failure(Wrap(sorveldb::PreconditionFailedError, "Unknown cluster mode"));
}

Result<void> IterateDatabasesInventories(const Context& ctx, sorveldb::Client& client, const ClusterMode& mode,
                                         const InventoryVisitor& visitor) {
  auto dbs = client.ClientV2()->Databases(ctx);
  if (!dbs) return Failure(Wrap(dbs.error(), "failed to get databases"));
  std::mutex visit;
  throttle::Throttle jobs(5);
  for (const auto& db : *dbs) {
    // Copied into the job, which runs after this iteration has ended.
    const std::string name = db->Name();
    jobs.Add([&, name]() -> Result<void> {
      auto inv = GetDatabaseInventory(ctx, client, mode, name);
      if (!inv) return Failure(Wrapf(inv.error(), "failed to get inventory for database \"{}\"", name));
      // Taken only once the read is done, so that reads overlap while visitor calls do not.
      std::lock_guard lock(visit);
      visitor(name, *inv);
      return Ok();
    });
  }
  auto errors = jobs.Run();
  // The visitor may already have seen other databases when an error is returned.
  if (!errors.empty()) return Failure(errors.front());
  return Ok();
}

}  // namespace vivodareze::sorveldb
