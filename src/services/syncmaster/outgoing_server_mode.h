// The server-mode switch an update of the synchronization state asks for
// (a barrier taken or released, a cancelled target removed).
//
// The update step only names the mode it wants; updateState resets that
// wish before every run of the step (so the run whose copy is written is the
// one that counts) and makes the switch under its persistence mutex, right
// before the agency write. Switches and state writes therefore happen in one
// order, and a request whose first run saw an older state can never switch
// the cluster back behind a barrier that another request stored meanwhile.
//
// When the write fails after a switch, the cluster gets the mode that the
// held state calls for, still under the mutex: read-only while any target
// holds a barrier or this cluster receives a synchronization, else default.
//
//   serverModeSwitch mode(database, log);
//   auto r = updateState(ctx, false, [&](SynchronizationState& s) -> Result<ShardChanges> {
//     ... mode.Want(ServerModeReadOnly);
//   }, &mode);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/sorveldb/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"

namespace vivodareze::services::syncmaster {

struct SynchronizationState;

class serverModeSwitch {
 public:
  using ServerMode = quorvex::v2::sorveldb::shared::ServerMode;

  serverModeSwitch(std::shared_ptr<sorveldb::Client> database, log::Logger log)
      : database_(std::move(database)), log_(std::move(log)) {}

  // Called by the update step: the run wants the cluster in mode; a failure
  // to set it is wrapped with context (when not empty).
  void Want(const ServerMode& mode, std::string context = {});

  // Called by updateState with its persistence mutex held.
  // Before every run of the step: forget the previous run's wish.
  void BeginRun() { wanted_.reset(); }
  // Before the agency write: sets the wanted mode, if any.
  Result<void> Apply(const Context& ctx);
  // After a failed agency write: when Apply switched the cluster, sets held,
  // the mode that the unchanged state calls for (ModeOf).
  void Settle(const Context& ctx, const ServerMode& held);

  // The mode a state calls for on its own cluster.
  static ServerMode ModeOf(const SynchronizationState& state);

 private:
  std::shared_ptr<sorveldb::Client> database_;
  log::Logger log_;
  std::optional<ServerMode> wanted_;
  std::string context_;
  std::optional<ServerMode> applied_;
};

}  // namespace vivodareze::services::syncmaster
