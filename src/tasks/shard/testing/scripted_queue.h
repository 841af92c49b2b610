// A message queue for tests of the shard tasks' receive loop: one topic per
// name holding its messages with their offsets, read from the first
// uncommitted one by every new subscription (as the direct queue's holder
// answers a fetch), with failures the test scripts: refused subscriptions,
// failed fetches, a subscription closed by the holder.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/event.h"
#include "services/mqueue/mqueue.h"

namespace vivodareze::tasks::shard::testing {

class ScriptedQueue final : public services::mqueue::MessageQueue,
                            public std::enable_shared_from_this<ScriptedQueue> {
 public:
  std::shared_ptr<services::mqueue::MessageQueueConnection> Connect() override;
  Result<void> RenewTokens(const Context& ctx) override;

  // Appends a message to the topic; answers its offset (from 1).
  int64_t Push(const std::string& topic, std::string message);
  // The next n subscription attempts fail with err.
  void FailSubscribe(Error err, int n);
  // The next n fetches (of messages not yet delivered) fail with err.
  void FailNext(Error err, int n);
  // The current subscriptions end: their next fetch answers the holder's
  // subscription-closed error.
  void CloseSubscriptions();
  // RenewTokens answers err (empty: success).
  void SetRenewError(Error err);

  int Connections() const;
  int Subscriptions() const;  // successful ones
  int SubscribeAttempts() const;
  int Renewals() const;
  // The offsets committed, in call order.
  std::vector<int64_t> Commits() const;
  int64_t Committed(const std::string& topic) const;
  // The fetches that ended with an error (scripted or closed).
  int FailedFetches() const;
  // The number of fetches that delivered a message.
  int Deliveries() const;
  // Blocks (bounded, real time) until n fetches failed or were delivered.
  bool AwaitFetches(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;


 private:
  friend class ScriptedSubscription;
  friend class ScriptedConnection;
  mutable std::mutex mu_;
  struct Topic {
    std::vector<std::string> messages;  // offset = index + 1
    int64_t committed = 0;
  };
  std::map<std::string, Topic> topics_;
  ::vivodareze::Event arrived_;
  std::deque<Error> subscribeFailures_;
  std::deque<Error> nextFailures_;
  int64_t generation_ = 0;  // raised by CloseSubscriptions
  Error renewError_;
  int connections_ = 0, subscriptions_ = 0, subscribeAttempts_ = 0, renewals_ = 0;
  int failedFetches_ = 0, deliveries_ = 0;
  std::vector<int64_t> commits_;
};

}  // namespace vivodareze::tasks::shard::testing
