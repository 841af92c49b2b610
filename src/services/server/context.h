// What the REST server tells the operations behind its routes about the
// caller, through the request's context: how it authenticated, its token,
// and whether the request may be forwarded to the leader master.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/context.h"

namespace vivodareze::services::server {

// The bearer token of a direct-queue fetch or commit ("" when the request
// had none); set by the direct-queue handlers for the master's proxy.
extern const ContextKey<std::string> AuthTokenBearer;

// The bearer token the request was admitted with; found is false for
// requests admitted by basic or client-certificate authentication.
std::pair<std::string, bool> GetAuthToken(const Context& ctx);
// Whether the request was admitted by its client certificate.
bool IsClientCertAuthenticated(const Context& ctx);
// Whether the request carried a non-empty "X-Allow-Forward-To-Leader".
bool IsForwardRequestAllowed(const Context& ctx);

// The keys the wrappers and authentication methods fill.
namespace keys {
extern const ContextKey<std::string> ctxAuthTypeKey;
extern const ContextKey<std::string> ctxAuthTokenKey;
extern const ContextKey<std::string> ctxUserNameKey;
extern const ContextKey<std::vector<std::string>> ctxHostsKey;
extern const ContextKey<std::vector<std::string>> ctxEmailAddressesKey;
extern const ContextKey<std::string> ctxRemoteAddrKey;
extern const ContextKey<std::string> ctxClientIDKey;
extern const ContextKey<std::string> ctxAllowForwardRequestKey;
}  // namespace keys

}  // namespace vivodareze::services::server
