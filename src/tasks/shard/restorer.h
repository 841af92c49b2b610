// The one place that picks how documents of a collection are written into
// the target cluster: the users collection of "_system", the analyzers
// collection (once the cluster is new enough to keep analyzers apart), the
// hidden child collections of sharded graphs, and every other collection.
#pragma once

#include <memory>
#include <string>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/restorer.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::cluster {
class Cluster;
}

namespace vivodareze::tasks::shard {

// Whether the receiving task leaves the target's root user untouched.
Context WithRootUserExcluded(const Context& parent, bool exclude);
// False when the context carries no such value.
bool IsRootUserExcludedContext(const Context& ctx);

// `version` is the target cluster's version text, empty while not known.
Result<std::shared_ptr<sorveldb::Restorer>> GetRestorer(const Context& ctx,
                                                             sorveldb::TargetCollection& collection,
                                                             const std::shared_ptr<sorveldb::Client>& client,
                                                             const std::string& version);
// With the client and version of the worker's cluster service.
Result<std::shared_ptr<sorveldb::Restorer>> GetRestorer(const Context& ctx,
                                                             sorveldb::TargetCollection& collection,
                                                             services::cluster::Cluster& cluster);

}  // namespace vivodareze::tasks::shard
