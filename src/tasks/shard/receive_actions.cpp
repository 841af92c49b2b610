// The receive-shard state machine's pending chunk actions.
#include "tasks/shard/receive_state_machine.h"

namespace vivodareze::tasks::shard {

namespace sm = ::vivodareze::tasks::statemachine;

// Knows no action, so the answer to any message is an error that quotes its ActionID.
receiveStateMachine::ActionAnswer receiveStateMachine::processActionMessage(const Context&,
                                                                            const sm::HeaderMessage& msg) {
  ActionAnswer a;
  a.err = Errorf("actionID '{}' not found in pendind actions", msg.ActionID);
  return a;
}

void receiveStateMachine::clearActions() {}

// Zero, as the methods here record no action.
size_t receiveStateMachine::pendingActions() const { return 0; }

}  // namespace vivodareze::tasks::shard
