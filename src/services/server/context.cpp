/*
 * Carries facts about the caller from the HTTP request into its context and from there into log
 * records. ctxr wraps a route's handler, counts the request and stores the remote address and two
 * optional headers; the authentication keys are filled elsewhere. The small readers below turn
 * keys into answers for the operations, and a provider registered at start-up copies the identity
 * into log records.
 */
#include "services/server/context.h"

#include "metrics/metrics.h"
#include "pkg/logging/logging.h"
#include "services/server/server.h"

namespace vivodareze::services::server {

const ContextKey<std::string> AuthTokenBearer("AuthTokenBearer");

namespace keys {
const ContextKey<std::string> ctxAuthTypeKey("ctxAuthTypeKey");
const ContextKey<std::string> ctxAuthTokenKey("ctxAuthTokenKey");
const ContextKey<std::string> ctxUserNameKey("ctxUserNameKey");
const ContextKey<std::vector<std::string>> ctxHostsKey("ctxHostsKey");
const ContextKey<std::vector<std::string>> ctxEmailAddressesKey("ctxEmailAddressesKey");
const ContextKey<std::string> ctxRemoteAddrKey("ctxRemoteAddrKey");
const ContextKey<std::string> ctxClientIDKey("ctxClientIDKey");
const ContextKey<std::string> ctxAllowForwardRequestKey("ctxAllowForwardRequestKey");
}  // namespace keys

using namespace keys;

namespace {

prom::Counter& RequestsCounter() {
  // A function-local static, so the counter is registered once, on the first call, and later calls
  // share it.
  static prom::Counter& counter =
      *metrics::MustRegisterCounter("server", "requests", "Number of all HTTP requests");
  return counter;
}

// Copies the caller's identity into every record a service writes while it
// serves the request. Tokens and the forwarding flag are never copied.
void ctxProvider(const Context& ctx, log::LoggerContext& builder) {
  // A key that was not set yields null and its field is left out. A list that is set but empty is
  // still written.
  if (auto* v = ctx.Value(ctxAuthTypeKey)) builder.Str("auth.type", *v);
  if (auto* v = ctx.Value(ctxUserNameKey)) builder.Str("auth.user", *v);
  if (auto* v = ctx.Value(ctxHostsKey)) builder.Strs("auth.dnsnames", *v);
  if (auto* v = ctx.Value(ctxEmailAddressesKey)) builder.Strs("auth.email", *v);
  if (auto* v = ctx.Value(ctxRemoteAddrKey)) builder.Str("remote.addr", *v);
  if (auto* v = ctx.Value(ctxClientIDKey)) builder.Str("remote.client.id", *v);
}

// Package initialisation: the provider, and the request counter so that it
// is listed from the start.
[[maybe_unused]] const bool kInitialised = [] {
  logging::RegisterContextProvider(ctxProvider);
  RequestsCounter();
  return true;
}();

}  // namespace

std::pair<std::string, bool> GetAuthToken(const Context& ctx) {
  if (auto* v = ctx.Value(ctxAuthTokenKey)) return {*v, true};
  return {std::string(), false};
}

bool IsClientCertAuthenticated(const Context& ctx) {
  auto* v = ctx.Value(ctxAuthTypeKey);
  // Compares with the exact text that clientCertAuth stores as its type; changing one without the
  // other would make this answer false.
  return v != nullptr && *v == "client-cert";
}

bool IsForwardRequestAllowed(const Context& ctx) {
  auto* v = ctx.Value(ctxAllowForwardRequestKey);
  return v != nullptr && !v->empty();
}

RouteHandler ctxr(RouteHandler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    // Counted before the handler runs, so requests that are later refused count too.
    RequestsCounter().Inc();
    Context ctx = WithValue(r.context, ctxRemoteAddrKey, r.remote_addr);
    // An empty header is not stored, so for readers a null value covers both a missing and an
    // empty one.
    if (std::string id = r.headers.Get("X-VivodaReze-Client-ID"); !id.empty()) {
      ctx = WithValue(ctx, ctxClientIDKey, std::move(id));
    }
    if (std::string fwd = r.headers.Get("X-Allow-Forward-To-Leader"); !fwd.empty()) {
      ctx = WithValue(ctx, ctxAllowForwardRequestKey, std::move(fwd));
    }
    // Must precede the call of next, which finds the new values only through r.
    r.context = std::move(ctx);
    next(w, r, p);
  };
}

}  // namespace vivodareze::services::server
