#include "tasks/shard/ping_loop.h"

#include "pkg/trigger/wait.h"

namespace vivodareze::tasks::shard {

void runPingLoop(const Context& ctx, const std::shared_ptr<MessagePublisher>& publisher, const log::Logger& log,
                 const PingMessageFactory& factory) {
  if (!publisher || !factory) return;
  Duration wait = kPingInterval;
  for (;;) {
    if (trigger::WaitWithContext(ctx, wait) == trigger::Action::ContextDone) return;
    Duration idle = ctx.clock().Now() - publisher->TimeOfLastPublish();
    if (idle <= Duration::zero()) {
      wait = kPingInterval;
      continue;
    }
    if (idle < kPingInterval) {
      wait = kPingInterval - idle;
      continue;
    }
    auto message = factory();
    if (!message) {
      wait = kPingInterval;
      continue;
    }
    if (auto r = publisher->PublishWithRetryMessage(ctx, *message); !r) {
      if (ctx.IsDone()) return;
      log.Error().Err(r.error()).Msg("Failed to send ping");
      wait = kPingRetry;
      continue;
    }
    log.Debug().Msg("Sent ping");
    wait = kPingInterval;
  }
}

}  // namespace vivodareze::tasks::shard
