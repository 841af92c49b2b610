/*
 * Wraps a message queue so that its subscriptions hand out deliveries only while a lease is held.
 * The wrapping goes down in layers: the queue wraps its connections, a connection wraps its
 * subscriptions, and each layer passes on a copy of the same lease check. Only reading is gated;
 * publishing, topic calls and token renewal go straight to the inner queue whatever the lease
 * says.
 */
#include "services/syncworker/lease_gate.h"

namespace vivodareze::services::syncworker {

const Error ErrRegistrationLapsed = New("worker registration has lapsed");

namespace {

using services::mqueue::Delivery;
using services::mqueue::MessageQueue;
using services::mqueue::MessageQueueConnection;
using services::mqueue::MessageQueueSubscription;

class GatedSubscription final : public MessageQueueSubscription {
 public:
  GatedSubscription(std::shared_ptr<MessageQueueSubscription> inner, std::function<bool()> lease_held)
      : inner_(std::move(inner)), lease_held_(std::move(lease_held)) {}

  Result<void> Close() override { return inner_->Close(); }
  Result<Delivery> Next(const Context& ctx) override {
    if (!lease_held_()) return Failure(ErrRegistrationLapsed);
    // A failed fetch keeps its own error even if the lease has lapsed meanwhile, as the second
    // look is taken only when there is a delivery to hold back.
    auto delivery = inner_->Next(ctx);
    // The fetch may have waited out a pause of the whole process.
    if (delivery && !lease_held_()) return Failure(ErrRegistrationLapsed);
    return delivery;
  }
  // The queue's own NextAsync, which holds no thread while it waits, under
  // the same two looks at the lease.
  void NextAsync(const Context& ctx, std::function<void(Result<Delivery>)> done) override {
    if (!lease_held_()) {
      // Runs done on the calling thread before NextAsync returns, and the inner queue is not asked
      // at all.
      done(Failure(ErrRegistrationLapsed));
      return;
    }
    // Captures a copy of the check instead of this, so the callback does not depend on the wrapper
    // still being there when a delivery arrives.
    inner_->NextAsync(ctx, [lease_held = lease_held_, done = std::move(done)](Result<Delivery> delivery) {
      if (delivery && !lease_held()) {
        // The delivery already fetched is dropped here and done gets the error in its place, as in
        // Next.
        done(Failure(ErrRegistrationLapsed));
        return;
      }
      done(std::move(delivery));
    });
  }

 private:
  std::shared_ptr<MessageQueueSubscription> inner_;
  std::function<bool()> lease_held_;
};

class GatedConnection final : public MessageQueueConnection {
 public:
  GatedConnection(std::shared_ptr<MessageQueueConnection> inner, std::function<bool()> lease_held)
      : inner_(std::move(inner)), lease_held_(std::move(lease_held)) {}

  bool CanTakeMoreData(const std::string& topic) override { return inner_->CanTakeMoreData(topic); }
  void Close() override { inner_->Close(); }
  Result<void> CreateTopic(const Context& ctx, const std::string& topic) override {
    return inner_->CreateTopic(ctx, topic);
  }
  Result<void> DeleteTopics(const std::vector<std::string>& topics) override { return inner_->DeleteTopics(topics); }
  int64_t GetMaxMessageSize() override { return inner_->GetMaxMessageSize(); }
  Result<void> Publish(const std::string& topic, services::mqueue::Bytes message) override {
    return inner_->Publish(topic, std::move(message));
  }
  Result<std::shared_ptr<MessageQueueSubscription>> Subscribe(const Context& ctx, const std::string& topic,
                                                              const std::string& database,
                                                              const std::string& collection,
                                                              uint64_t shard_index) override {
    auto sub = inner_->Subscribe(ctx, topic, database, collection, shard_index);
    // A failed Subscribe goes back as it is; only a real subscription is wrapped.
    if (!sub) return sub;
    return std::shared_ptr<MessageQueueSubscription>(std::make_shared<GatedSubscription>(*sub, lease_held_));
  }

 private:
  std::shared_ptr<MessageQueueConnection> inner_;
  std::function<bool()> lease_held_;
};

class GatedQueue final : public MessageQueue {
 public:
  GatedQueue(std::shared_ptr<MessageQueue> inner, std::function<bool()> lease_held)
      : inner_(std::move(inner)), lease_held_(std::move(lease_held)) {}

  std::shared_ptr<MessageQueueConnection> Connect() override {
    auto conn = inner_->Connect();
    // A null connection stays null, so a caller's null check still works; wrapped, it would look
    // usable and crash on first use.
    if (!conn) return conn;
    return std::make_shared<GatedConnection>(std::move(conn), lease_held_);
  }
  Result<void> RenewTokens(const Context& ctx) override { return inner_->RenewTokens(ctx); }

 private:
  std::shared_ptr<MessageQueue> inner_;
  std::function<bool()> lease_held_;
};

}  // namespace

// The result is a different type from the queue inside it, so a cast to a concrete queue such as
// DirectLocalMQ fails on it; code that needs that type has to keep the unwrapped pointer. The
// check is called on whichever thread reads or completes a read, and whatever it refers to must
// outlive the subscriptions.
std::shared_ptr<MessageQueue> WithLease(std::shared_ptr<MessageQueue> queue, std::function<bool()> lease_held) {
  return std::make_shared<GatedQueue>(std::move(queue), std::move(lease_held));
}

}  // namespace vivodareze::services::syncworker
