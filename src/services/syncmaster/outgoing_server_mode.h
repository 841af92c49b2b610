// A server-mode switch made inside an update step of the synchronization
// state. The step may run twice and runs before the agency write, so the
// switch must survive both: a mode already set by an earlier run is not set
// again, and when the write fails (or the run that counted wanted no switch)
// the cluster is put back into the mode it had before the first switch.
//
//   serverModeSwitch mode(database);
//   auto r = updateState(ctx, false, [&](SynchronizationState& s) -> Result<ShardChanges> {
//     mode.BeginRun();
//     ... if (auto set = mode.Set(ctx, ServerModeReadOnly); !set) return Failure(set.error());
//   });
//   mode.Finish(ctx, r.has_value(), log);
#pragma once

#include <memory>
#include <optional>

#include "pkg/sorveldb/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"

namespace vivodareze::services::syncmaster {

class serverModeSwitch {
 public:
  using ServerMode = quorvex::v2::sorveldb::shared::ServerMode;

  explicit serverModeSwitch(std::shared_ptr<sorveldb::Client> database) : database_(std::move(database)) {}

  // At the start of every run of the update step.
  void BeginRun() { wanted_.reset(); }
  // Reads the mode the cluster has before the first switch, then sets mode
  // unless an earlier run set it already.
  Result<void> Set(const Context& ctx, const ServerMode& mode);
  // After the state update: unless it succeeded and its last run wanted the
  // mode that was set, the mode read before the first switch is set again.
  void Finish(const Context& ctx, bool updated, const log::Logger& log);

 private:
  std::shared_ptr<sorveldb::Client> database_;
  std::optional<ServerMode> before_;
  std::optional<ServerMode> applied_;
  std::optional<ServerMode> wanted_;
};

}  // namespace vivodareze::services::syncmaster
