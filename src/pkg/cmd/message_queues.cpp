/*
 * Creates the direct queues, local or remote, and returns them behind the common MessageQueue
 * interface. Both functions follow one path: fill a config struct, call the matching constructor
 * function, and add its name to an error.
 */
#include "pkg/cmd/message_queues.h"

#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/remote.h"

namespace vivodareze::cmd {

Result<std::shared_ptr<services::mqueue::MessageQueue>> NewLocalMessageQueue(uint64_t minimum_usage_allowed,
                                                                              int usage_percentage,
                                                                              logging::Service* logs) {
  services::mqueue::direct::MemoryConfig memory{.MinimumUsageAllowed = minimum_usage_allowed,
                                                .UsagePercentage = usage_percentage};
  auto mq = services::mqueue::direct::NewDirectMessageQueueLocal(memory, logs);
  // Has to come before *mq below, which holds a queue only on success.
  if (!mq) return Failure(WithMessage(mq.error(), "NewDirectMessageQueueLocal failed"));
  return std::shared_ptr<services::mqueue::MessageQueue>(*mq);
}

Result<std::shared_ptr<services::mqueue::MessageQueue>> NewRemoteMessageQueue(
    const Context& ctx, const client::WorkerConfiguration& config, client::ClientCache& cache,
    bool use_fixed_source_endpoints, logging::Service* logs) {
  // The endpoints pass through ExternalEndpoints together with the fixed-endpoints choice, while
  // the authentication is copied unchanged from the same configuration.
  services::mqueue::direct::Config remote{
      .MasterEndpoint = client::ExternalEndpoints(config.MessageQueue.Config.Endpoints, use_fixed_source_endpoints),
      .Authentication = config.MessageQueue.Config.Authentication,
  };
  // Not owned: the queue only borrows the cache of the worker that asked.
  std::shared_ptr<client::ClientCache> borrowed(std::shared_ptr<void>(), &cache);
  // The borrowed pointer refers to cache but has an empty owner, so its use count is 0 and
  // dropping the last copy deletes nothing. For the same reason it cannot prolong the life of the
  // cache.
  auto mq = services::mqueue::direct::NewDirectMessageQueueRemote(ctx, logs, std::move(borrowed), std::move(remote));
  if (!mq) return Failure(WithMessage(mq.error(), "NewDirectMessageQueueRemote failed"));
  return std::shared_ptr<services::mqueue::MessageQueue>(*mq);
}

}  // namespace vivodareze::cmd
