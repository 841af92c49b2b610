/*
 * Runs a send state machine on a thread of its own while the test's thread hands it control
 * messages and watches its status. The constructor wires the machine to the capturing publisher,
 * the fake controller and the caller's clock; Start launches Run under the scope's context, which
 * Stop cancels before it joins. Both waits poll in real time, since the manual clock drives only
 * the machine.
 */
#include "tasks/shard/testing/send_driver.h"

namespace vivodareze::tasks::shard::testing {

SendDriver::SendDriver(ManualClock& c, std::shared_ptr<ShardCluster> cluster, const std::string& database,
                       const std::string& collection)
    : clock(c), pub(std::make_shared<CapturingPublisher>(c)), scope(WithCancel(Context::Background(c))) {
  sendStateMachineDeps deps;
  deps.dataPublisher = pub;
  deps.cluster = std::move(cluster);
  deps.controller = controller;
  deps.clock = &clock;
  machine = NewSendStateMachine({kServerID, database, collection, kTaskID}, std::move(deps));
}

void SendDriver::Start() {
  run_ = std::thread([this] {
    machine->Run(scope.ctx(), [this] { ++cancels_; }, [] {});
    // Set after Run has returned, so a true Ended means that the machine's loop is over.
    ended_ = true;
  });
}

void SendDriver::Stop() {
  scope.Cancel();
  // Makes Stop repeatable: the destructor calls it again after a test's own Stop, and a driver
  // that was not started has nothing to join.
  if (run_.joinable()) run_.join();
}

bool SendDriver::AwaitEnded(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ended_;
}

void SendDriver::Control(const std::string& sender, const std::string& action, int64_t counter,
                         std::shared_ptr<const tasks::statemachine::DataBuilder> body, int64_t sender_state) {
  machine->ProcessMessage(scope.ctx(),
                          ReceivedControlMessage(sender, action, sender_state, counter, std::move(body), clock.Now()));
}

bool SendDriver::AwaitStatus(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (machine->Status().StatusMessage == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return machine->Status().StatusMessage == text;
}

}  // namespace vivodareze::tasks::shard::testing
