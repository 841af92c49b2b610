// Whether a user may administer the cluster: the configured grant "rw" on
// "_system", asked of the cluster with the user's own credentials.
#include <mutex>

#include "platform/digest/digest.h"
#include "quorvex/authentication.h"
#include "quorvex/client.h"
#include "quorvex/context_options.h"
#include "quorvex/http/connection.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/cluster/cluster.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kAdminRightsCached = seconds(60);

// The cache key: lower-case hex SHA-1 of "user:password", so the cache holds
// no password.
std::string CheckKey(const std::string& user_name, const std::string& password) {
  return digest::Sha1Hex(user_name + ":" + password);
}

}  // namespace

Result<void> Cluster::VerifyAdminRights(const std::string& user_name, const std::string& password) {
  const std::string key = CheckKey(user_name, password);
  {
    std::shared_lock lock(basicAuthMu_);
    auto it = basicAuthUsers_.find(key);
    if (it != basicAuthUsers_.end() && clock_.Now() - it->second < kAdminRightsCached) return Ok();
  }
  if (auto r = doVerifyAdminRights(user_name, password); !r) return r;
  std::unique_lock lock(basicAuthMu_);
  basicAuthUsers_[key] = clock_.Now();
  return Ok();
}

void Cluster::cleanupBasicAuthCache() {
  Time now = clock_.Now();
  std::unique_lock lock(basicAuthMu_);
  std::erase_if(basicAuthUsers_, [&](const auto& entry) { return now - entry.second >= kAdminRightsCached; });
}

Result<void> Cluster::doVerifyAdminRights(const std::string& user_name, const std::string& password) {
  auto log = authLog_.With().Str("user", user_name).Logger();
  // Asked on behalf of a request: the three calls share one deadline, so
  // that a cluster that does not answer cannot hold the request for ever.
  CancelScope call(WithTimeout(Context::Background(clock_), callTimeout_));
  const Context& ctx = call.ctx();
  quorvex::http::ConnectionConfig cc;
  cc.Endpoints = client_->ClientV2()->Connection()->GetEndpoint()->List();
  cc.Transport = httpTransport_;
  auto conn = quorvex::http::NewConnection(cc);
  if (!conn) return Failure(conn.error());
  auto c = quorvex::NewClient({.Connection = *conn,
                               .Authentication = quorvex::BasicAuthentication(user_name, password)});
  if (!c) {
    log.Debug().Err(c.error()).Msg("failed to create SorvelDB client");
    return Failure(c.error());
  }
  auto db = (*c)->Database(ctx, "_system");
  if (!db) {
    log.Debug().Err(db.error()).Msg("failed to open _system database");
    return Failure(db.error());
  }
  auto user = (*c)->User(ctx, user_name);
  if (!user) {
    log.Debug().Err(user.error()).Msg("failed to open user");
    return Failure(user.error());
  }
  auto [grant, err] = (*user)->GetDatabaseAccess(quorvex::WithConfigured(ctx), db->get());
  if (err) {
    log.Debug().Err(err).Msg("failed to get database access");
    return Failure(err);
  }
  if (grant.String() != quorvex::GrantReadWrite.String()) {
    return Failure(Errorf("Invalid grant. Got '{}', needed '{}'", grant.String(), quorvex::GrantReadWrite.String()));
  }
  return Ok();
}

}  // namespace vivodareze::services::cluster
