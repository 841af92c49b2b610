// Hands the inventory monitor's shard notices to a shard task.
#include <optional>

#include "pkg/trigger/wait.h"
#include "services/cluster/cluster.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kRetryPending = seconds(1);

}  // namespace

void CreateShardMonitor(const Context& ctx, ShardNoticeQueue& notices, const ShardMonitorCallback& callback) {
  std::optional<InventoryMonitorShardData> pending;
  for (;;) {
    InventoryMonitorShardData notice;
    if (!pending) {
      auto r = notices.Recv(ctx);
      if (r.status != RecvStatus::kValue) return;
      notice = std::move(*r.value);
    } else {
      auto r = trigger::WaitWithContextAndChannelExt(ctx, kRetryPending, notices);
      if (r.action == trigger::Action::ContextDone || !r.ok) return;
      notice = r.action == trigger::Action::Expired ? *pending : std::move(r.value);
    }
    auto done = callback(ctx, notice.shardIndex, notice.shardID, notice.serverID, notice.DBServerClient);
    if (done) {
      pending.reset();
    } else {
      pending = std::move(notice);
    }
  }
}

}  // namespace vivodareze::services::cluster
