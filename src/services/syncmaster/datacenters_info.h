// The inventory of the databases, collections, shards and views of a data
// center, and on a target also of its source, as the master interface
// answers it to operators comparing the two sides.
#pragma once

#include <string>

#include "client/sync_records.h"
#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/inventory_read.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster {

// The local entry (labelled "target", "source" or "proxy-" and serverID)
// first, then the source's entries as the source answered them. The source
// is asked only when the incoming synchronization holds shards; its failure
// fails the answer, while one unreadable local database only marks its own
// entry with "error".
Result<client::DataCentersResponse> CollectDataCentersInfo(const Context& ctx, SynchronizationServiceAPI& sync,
                                                           sorveldb::Client& local, const sorveldb::ClusterMode& mode,
                                                           const std::string& serverID);

}  // namespace vivodareze::services::syncmaster
