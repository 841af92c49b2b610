// Drives a send-shard state machine in tests: its Run on a thread of its
// own under a manual clock, a capturing publisher for its data channel, a
// task service stand-in, and control messages handed in as the task's
// receive loop would.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tasks/shard/send_state_machine.h"
#include "tasks/shard/testing/capturing_publisher.h"
#include "tasks/shard/testing/messages.h"

namespace vivodareze::tasks::shard::testing {

class SendDriver {
 public:
  SendDriver(ManualClock& clock, std::shared_ptr<ShardCluster> cluster, const std::string& database = "shop",
             const std::string& collection = "orders");
  ~SendDriver() { Stop(); }

  void Start();
  // Cancels Run's context and waits for Run to return.
  void Stop();
  // Waits (bounded, real time) for Run to return by itself.
  bool AwaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Ended() const { return ended_.load(); }
  // The thread Run runs on.
  std::thread::id RunThread() const { return run_.get_id(); }
  int Cancels() const { return cancels_.load(); }

  // A control message from the receive-shard task `sender`.
  void Control(const std::string& sender, const std::string& action, int64_t counter,
               std::shared_ptr<const tasks::statemachine::DataBuilder> body, int64_t sender_state = 0);
  // Waits (bounded) until the status reports the state's text.
  bool AwaitStatus(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

  static constexpr int64_t kServerID = 7;
  static constexpr const char* kTaskID = "send-task";

  ManualClock& clock;
  std::shared_ptr<CapturingPublisher> pub;
  std::shared_ptr<FakeTaskController> controller = std::make_shared<FakeTaskController>();
  std::shared_ptr<sendStateMachine> machine;
  CancelScope scope;

 private:
  std::thread run_;
  std::atomic<bool> ended_{false};
  std::atomic<int> cancels_{0};
};

}  // namespace vivodareze::tasks::shard::testing
