// The texts of `get version`, `get masters`, `get workers` and `get tasks`.
#pragma once

#include <string>
#include <vector>

#include "client/internal_records.h"
#include "client/sync_records.h"
#include "cmd/vivodareze/get_filter.h"
#include "platform/runtime/clock.h"

namespace vivodareze::cmd::vivodareze {

// Two lines without a header: version with build, then the role.
std::string FormatVersion(const client::VersionInfo& version, const client::Role& role);

std::string FormatMasters(const std::vector<client::MasterInfo>& masters);

// Expired workers are listed too, marked with a flag.
std::string FormatWorkers(const std::vector<client::WorkerRegistration>& workers, Time now);

// The workers serve only to look up where a task runs; a task whose worker is not among them is
// still listed.
std::string FormatTasks(const std::vector<client::TaskInfo>& tasks,
                        const std::vector<client::WorkerRegistration>& workers, const filterTaskOptions& filter,
                        bool verbose, Time now);

}  // namespace vivodareze::cmd::vivodareze
