// An in-memory message queue for the inventory tasks' tests: topics are
// queues of messages; a subscription reads its topic in order and counts the
// commits; publishing appends to the topic and keeps a copy for the test.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/channel.h"
#include "services/mqueue/mqueue.h"
#include "tasks/inventory/update_message.h"

namespace vivodareze::tasks::inventory::testing {

class FakeQueue final : public services::mqueue::MessageQueue, public std::enable_shared_from_this<FakeQueue> {
 public:
  std::shared_ptr<services::mqueue::MessageQueueConnection> Connect() override;
  Result<void> RenewTokens(const Context&) override {
    ++renewals_;
    return Ok();
  }

  // Appends one queue message to the topic.
  void Push(const std::string& topic, std::string message);
  // Ends the topic: a reader that has read everything gets the
  // subscription-closed error.
  void CloseTopic(const std::string& topic);
  // While set, every subscription attempt fails.
  void FailSubscriptions(bool fail) { fail_subscribe_ = fail; }
  // While set, every publish fails.
  void FailPublishing(bool fail) { fail_publish_ = fail; }
  bool PublishFails() const { return fail_publish_; }

  int Commits() const { return commits_; }
  int Subscriptions() const { return subscriptions_; }
  int Renewals() const { return renewals_; }
  // The messages published into the topic, in order.
  std::vector<std::string> Published(const std::string& topic) const;

  // Internal.
  Channel<services::mqueue::Bytes>& TopicChannel(const std::string& topic);
  void Published(const std::string& topic, const services::mqueue::Bytes& message);
  void CountCommit() { ++commits_; }
  void CountSubscription() { ++subscriptions_; }
  bool SubscribeFails() const { return fail_subscribe_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Channel<services::mqueue::Bytes>>> topics_;
  std::map<std::string, std::vector<std::string>> published_;
  std::atomic<int> commits_{0}, subscriptions_{0}, renewals_{0};
  std::atomic<bool> fail_subscribe_{false};
  std::atomic<bool> fail_publish_{false};
};

// The queue messages of an update as a task publishes them: one data
// message, cut into chunks of about chunk_size bytes when longer.
std::vector<std::string> EncodeUpdate(const UpdateMessage& message, uint64_t chunk_size = 1 << 20);
// The update carried by one unsplit queue message.
Result<UpdateMessage> DecodeUpdate(const std::string& queue_message);

}  // namespace vivodareze::tasks::inventory::testing
