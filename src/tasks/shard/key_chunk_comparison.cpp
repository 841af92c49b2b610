// The key-chunk comparison of the receive-shard state machine (states 2 and 3).
#include "tasks/shard/receive_state_machine.h"

namespace vivodareze::tasks::shard {

Result<void> receiveStateMachine::compareLocalKeysChunks(const Context&) {
  return Failure(New("the key-chunk comparison is not available yet"));
}

Result<bool> receiveStateMachine::createActions(const Context&) {
  return Failure(New("the key-chunk comparison is not available yet"));
}

}  // namespace vivodareze::tasks::shard
