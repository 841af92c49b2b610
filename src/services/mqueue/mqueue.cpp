#include "services/mqueue/mqueue.h"

#include "platform/runtime/executor.h"

namespace vivodareze::services::mqueue {

void MessageQueueSubscription::NextAsync(const Context& ctx, std::function<void(Result<Delivery>)> done) {
  // The caller keeps the subscription until done is called.
  auto job = [this, ctx, done] { done(Next(ctx)); };
  if (auto submitted = Executor::Shared().Submit(job); !submitted) done(Failure(submitted.error()));
}

}  // namespace vivodareze::services::mqueue
