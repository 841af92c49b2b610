#include "pkg/cmd/worker_api.h"

namespace vivodareze::cmd {

namespace {

class workerAPI final : public services::server::WorkerAPI {
 public:
  explicit workerAPI(std::shared_ptr<services::syncworker::SyncWorker> worker) : worker_(std::move(worker)) {}

  Result<void> Health(const Context& ctx) override { return worker_->Health(ctx); }
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override {
    return worker_->IsDirectMQTokenValid(std::string(channel), std::string(token));
  }

 private:
  std::shared_ptr<services::syncworker::SyncWorker> worker_;
};

}  // namespace

std::shared_ptr<services::server::WorkerAPI> NewWorkerAPI(std::shared_ptr<services::syncworker::SyncWorker> worker) {
  return std::make_shared<workerAPI>(std::move(worker));
}

}  // namespace vivodareze::cmd
