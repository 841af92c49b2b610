// Where the cluster service takes its settings from: the coordinators to
// reach, the credentials (a JWT secret; the service never uses basic
// authentication for its own client) and the largest document size.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/sorveldb/client_config.h"
#include "pkg/trigger/trigger.h"
#include "platform/runtime/event.h"

namespace vivodareze::services::cluster {

// Also the credential source of the database clients the service makes.
class ConfigurationCreator : public sorveldb::ClientAuthProvider {
 public:
  virtual std::vector<std::string> GetEndpoints() const = 0;
  virtual int64_t GetMaxDocumentSize() const = 0;
  virtual std::string GetMyEndpoint() const = 0;
  // Signalled when the configuration changed (may never be).
  virtual Event IsChanged() = 0;
};

struct MasterConfigValues {
  std::vector<std::string> Endpoints;
  std::string JWTSecret;
  // Read on every GetJWTSecret; when readable it wins over JWTSecret.
  std::string JWTSecretFile;
  std::string MyEndpoint;
  int64_t MaxDocumentSize = 0;
};

// The master's configuration. The secret file is read on every call, so an
// operator who rotates the secret on disk is followed without a restart.
class MasterConfig final : public ConfigurationCreator {
 public:
  explicit MasterConfig(MasterConfigValues values) : v_(std::move(values)) {}

  std::vector<std::string> GetEndpoints() const override;
  std::string GetJWTSecret() const override;
  int64_t GetMaxDocumentSize() const override;
  std::string GetMyEndpoint() const override;
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return ""; }
  Event IsChanged() override { return UpdateTrigger.Done(); }
  // Stores the trimmed secret and fires UpdateTrigger, unless it is unchanged.
  void SetJWTSecret(std::string secret) override;

  trigger::Trigger UpdateTrigger;

 private:
  mutable std::shared_mutex mu_;
  MasterConfigValues v_;
};

struct WorkerConfigValues {
  std::vector<std::string> Endpoints;
  std::string JWTSecret;
  std::string MyEndpoint;
  int64_t MaxDocumentSize = 0;
};

// The worker's configuration, as a master handed it over.
class WorkerConfig final : public ConfigurationCreator {
 public:
  explicit WorkerConfig(WorkerConfigValues values) : v_(std::move(values)) {}

  std::vector<std::string> GetEndpoints() const override;
  std::string GetJWTSecret() const override;
  int64_t GetMaxDocumentSize() const override;
  std::string GetMyEndpoint() const override;
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return ""; }
  Event IsChanged() override { return Event::Never(); }
  void SetJWTSecret(std::string secret) override;

 private:
  mutable std::shared_mutex mu_;
  WorkerConfigValues v_;
};

}  // namespace vivodareze::services::cluster
