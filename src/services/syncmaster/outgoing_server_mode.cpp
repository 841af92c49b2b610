/*
 * Carries out the server-mode change that a state update wants and takes it back when the update
 * could not be stored. Want just records a mode, Apply sends it to the database, and applied_ is
 * set after a successful call, which tells Settle whether there is something to restore.
 */
#include "services/syncmaster/outgoing_server_mode.h"

#include "quorvex/v2/sorveldb/client.h"
#include "services/syncmaster/sync_state.h"

namespace vivodareze::services::syncmaster {

using quorvex::v2::sorveldb::shared::ServerModeDefault;
using quorvex::v2::sorveldb::shared::ServerModeReadOnly;

void serverModeSwitch::Want(const ServerMode& mode, std::string context) {
  wanted_ = mode;
  context_ = std::move(context);
}

Result<void> serverModeSwitch::Apply(const Context& ctx) {
  if (!wanted_) return Ok();
  if (!database_ || !database_->ClientV2()) return Failure(New("no database client for the server mode"));
  if (auto set = database_->ClientV2()->SetServerMode(ctx, *wanted_); !set) {
    return Failure(context_.empty() ? set.error() : Wrap(set.error(), context_));
  }
  applied_ = wanted_;
  return Ok();
}

void serverModeSwitch::Settle(const Context& ctx, const ServerMode& mode) {
  // A set applied_ also proves that Apply found a client, so the call below needs no null check.
  // If read-only was applied and is still called for, nothing is sent.
  if (!applied_ || mode == *applied_) return;
  if (auto restored = database_->ClientV2()->SetServerMode(ctx, mode); !restored) {
    log_.Error().Err(restored.error()).Str("server_mode", mode.value).Msg("Failed to restore server mode");
    return;
  }
  applied_ = mode;
}

serverModeSwitch::ServerMode serverModeSwitch::ModeOf(const SynchronizationState& state) {
  // A cluster that receives a synchronization stays read-only whatever its
  // targets do; the incoming loop alone takes it out of that mode.
  if (state.HasActiveBarriers() || !state.Incoming.Status.IsInactiveOrEmpty()) return ServerModeReadOnly;
  return ServerModeDefault;
}

}  // namespace vivodareze::services::syncmaster
