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

}  // namespace

std::shared_ptr<MessagePublisher> NewQueuePublisher(std::shared_ptr<services::mqueue::util::Publisher> publisher) {
  if (!publisher) return nullptr;
  return std::make_shared<QueuePublisher>(std::move(publisher));
}

}  // namespace vivodareze::tasks::shard
