/*
 * Keeps topics in memory as buffered channels and offers them through the message queue
 * interfaces. A connection publishes into a topic's channel and hands out subscriptions that read
 * from it, while the shared FakeQueue holds the channels, the copies of published messages, the
 * counters and the failure switches. Push only feeds readers, whereas a publish through a
 * connection is also kept for the test. Two helpers turn an update into queue messages and back.
 */
#include "tasks/inventory/testing/fake_queue.h"

#include "services/mqueue/errors.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::inventory::testing {
namespace {

class Subscription final : public services::mqueue::MessageQueueSubscription {
 public:
  Subscription(std::shared_ptr<FakeQueue> q, Channel<services::mqueue::Bytes>& ch) : q_(std::move(q)), ch_(ch) {}
  Result<void> Close() override { return Ok(); }
  Result<services::mqueue::Delivery> Next(const Context& ctx) override {
    Received<services::mqueue::Bytes> r = ch_.Recv(ctx);
    if (r.status == RecvStatus::kContextDone) return Failure(ctx.Err());
    if (r.status == RecvStatus::kClosed) return Failure(services::mqueue::SubscriptionClosedError);
    // A weak pointer, so a delivery that outlives the test's queue does not keep it alive; a
    // commit after that succeeds without being counted.
    std::weak_ptr<FakeQueue> q = q_;
    return services::mqueue::Delivery{*r.value, [q](const Context&) -> Result<void> {
                              if (auto queue = q.lock()) queue->CountCommit();
                              return Ok();
                            }};
  }

 private:
  std::shared_ptr<FakeQueue> q_;
  // The reference stays valid because q_ keeps the queue alive and the queue never removes a
  // channel from its map.
  Channel<services::mqueue::Bytes>& ch_;
};

class Connection final : public services::mqueue::MessageQueueConnection {
 public:
  explicit Connection(std::shared_ptr<FakeQueue> q) : q_(std::move(q)) {}
  bool CanTakeMoreData(const std::string&) override { return true; }
  void Close() override {}
  Result<void> CreateTopic(const Context&, const std::string&) override { return Ok(); }
  Result<void> DeleteTopics(const std::vector<std::string>&) override { return Ok(); }
  int64_t GetMaxMessageSize() override { return 50'000'000; }
  Result<void> Publish(const std::string& topic, services::mqueue::Bytes message) override {
    if (q_->PublishFails()) return Failure(New("publishing refused"));
    q_->Published(topic, message);
    return Ok();
  }
  Result<std::shared_ptr<services::mqueue::MessageQueueSubscription>> Subscribe(const Context&, const std::string& topic,
                                                                      const std::string&, const std::string&,
                                                                      uint64_t) override {
    if (q_->SubscribeFails()) return Failure(New("subscriptions refused"));
    q_->CountSubscription();
    return std::make_shared<Subscription>(q_, q_->TopicChannel(topic));
  }

 private:
  std::shared_ptr<FakeQueue> q_;
};

}  // namespace

std::shared_ptr<services::mqueue::MessageQueueConnection> FakeQueue::Connect() {
  // Needs a FakeQueue already owned by a shared_ptr; otherwise shared_from_this throws.
  return std::make_shared<Connection>(shared_from_this());
}

Channel<services::mqueue::Bytes>& FakeQueue::TopicChannel(const std::string& topic) {
  std::lock_guard lock(mu_);
  auto& ch = topics_[topic];
  // Created on first use by either side, so messages pushed before anyone subscribes wait in the
  // channel, up to 100000 of them.
  if (!ch) ch = std::make_unique<Channel<services::mqueue::Bytes>>(100000);
  return *ch;
}

void FakeQueue::Push(const std::string& topic, std::string message) {
  auto bytes = std::make_shared<const std::string>(std::move(message));
  auto& ch = TopicChannel(topic);
  (void)ch.TrySend(bytes);
}

void FakeQueue::CloseTopic(const std::string& topic) { TopicChannel(topic).Close(); }

void FakeQueue::Published(const std::string& topic, const services::mqueue::Bytes& message) {
  {
    // The lock must end with this block: TopicChannel below takes the same non-recursive mutex and
    // would deadlock.
    std::lock_guard lock(mu_);
    published_[topic].push_back(*message);
  }
  auto copy = message;
  (void)TopicChannel(topic).TrySend(copy);
}

std::vector<std::string> FakeQueue::Published(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = published_.find(topic);
  return it == published_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> EncodeUpdate(const UpdateMessage& message, uint64_t chunk_size) {
  auto body = std::make_shared<UpdateMessage>(message);
  auto m = tasks::statemachine::NewDataMessage("", "", "", 0, body);
  std::vector<std::string> out;
  int64_t counter = 1;
  for (;;) {
    // Each piece gets its own counter, so an update cut into three pieces carries 1, 2 and 3.
    m->SetCounter(counter++);
    auto text = m->ChunkCreator(chunk_size);
    // An encoding error gives an empty list, dropping the pieces made so far; a successful call
    // returns at least one piece.
    if (!text) return {};
    out.push_back(std::move(*text));
    if (!m->ChunkSent()) break;
  }
  return out;
}

Result<UpdateMessage> DecodeUpdate(const std::string& queue_message) {
  auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(queue_message));
  if (!header) return Failure(header.error());
  UpdateMessage m;
  VZ_TRY(header->DecodeDataMessage(m));
  return m;
}

}  // namespace vivodareze::tasks::inventory::testing
