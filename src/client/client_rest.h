// The REST client through which a process calls the REST interface of sync
// masters and sync workers.
//
// One client stands for one list of endpoints (the masters of a data center,
// or one worker) and one set of credentials. Every operation goes to those
// endpoints in random order, the endpoint that last gave a final answer
// first (for an hour), and fails over to the next endpoint only when every
// request of an attempt got a temporary status (below 200, 408, 500 and
// above). Transport failures, time-outs and every other status end the call
// at once. Only status 200 counts as success.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/endpoint.h"
#include "client/role.h"
#include "client/sync_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::client {

struct TLSConfig;
class MasterAPI;
class WorkerAPI;

// Credentials of a REST client; each may be empty. Requests carry, by the
// first that is set: a JWT signed with JWTSecret, the BearerToken, or HTTP
// Basic with UserName and Password. The secret, the token and the password
// are never logged or shown.
struct AuthenticationConfig {
  std::string JWTSecret;
  std::string BearerToken;
  std::string UserName;
  std::string Password;
};

// A call that gets no deadline from its context may take this long in all.
inline constexpr Duration kDefaultCallTimeout = seconds(120);
// How long the endpoint that gave the last final answer is tried first.
inline constexpr Duration kPreferredHostLifetime = hours(1);

class API {
 public:
  virtual ~API() = default;
  // Releases nothing while the client is shared (clients from
  // NewVivodaRezeClient always are). Never fails.
  virtual Result<void> Close() = 0;
  // The current endpoint list.
  virtual client::Endpoint Endpoint() const = 0;
  // GET "/_api/health"; any body with status 200 is healthy.
  virtual Result<void> Health(const Context& ctx) = 0;
  virtual MasterAPI& Master() = 0;
  // GET "/_api/role".
  virtual Result<client::Role> Role(const Context& ctx) = 0;
  // The same call, its answer handed to done once, later, so that no thread
  // waits for a peer that is slow to answer. done runs on a thread of the
  // process's shared executor (or on the calling thread when the call ends
  // before it is sent); it must not wait. This default waits for Role on
  // the calling thread.
  virtual void RoleAsync(const Context& ctx, std::function<void(Result<client::Role>)> done) { done(Role(ctx)); }
  virtual void SetShared() = 0;
  // Replaces the endpoint list by the masters' own list (internal or external
  // as the client is); true when it changed. Does nothing with fixed
  // endpoints.
  virtual Result<bool> SynchronizeMasterEndpoints(const Context& ctx) = 0;
  // GET "/_api/version".
  virtual Result<VersionInfo> Version(const Context& ctx) = 0;
  virtual WorkerAPI& Worker() = 0;
};

// A REST client over the endpoints. The HTTP client comes from the
// process-wide cache for (tls_config, internal). Only the first client ID
// counts; when set it is sent in "X-VivodaReze-Client-ID". Fails when the TLS
// material does not load ("could not create tls.Config from TLSConfig") or an
// endpoint does not parse ("can not create URL's").
Result<std::shared_ptr<API>> NewVivodaRezeClient(const std::vector<std::string>& endpoints, bool useFixedEndpoints,
                                                 bool internal, const AuthenticationConfig& authConf,
                                                 const TLSConfig* tlsConfig,
                                                 const std::vector<std::string>& clientID = {});

}  // namespace vivodareze::client
