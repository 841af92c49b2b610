/*
 * Holds the master's and the worker's settings behind a shared mutex, so many readers can run at
 * once while a secret change waits for exclusive access. Getters return copies, which stay valid
 * after the lock is gone. The master looks to its secret file before its stored secret and signals
 * a stored change through UpdateTrigger; the worker uses the stored value alone.
 */
#include "services/cluster/config.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace vivodareze::services::cluster {

namespace {

// Input of only whitespace gives an empty string. For " ab\n", b is 1 and e is 2, so two
// characters are kept.
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<std::string> MasterConfig::GetEndpoints() const {
  std::shared_lock lock(mu_);
  return v_.Endpoints;
}

std::string MasterConfig::GetJWTSecret() const {
  std::string path;
  {
    // Only the path is copied under the lock, so slow disk reads don't hold up SetJWTSecret.
    std::shared_lock lock(mu_);
    path = v_.JWTSecretFile;
  }
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      // An empty file counts as read and gives an empty secret, with no fallback to v_.JWTSecret.
      if (!in.bad()) return Trim(content.str());
    }
  }
  std::shared_lock lock(mu_);
  return v_.JWTSecret;
}

int64_t MasterConfig::GetMaxDocumentSize() const {
  std::shared_lock lock(mu_);
  return v_.MaxDocumentSize;
}

std::string MasterConfig::GetMyEndpoint() const {
  std::shared_lock lock(mu_);
  return v_.MyEndpoint;
}

void MasterConfig::SetJWTSecret(std::string secret) {
  {
    std::unique_lock lock(mu_);
    if (secret == v_.JWTSecret) return;
    v_.JWTSecret = Trim(secret);
  }
  // Fired after the lock is released, so a woken listener can call the getters without waiting for
  // this thread.
  UpdateTrigger.Fire();
}

std::vector<std::string> WorkerConfig::GetEndpoints() const {
  std::shared_lock lock(mu_);
  return v_.Endpoints;
}

std::string WorkerConfig::GetJWTSecret() const {
  std::shared_lock lock(mu_);
  return v_.JWTSecret;
}

int64_t WorkerConfig::GetMaxDocumentSize() const {
  std::shared_lock lock(mu_);
  return v_.MaxDocumentSize;
}

std::string WorkerConfig::GetMyEndpoint() const {
  std::shared_lock lock(mu_);
  return v_.MyEndpoint;
}

void WorkerConfig::SetJWTSecret(std::string secret) {
  std::unique_lock lock(mu_);
  v_.JWTSecret = Trim(secret);
}

}  // namespace vivodareze::services::cluster
