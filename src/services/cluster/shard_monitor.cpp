// Hands the inventory monitor's shard notices to a shard task.
#include <optional>

#include "platform/runtime/loop_gauge.h"
#include "services/cluster/cluster.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kRetryPending = seconds(1);

}  // namespace

void CreateShardMonitor(const Context& ctx, ShardNoticeQueue& notices, const ShardMonitorCallback& callback) {
  GaugedLoop loop(ctx);
  std::optional<InventoryMonitorShardData> pending;
  for (;;) {
    ContextCase done(ctx);
    ShardNoticeQueue::RecvCase next(notices);
    // A failed notice waits for its retry, unless a newer one comes first.
    std::optional<TimerCase> retry;
    EventCase no_retry(Event::Never());
    if (pending) retry.emplace(ctx.clock(), kRetryPending);
    InventoryMonitorShardData notice;
    switch (loop.Park({&done, &next, retry ? static_cast<Waitable*>(&*retry) : &no_retry})) {
      case 0:
        return;
      case 1: {
        if (retry) retry->Stop();
        auto r = next.Take();
        if (r.status != RecvStatus::kValue) return;
        notice = std::move(*r.value);
        break;
      }
      default:
        notice = *pending;
    }
    auto result = callback(ctx, notice.shardIndex, notice.shardID, notice.serverID, notice.DBServerClient);
    if (result) {
      pending.reset();
    } else {
      pending = std::move(notice);
    }
  }
}

}  // namespace vivodareze::services::cluster
