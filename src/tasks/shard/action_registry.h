// The receive-shard machine's pending chunk actions: each action sends one
// request to the sender (1002, 1003 or 1004) under an ID of its own, and
// the registry routes the answers (5002, 5003) back to it by that ID,
// collecting an answer split into several queue messages before it is
// processed. An answer may span several messages of the protocol (one per
// batch of documents); the one with "lastPart" ends the action.
//
// The registry has no lock: the machine calls it with its own lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/statemachine/body.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::shard {

// What the registry needs of every action.
class action {
 public:
  virtual ~action() = default;
  // The record the next answer is decoded into, emptied: a message of a
  // multi-message answer replaces the lists of the one before. Its GetType
  // is the code the answer must carry.
  virtual tasks::statemachine::DataBuilder& GetDataResponse() = 0;
  virtual const log::Logger& GetLogger() const = 0;
  // Stores the logger, extended by the action's "component".
  virtual void Initialize(const log::Logger& logger, const std::string& action_id) = 0;

  struct ProcessResult {
    bool dataChanged = false;  // documents of the collection were written or removed
    bool isRestart = false;    // the exchange itself went wrong: start over
    std::string failedReason;  // not empty: starting over cannot mend it
    // The answer names no pending action: a request made before the
    // registry was last cleared (a restart, or an earlier task on the same
    // channels), which the sender answers after the fact. Starting over
    // again would only abandon the exchange under way.
    bool stale = false;
    Error err;
  };
  // Handles one complete answer message.
  virtual ProcessResult Process(const Context& ctx) = 0;
  // Sends the action's request.
  virtual Result<void> PublishControlMessage(const Context& ctx, const std::string& action_id) = 0;
};

class actionRegistry {
 public:
  using ProcessResult = action::ProcessResult;

  // Gives the action its ID ("<8 random letters or digits>_<n>"), publishes
  // its request and keeps it pending. A failed publish drops the action and
  // answers the error; the ID counter stays advanced.
  Result<void> Add(const Context& ctx, const log::Logger& logger, std::shared_ptr<action> a);
  // Routes one 5002 or 5003 to its pending action.
  ProcessResult ProcessDataMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& header);
  // The number of pending actions.
  int Pending() const { return static_cast<int>(pendingActions_.size()); }
  // Forgets every pending action; the ID counter keeps counting.
  void Clear() { pendingActions_.clear(); }

 private:
  struct pendingActionState {
    std::shared_ptr<action> a;
    tasks::statemachine::DataMessage message;  // collects a split answer
    bool messageReceived = false;              // the current answer is complete
  };

  int64_t idCounter_ = 0;
  std::map<std::string, pendingActionState> pendingActions_;
};

}  // namespace vivodareze::tasks::shard
