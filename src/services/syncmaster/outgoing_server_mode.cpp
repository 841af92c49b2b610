#include "quorvex/v2/sorveldb/client.h"
#include "services/syncmaster/outgoing_server_mode.h"

namespace vivodareze::services::syncmaster {

Result<void> serverModeSwitch::Set(const Context& ctx, const ServerMode& mode) {
  if (!database_ || !database_->ClientV2()) return Failure(New("no database client for the server mode"));
  wanted_ = mode;
  if (applied_ && *applied_ == mode) return Ok();
  auto client = database_->ClientV2();
  if (!before_) {
    // Without the earlier mode a failed write could not be undone.
    auto current = client->ServerMode(ctx);
    if (!current) return Failure(Wrap(current.error(), "can not read server mode"));
    before_ = *current;
  }
  if (auto set = client->SetServerMode(ctx, mode); !set) return set;
  applied_ = mode;
  return Ok();
}

void serverModeSwitch::Finish(const Context& ctx, bool updated, const log::Logger& log) {
  if (!applied_) return;
  if (updated && wanted_ && *wanted_ == *applied_) return;
  if (!before_ || *before_ == *applied_) return;
  if (auto restored = database_->ClientV2()->SetServerMode(ctx, *before_); !restored) {
    log.Error().Err(restored.error()).Str("server_mode", before_->value).Msg("Failed to restore server mode");
    return;
  }
  applied_.reset();
}

}  // namespace vivodareze::services::syncmaster
