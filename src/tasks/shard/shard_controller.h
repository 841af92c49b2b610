// What the send-shard task holds of its state machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/shard/shard_leader.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::shard {

class StateMachineShardController {
 public:
  virtual ~StateMachineShardController() = default;
  // Whether the data channel can take more; the task fetches no control
  // message while it cannot.
  virtual bool CanTakeMoreData() = 0;
  // With state 9999, the first reason becomes the failure reason.
  virtual void ChangeState(int64_t state, const std::vector<std::string>& reasons) = 0;
  virtual void OnCollectionIDChanged(const std::string& previous_id, const std::string& current_id) = 0;
  // The collection has been missing since `since`: the machine is cancelled.
  virtual void OnCollectionNotFound(Time since) = 0;
  // The shard monitor's report of the shard's ID and leader (an empty server
  // ID: no leader known). Never fails.
  virtual Result<void> OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                                      const std::string& server_id, std::shared_ptr<ShardLeader> leader) = 0;
  // Handles one control message.
  virtual void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) = 0;
  // The machine's loop; returns when it ends. cancel ends the task's other
  // threads; notify is called after every change of the state.
  virtual void Run(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) = 0;
  virtual client::SynchronizationStatus Status() = 0;
};

}  // namespace vivodareze::tasks::shard
