// A master interface for a REST server made before its master: the server
// needs its interface at construction, the master its own endpoint (the
// server's bound port). The relay passes the operations that forwarding
// tests use to the target set later; the others answer 501.
#pragma once

#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "services/server/unimplemented_api.h"

namespace vivodareze::services::syncmaster::testing {

class MasterRelay : public server::UnimplementedMasterAPI {
 public:
  void SetTarget(std::shared_ptr<server::MasterAPI> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }

  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<std::vector<client::TaskInfo>> Tasks(const Context& ctx) override;
  Result<client::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 uint64_t shard) override;
  Result<client::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  bool IsDirectMQTokenValid(const Context& ctx, std::string_view token) override;
  Result<void> Health(const Context& ctx) override;
  Result<void> SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                int64_t shardIndex) override;

 private:
  std::shared_ptr<server::MasterAPI> target() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<server::MasterAPI> target_;
};

}  // namespace vivodareze::services::syncmaster::testing
