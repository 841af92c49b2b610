// The topic registry as the synchronization service uses it: each new topic
// is its prefix and a running number, every call is journaled, and topic
// creation can be made to fail.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster::testing {

class FakeTopics final : public MQServiceAPI {
 public:
  Result<void> Initialize(const Context&, const MQServiceDeps&) override { return Ok(); }
  void RunDeleteTopicsLoop(const Context& ctx) override { ctx.Done().Wait(); }
  // The configuration set with SetConfig.
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context&) override {
    std::lock_guard lock(mu_);
    journal_.push_back("config");
    return config_;
  }
  Result<std::string> CreateMessageQueueTopic(const Context&, const std::string& prefix) override {
    std::lock_guard lock(mu_);
    if (fail_) return Failure(New("topic refused"));
    std::string name = prefix + std::to_string(++count_);
    journal_.push_back("create " + name);
    return name;
  }
  Result<void> EnsureMessageQueueTopic(const Context&, const std::string& topic) override {
    std::lock_guard lock(mu_);
    if (fail_) return Failure(New("topic refused"));
    journal_.push_back("ensure " + topic);
    return Ok();
  }

  void SetConfig(client::MessageQueueConfigExt config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<std::string> Journal() const {
    std::lock_guard lock(mu_);
    return journal_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> journal_;
  client::MessageQueueConfigExt config_;
  int count_ = 0;
  bool fail_ = false;
};

}  // namespace vivodareze::services::syncmaster::testing
