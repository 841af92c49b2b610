// The direct message queues of the run commands: the local one of a master or
// a worker, and a worker's queue in the other data center.
#pragma once

#include <cstdint>
#include <memory>

#include "client/client_cache.h"
#include "client/internal_records.h"
#include "pkg/logging/logging.h"
#include "platform/runtime/context.h"
#include "services/mqueue/mqueue.h"

namespace vivodareze::cmd {

// The local direct queue with its memory budget; errors are wrapped with
// "NewDirectMessageQueueLocal failed".
Result<std::shared_ptr<services::mqueue::MessageQueue>> NewLocalMessageQueue(uint64_t minimum_usage_allowed,
                                                                              int usage_percentage,
                                                                              logging::Service* logs);

// The queue of the other data center that the configuration's "mq" part
// names, reached through its masters with its authentication; errors are
// wrapped with "NewDirectMessageQueueRemote failed". The cache must outlive
// the queue (it is the sync worker's, which outlives its tasks' queues).
Result<std::shared_ptr<services::mqueue::MessageQueue>> NewRemoteMessageQueue(
    const Context& ctx, const client::WorkerConfiguration& config, client::ClientCache& cache,
    bool use_fixed_source_endpoints, logging::Service* logs);

}  // namespace vivodareze::cmd
