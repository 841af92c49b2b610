// One shard task of either side around a recording state machine, with a
// scripted queue, a recording status service and a fake inventory monitor,
// on a manual clock. Run goes on a thread of its own; the bed stops it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "tasks/shard/shard_task.h"
#include "tasks/shard/testing/scripted_queue.h"
#include "tasks/shard/testing/shard_task_fakes.h"

namespace vivodareze::tasks::shard::testing {

class ShardTaskBed {
 public:
  // The task reads "ctl-7" (sender) or "data-7" (receiver); shard 2 of
  // shop/orders; the sender's target is "target-cluster".
  explicit ShardTaskBed(bool sender, bool exclude_root_user = false);
  ~ShardTaskBed();

  void Start();
  // Waits (bounded, real time) until Run returned.
  bool Ended();
  Result<void> Outcome() { return run_.get(); }
  // The incoming channel.
  const std::string& Incoming() const { return incoming_; }

  ManualClock clock;
  ShardTaskConfig config;
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  std::shared_ptr<FakeRegisterer> registerer = std::make_shared<FakeRegisterer>();
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  std::shared_ptr<RecordingMachine> machine = std::make_shared<RecordingMachine>();
  std::shared_ptr<shardTask> task;

 private:
  std::string incoming_;
  std::future<vivodareze::Result<void>> run_;
};

// A queue message as the peer's publisher writes it: a control ping
// (version "0.3") or a data ping ("0.4"), with another version when given.
std::string ControlPingText(int64_t counter, std::string_view version = "0.3");
std::string DataPingText(int64_t counter, std::string_view version = "0.4");

}  // namespace vivodareze::tasks::shard::testing
