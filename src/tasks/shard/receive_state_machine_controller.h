// What the receive-shard task holds of its state machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::sorveldb {
class Client;
}

namespace vivodareze::tasks::shard {

class Controller {
 public:
  virtual ~Controller() = default;
  // With state 9999 and a reason, the machine fails with the first reason;
  // otherwise it changes to the state and wakes its loop.
  virtual void ChangeState(int64_t state, const std::vector<std::string>& reasons) = 0;
  // The shard monitor's report of the shard's ID and leader (an empty server
  // ID: no leader known). `leader` is the client of that DB server. Fails
  // only when the shard moved and the task could not be reset.
  virtual Result<void> OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                      const std::string& server_id, std::shared_ptr<sorveldb::Client> leader) = 0;
  // Handles one data message, in the order read; the task commits the
  // message afterwards whatever happened.
  virtual void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) = 0;
  // The machine's loop; returns when it ends. cancel ends the task; notify
  // tells the task's status loop that the status may have changed. Called
  // once per machine.
  virtual void Run(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) = 0;
  // Never waits for a step or a message being processed.
  virtual client::SynchronizationStatus Status() = 0;
};

}  // namespace vivodareze::tasks::shard
