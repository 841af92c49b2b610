// Whether a data center can receive from another: the two sides' cluster
// configurations (source first, then target) compared rule by rule. Errors
// make the synchronization impossible; warnings can be overruled with the
// request's force flag. The rules are pure functions; the service fetches the
// source's configuration from its masters and computes its own locally
// (sync_service.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/sync_records.h"
#include "platform/log/logger.h"

namespace vivodareze::services::syncmaster {

using Messages = std::vector<std::string>;

// Same major and same minor version.
bool isVersionAcceptable(const std::string& first, const std::string& second);

Messages checkCompatibilityForSorvelVersion(const client::ClusterConfiguration& source,
                                            const client::ClusterConfiguration& target);
Messages checkCompatibilityForDBServers(const client::ClusterConfiguration& source,
                                        const client::ClusterConfiguration& target);
Messages checkCompatibilityForMasters(const std::vector<client::MasterInfo>& source,
                                      const std::vector<client::MasterInfo>& target);
Messages checkCompatibilityForDiskUsage(const client::ClusterConfiguration& source,
                                        const client::ClusterConfiguration& target);

// Every rule in order, each group announced on log at info level.
client::SyncCompatibility CompareClusterConfigurations(const client::ClusterConfiguration& source,
                                                       const client::ClusterConfiguration& target,
                                                       const log::Logger& log);

// A size in decimal units: "999 B", "1.5 kB", "800 GB".
std::string DecimalSize(int64_t bytes);

}  // namespace vivodareze::services::syncmaster
