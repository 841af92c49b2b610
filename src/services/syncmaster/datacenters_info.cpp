/*
 * Builds the data center listing from two independent reads. The shard and target counts are taken
 * once and decide both the label of the local entry and whether the source is asked. A task group
 * then runs the local walk over the databases and, if needed, the call to the source; each task
 * fills a variable of its own, and the two are joined after the wait. The SyncMaster method hands
 * this collection to forward, together with the same request made through a master client.
 */
#include "services/syncmaster/datacenters_info.h"

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "pkg/sorveldb/inventory.h"
#include "pkg/sorveldb/system_collections.h"
#include "platform/runtime/task_group.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "services/syncmaster/sync_master.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

// Incoming shards decide first: 2 incoming and 0 targets give "target", 2 and 1 give "proxy-" with
// the server ID. Without incoming shards the answer is "source", whatever the number of targets,
// even 0.
std::string Label(const SynchronizationServiceAPI::Counts& counts, const std::string& serverID) {
  if (counts.incomingShards > 0) return counts.outgoingTargets > 0 ? "proxy-" + serverID : "target";
  return "source";
}

// Compares only with the second name of each pair, the one a collection has after the rename; the
// first name of a pair does not match here.
bool IsRenamedSystemCollection(const std::string& name) {
  for (const auto& [source, backup] : sorveldb::SystemCollectionsThatRequireRename()) {
    if (backup == name) return true;
  }
  return false;
}

client::DataCenterDatabaseResponse DescribeDatabase(const Result<sorveldb::DatabaseInventory>& inventory) {
  client::DataCenterDatabaseResponse entry;
  // A failed read becomes text in the entry instead of a failed Result, so the caller's loop goes
  // on to the next database. The ID and the maps stay empty.
  if (!inventory) {
    entry.Err = fmt::format("failed to fetch database from the cluster: {}", inventory.error().Text());
    return entry;
  }
  entry.DatabaseID = inventory->Info.ID;
  for (const auto& collection : inventory->Collections) {
    client::DataCenterCollectionResponse described;
    described.CollectionID = collection.Parameters.ID;
    int position = 0;
    for (const auto& shard : sorveldb::SortedShards(collection.Parameters.Shards)) {
      // The key is the shard's place in the sorted order, not its ID: three shards get the keys 0,
      // 1 and 2.
      described.Shards[position++] = client::DataCenterShardResponse{shard.ID};
    }
    const std::string& name = collection.Parameters.Name;
    // A collection lands in one of the two maps or, if it bears a backup name, in neither. The
    // synchronization test comes first, so a backup name is looked up only for collections that
    // fail it.
    if (sorveldb::MustSynchronizeShards(collection)) {
      entry.Collections[name] = std::move(described);
    } else if (!IsRenamedSystemCollection(name)) {
      entry.ExcludedCollections[name] = std::move(described);
    }
  }
  for (const auto& view : inventory->Views) {
    const std::string name = view.GetNameUnsafe();
    if (name.empty()) {
      // Only the unnamed view is skipped: the collections and the other views stay in the entry,
      // which then carries an error beside its contents.
      entry.Err = "name of some view in database is empty";
      continue;
    }
    entry.Views[name] = {};
  }
  return entry;
}

}  // namespace

Result<client::DataCentersResponse> CollectDataCentersInfo(const Context& ctx, SynchronizationServiceAPI& sync,
                                                           sorveldb::Client& local, const sorveldb::ClusterMode& mode,
                                                           const std::string& serverID) {
  const auto counts = sync.CountShardsAndTargets();
  const bool incoming = counts.incomingShards > 0;

  // Both tasks write through references to these, so they are declared before the group and
  // outlive it on every return.
  std::vector<client::DataCenterResponse> remote;
  client::DataCenterResponse own;
  TaskGroup group(ctx);
  if (incoming) {
    group.Go([&](const Context& c) -> Result<void> {
      return sync.runIncomingOperation(c, [&](const Context& op, client::API& source) -> Result<void> {
        auto answer = source.Master().GetDataCentersInfo(op);
        if (!answer) return Failure(answer.error());
        // Assigned only on success, and by this task alone, so it needs no lock against the local
        // walk.
        remote = std::move(answer->DataCenters);
        return Ok();
      });
    });
  }
  group.Go([&](const Context& c) -> Result<void> {
    auto databases = local.ClientV2()->Databases(c);
    if (!databases) {
      // Without the list of databases there is nothing to mark, so this failure ends the whole
      // answer, unlike that of a single database below.
      return Failure(Wrap(databases.error(), incoming ? "failed to get databases on the target data center"
                                                      : "failed to get databases on the source data center"));
    }
    for (const auto& database : *databases) {
      own.Databases[database->Name()] =
          DescribeDatabase(sorveldb::GetDatabaseInventory(c, local, mode, database->Name()));
    }
    own.ID = Label(counts, serverID);
    return Ok();
  });
  // Neither own nor remote may be read before this wait has returned, since the tasks fill them.
  if (auto r = group.Wait(); !r) return Failure(r.error());

  client::DataCentersResponse answer;
  answer.DataCenters.push_back(std::move(own));
  for (auto& entry : remote) answer.DataCenters.push_back(std::move(entry));
  return answer;
}

Result<client::DataCentersResponse> SyncMaster::GetDataCentersInfo(const Context& ctx) {
  return forward<client::DataCentersResponse>(
      ctx, "GetDataCentersInfo",
      [&] {
        return CollectDataCentersInfo(ctx, *deps_.Services.synchronization, *deps_.Cluster->Client(),
                                      deps_.Cluster->Mode(), serverID_);
      },
      [&](client::MasterAPI& m) { return m.GetDataCentersInfo(ctx); });
}

SynchronizationServiceAPI::Counts synchronizationService::CountShardsAndTargets() {
  std::shared_lock lock(mutex_);
  // Both numbers are read under one lock and so belong to the same state. Absent shards or targets
  // count as 0.
  Counts counts;
  if (state_.Incoming.Shards) counts.incomingShards = static_cast<int>(state_.Incoming.Shards->size());
  if (state_.Outgoing.Targets) counts.outgoingTargets = static_cast<int>(state_.Outgoing.Targets->size());
  return counts;
}

}  // namespace vivodareze::services::syncmaster
