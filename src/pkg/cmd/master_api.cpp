#include "pkg/cmd/master_api.h"

#include "client/status_error.h"
#include "services/server/unimplemented_api.h"

namespace vivodareze::cmd {

namespace {

// Until the sync master serves the master routes itself: the health check,
// every other operation answers 501.
class masterAPI final : public services::server::UnimplementedMasterAPI {
 public:
  explicit masterAPI(std::shared_ptr<services::syncmaster::SyncMaster> master) : master_(std::move(master)) {}

  // A master that does not lead is not ready to serve; the leader's
  // synchronization health is its own.
  Result<void> Health(const Context&) override {
    if (!master_->IsLeaderRunning()) {
      return Failure(WithMessage(client::ServiceUnavailableError, "master not in running phase yet"));
    }
    return Ok();
  }

 private:
  std::shared_ptr<services::syncmaster::SyncMaster> master_;
};

}  // namespace

std::shared_ptr<services::server::MasterAPI> NewMasterAPI(std::shared_ptr<services::syncmaster::SyncMaster> master) {
  return std::make_shared<masterAPI>(std::move(master));
}

}  // namespace vivodareze::cmd
