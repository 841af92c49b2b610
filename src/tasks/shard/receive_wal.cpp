// The receive-shard state machine's application of write-ahead-log batches.
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/wal_apply.h"

namespace vivodareze::tasks::shard {

// This member only hands its own state machine and the batch's fields to the free function of the
// same name, so batch handling is changed there and not in this method.
Result<void> receiveStateMachine::processLoggerEvents(const Context& ctx, const WriteAheadLogEvent& batch,
                                                      size_t size) {
  // The call has to be fully qualified: inside the class the plain name finds this member first
  // and lookup stops there.
  return ::vivodareze::tasks::shard::processLoggerEvents(ctx, *this, batch.Events, batch.DatabaseReadOnly,
                                                         static_cast<int64_t>(size), batch.Fetched);
}

}  // namespace vivodareze::tasks::shard
