/*
 * Adapts the queue's publisher to the MessagePublisher interface and can add a callback to it.
 * QueuePublisher passes calls straight on; NotifyingPublisher wraps another MessagePublisher and
 * sends the results of both publish calls through told(). The two factories answer null when there
 * is nothing to wrap, so the wrappers use their pointer without a check.
 */
#include "tasks/shard/publisher.h"

#include "services/mqueue/util/publisher.h"

namespace vivodareze::tasks::shard {
namespace {

class QueuePublisher final : public MessagePublisher {
 public:
  explicit QueuePublisher(std::shared_ptr<services::mqueue::util::Publisher> p) : p_(std::move(p)) {}
  bool CanTakeMoreData() override { return p_->CanTakeMoreData(); }
  void Close() override { p_->Close(); }
  Result<void> PublishMessage(tasks::statemachine::Messenger& m) override { return p_->PublishMessage(m); }
  Result<void> PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) override {
    return p_->PublishWithRetryMessage(ctx, m);
  }
  Time TimeOfLastPublish() override { return p_->TimeOfLastPublish(); }

 private:
  std::shared_ptr<services::mqueue::util::Publisher> p_;
};

class NotifyingPublisher final : public MessagePublisher {
 public:
  NotifyingPublisher(std::shared_ptr<MessagePublisher> inner, std::function<void()> published)
      : inner_(std::move(inner)), published_(std::move(published)) {}
  bool CanTakeMoreData() override { return inner_->CanTakeMoreData(); }
  void Close() override { inner_->Close(); }
  Result<void> PublishMessage(tasks::statemachine::Messenger& m) override { return told(inner_->PublishMessage(m)); }
  Result<void> PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) override {
    // Retries happen inside the inner call, so a message that got through is told once, however
    // many attempts it took.
    return told(inner_->PublishWithRetryMessage(ctx, m));
  }
  Time TimeOfLastPublish() override { return inner_->TimeOfLastPublish(); }

 private:
  // Runs the callback on the publishing thread before the caller sees the result. A failure passes
  // through without it, and an empty callback is skipped because calling an empty std::function
  // throws.
  Result<void> told(Result<void> r) {
    if (r && published_) published_();
    return r;
  }
  std::shared_ptr<MessagePublisher> inner_;
  std::function<void()> published_;
};

}  // namespace

std::shared_ptr<MessagePublisher> NewNotifyingPublisher(std::shared_ptr<MessagePublisher> inner,
                                                        std::function<void()> published) {
  if (!inner) return nullptr;
  return std::make_shared<NotifyingPublisher>(std::move(inner), std::move(published));
}

std::shared_ptr<MessagePublisher> NewQueuePublisher(std::shared_ptr<services::mqueue::util::Publisher> publisher) {
  if (!publisher) return nullptr;
  return std::make_shared<QueuePublisher>(std::move(publisher));
}

}  // namespace vivodareze::tasks::shard
