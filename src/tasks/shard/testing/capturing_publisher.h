// A publisher for tests: keeps every queue message it is given (text and
// header), numbers them like the task's publisher, and fails attempts the
// test scripted, with the error the test chose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tasks/shard/publisher.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::shard::testing {

struct Published {
  std::string text;
  tasks::statemachine::HeaderMessage header;
  Time at{};  // the clock's time of the publish
  // The message's code: "type" of a data message, "command" of a control one.
  int64_t code() const { return header.Type != 0 ? header.Type : header.Command; }
};

class CapturingPublisher final : public MessagePublisher {
 public:
  explicit CapturingPublisher(Clock& clock) : clock_(clock) {}

  bool CanTakeMoreData() override;
  void Close() override;
  Result<void> PublishMessage(tasks::statemachine::Messenger& m) override;
  // One attempt, like PublishMessage: the waits of the real retry are not
  // simulated, a scripted failure is answered as it is.
  Result<void> PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) override;
  Time TimeOfLastPublish() override;

  void SetCanTakeMoreData(bool v);
  // The next n attempts to publish a message of the code (0: any) fail with err.
  void FailNext(Error err, int n = 1, int64_t code = 0);
  // Queue messages longer than this are cut into chunks (data messages).
  void SetChunkSize(uint64_t size);
  // The next attempt to publish a message of the code waits, before it is
  // taken, until Release; other publishes go on meanwhile.
  void HoldNext(int64_t code);
  // Waits (bounded, real time) until an attempt waits in HoldNext's hold.
  bool AwaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The thread that waits in the hold.
  std::thread::id HeldThread() const;
  void Release();

  std::vector<Published> Messages() const;
  std::vector<Published> MessagesOf(int64_t code) const;
  size_t Attempts() const;
  int Closes() const;
  // Waits (bounded, in real time) until the messages satisfy pred.
  bool Await(const std::function<bool(const std::vector<Published>&)>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until at least n messages of the code were published.
  bool AwaitCount(int64_t code, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Failure {
    Error err;
    int left;
    int64_t code;
  };

  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable published_;
  mutable std::condition_variable hold_changed_;
  std::optional<int64_t> hold_code_;
  bool held_ = false;
  std::thread::id held_thread_;
  std::vector<Published> messages_;
  std::deque<Failure> failures_;
  int64_t counter_ = 1;
  Time last_{};
  bool can_take_more_ = true;
  uint64_t chunk_size_ = uint64_t{1} << 30;
  size_t attempts_ = 0;
  int closes_ = 0;
};

}  // namespace vivodareze::tasks::shard::testing
