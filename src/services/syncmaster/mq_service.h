// The leader's message-queue topic registry: creates the topics that serve
// as channels on the local queue, records each one in the agency (one fenced
// push per name) so that a later leader knows it, and deletes topics that
// nothing uses any more (one queue call, then one fenced erase per name).
// It also hands peers this data center's queue configuration with a fresh
// token; nothing of that is stored.
//
// One reader/writer lock guards the registry and the shared queue
// connection; a registry update holds it across its agency writes, the
// deletion pass across its usage test. Queue calls run outside it. A queue
// error drops the shared connection, so the next operation connects anew.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/logger.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/leader_services.h"
#include "services/syncmaster/mq_registry.h"

namespace vivodareze::services::syncmaster {

class mqService final : public MQServiceAPI {
 public:
  // Loads the registry (retried for up to agencyReadTimeout) and writes its
  // structure version when the stored one differs.
  Result<void> Initialize(const Context& ctx, const MQServiceDeps& deps) override;

  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  // prefix followed by 20 random letters and digits.
  Result<std::string> CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) override;
  // Creates and records the topic unless it is recorded already.
  Result<void> EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) override;

  // Deletes unused recorded topics: at once, then after 60 s when a pass
  // found some, else after a delay that grows by half up to 900 s.
  void RunDeleteTopicsLoop(const Context& ctx) override;

  // The in-memory registry's names.
  std::vector<std::string> Topics() const;

 private:
  enum class Direction { kAdd, kRemove };
  using UpdateFunc = std::function<std::pair<Direction, std::vector<std::string>>(MQRegistry&)>;

  Result<std::string> createTopic(const Context& ctx, const std::string& name, const char* message);
  std::pair<std::shared_ptr<services::mqueue::MessageQueueConnection>, bool> getConnection();
  void resetConnection();
  Result<void> doDeleteTopics(const std::vector<std::string>& topics);
  Result<MQRegistry> loadRegistry(const Context& ctx);
  Result<void> updateRegistry(const Context& ctx, const UpdateFunc& update);
  Result<void> updateAgencyRegistry(const Context& ctx, const KeyChanges& changes);

  mutable std::shared_mutex mutex_;
  log::Logger mqLog_;
  std::shared_ptr<services::mqueue::MessageQueue> mq_;
  std::shared_ptr<services::mqueue::MessageQueueConnection> mqConn_;
  MQRegistry registry_;
  // Set by Initialize, before the leader's loops and callers start.
  AgencyController* agencyController_ = nullptr;
  std::unique_ptr<sorveldb::AgencySaveNotify> agencySaveNotifier_;
  std::function<client::Endpoint(bool internal)> getLocalMasterEndpoint_;
  std::function<Result<std::string>()> getCACertificate_;
  mqDirectMQAPI* directMQAPI_ = nullptr;
  mqTopicUsageAPI* topicUsageAPI_ = nullptr;
};

}  // namespace vivodareze::services::syncmaster
