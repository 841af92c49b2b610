// The `check` commands: `check sync` compares the data of the data centers
// of the running incoming synchronization with the check-sync engine, and
// `check compatibility` asks whether a synchronization could be configured.
#pragma once

#include <memory>
#include <string>

#include "client/synccheck/status.h"
#include "cmd/vivodareze/operator.h"
#include "pkg/cmd/cli/command.h"

namespace vivodareze::cmd::vivodareze {

// The shards, indexes and views tables of a check, each only when it has a
// row: an empty line, the title, the header and the rows sorted as texts, in
// aligned columns. Entries in sync are listed only when verbose.
std::string printSynchronizationStatus(const client::synccheck::DCSyncStatus& status, bool verbose);

// The two commands under `check`.
void AddCheckSyncCommand(cli::Command& check, const std::shared_ptr<const Operator>& op);
void AddCheckCompatibilityCommand(cli::Command& check, const std::shared_ptr<const Operator>& op);

}  // namespace vivodareze::cmd::vivodareze
