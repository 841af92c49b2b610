// The counters of the shard tasks (registered on first use, once per process).
#pragma once

#include "platform/prom/metric.h"

namespace vivodareze::tasks::shard {

// Component "tasks_send_shard".
prom::Counter& DuplicateControlMessagesCounter();
prom::Counter& FutureControlMessagesCounter();
prom::Counter& SendOutOfSyncCounter();
prom::Counter& TopicFullCounter();

// Component "tasks_receive_shard".
prom::Counter& RestoredDocumentsCounter();
prom::Counter& RemovedDocumentsCounter();
// Label "reason": "conflict", "optimization" or "wal".
prom::CounterVec& TruncatedCollectionsCounter();
prom::Counter& DuplicateDataMessagesCounter();
prom::Counter& FutureDataMessagesCounter();
prom::Counter& ReceiveOutOfSyncCounter();

}  // namespace vivodareze::tasks::shard
