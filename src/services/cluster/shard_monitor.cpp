// Hands the inventory monitor's shard notices to a shard task.
#include <cstdint>
#include <optional>

#include "services/cluster/cluster.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kRetryPending = seconds(1);

// Keeps at most one undelivered notice and offers it again after kRetryPending until the callback
// accepts it, a newer notice replaces it, or the monitor stops. It must be owned by a shared_ptr,
// since retries reach it through weak_from_this.
class shardMonitor final : public ShardMonitor, public std::enable_shared_from_this<shardMonitor> {
 public:
  shardMonitor(Context ctx, ShardMonitorCallback callback, std::function<bool(std::function<void()>)> post)
      : ctx_(std::move(ctx)), callback_(std::move(callback)), post_(std::move(post)) {}
  ~shardMonitor() override { Stop(); }

  void Notice(InventoryMonitorShardData notice) override {
    // A newer notice replaces the pending one and its retry.
    stopRetry();
    hand(std::move(notice));
  }

  void Stop() override {
    stopped_ = true;
    stopRetry();
    pending_.reset();
  }

 private:
  void hand(InventoryMonitorShardData notice) {
    // After a stop or the context's end the notice is dropped and no new timer is armed, which
    // also ends a running chain of retries.
    if (stopped_ || ctx_.IsDone()) return;
    auto r = callback_(ctx_, notice.shardIndex, notice.shardID, notice.serverID, notice.DBServerClient);
    if (r) {
      pending_.reset();
      return;
    }
    pending_ = std::move(notice);
    // A weak pointer, so that a waiting retry does not keep the monitor alive.
    std::weak_ptr<shardMonitor> weak = weak_from_this();
    // The number ties the timer to this attempt. From 0, a first Notice raises retries_ to 1 and a
    // refused hand-over to 2; a second Notice makes it 3, so the posted retry holding 2 returns
    // without calling the callback.
    const uint64_t retry = ++retries_;
    retry_ = ctx_.clock().AfterFunc(kRetryPending, [weak, retry, post = post_] {
      (void)post([weak, retry] {
        auto self = weak.lock();
        if (!self || retry != self->retries_ || !self->pending_) return;
        // Works on a copy, because hand resets or reassigns pending_.
        InventoryMonitorShardData again = *self->pending_;
        self->hand(std::move(again));
      });
    });
  }

  void stopRetry() {
    ++retries_;  // a retry already posted finds itself outdated
    if (retry_) retry_->Stop();
    retry_.reset();
  }

  const Context ctx_;
  const ShardMonitorCallback callback_;
  const std::function<bool(std::function<void()>)> post_;
  // All of the below on the callback's thread.
  bool stopped_ = false;
  std::optional<InventoryMonitorShardData> pending_;
  uint64_t retries_ = 0;
  std::unique_ptr<TimerHandle> retry_;
};

}  // namespace

std::shared_ptr<ShardMonitor> CreateShardMonitor(const Context& ctx, ShardMonitorCallback callback,
                                                 std::function<bool(std::function<void()>)> post) {
  return std::make_shared<shardMonitor>(ctx, std::move(callback), std::move(post));
}

}  // namespace vivodareze::services::cluster
