#include "services/syncmaster/testing/master_relay.h"

namespace vivodareze::services::syncmaster::testing {

Result<std::string> MasterRelay::ChannelPrefix(const Context& ctx) {
  auto t = target();
  return t ? t->ChannelPrefix(ctx) : UnimplementedMasterAPI::ChannelPrefix(ctx);
}

Result<std::vector<client::TaskInfo>> MasterRelay::Tasks(const Context& ctx) {
  auto t = target();
  return t ? t->Tasks(ctx) : UnimplementedMasterAPI::Tasks(ctx);
}

Result<client::DirectMQTopicEndpoint> MasterRelay::GetDirectMQTopicEndpoint(const Context& ctx,
                                                                            const std::string& channelName,
                                                                            const std::string& db,
                                                                            const std::string& col, uint64_t shard) {
  auto t = target();
  return t ? t->GetDirectMQTopicEndpoint(ctx, channelName, db, col, shard)
           : UnimplementedMasterAPI::GetDirectMQTopicEndpoint(ctx, channelName, db, col, shard);
}

Result<client::DirectMQToken> MasterRelay::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  auto t = target();
  return t ? t->RenewDirectMQToken(ctx, token) : UnimplementedMasterAPI::RenewDirectMQToken(ctx, token);
}

Result<void> MasterRelay::Health(const Context& ctx) {
  auto t = target();
  return t ? t->Health(ctx) : UnimplementedMasterAPI::Health(ctx);
}

Result<void> MasterRelay::SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                           int64_t shardIndex) {
  auto t = target();
  return t ? t->SynchronizeShard(ctx, dbName, colName, shardIndex)
           : UnimplementedMasterAPI::SynchronizeShard(ctx, dbName, colName, shardIndex);
}

bool MasterRelay::IsDirectMQTokenValid(const Context& ctx, std::string_view token) {
  auto t = target();
  return t && t->IsDirectMQTokenValid(ctx, token);
}

}  // namespace vivodareze::services::syncmaster::testing
