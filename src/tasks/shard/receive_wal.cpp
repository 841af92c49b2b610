// The receive-shard state machine's application of write-ahead-log batches.
#include "tasks/shard/receive_state_machine.h"

namespace vivodareze::tasks::shard {

Result<void> receiveStateMachine::processLoggerEvents(const Context&, const WriteAheadLogEvent&, size_t) {
  return Failure(New("the write-ahead-log apply is not available yet"));
}

}  // namespace vivodareze::tasks::shard
