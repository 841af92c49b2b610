// The authentication methods of the REST server and the wrapper that tries
// a route's methods in order.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "client/status_error.h"
#include "metrics/metrics.h"
#include "pkg/jwt/jwt.h"
#include "platform/strings/fold.h"
#include "services/server/authentication.h"

#include "platform/base64/base64.h"
#include "services/server/context.h"
#include "services/server/handlers.h"
#include "services/server/server.h"

namespace vivodareze::services::server {

using namespace keys;

namespace {

// Returns a view into the caller's text, not a copy, so that text must outlive the result; the
// callers here keep the header in a named local for this reason. The cast to unsigned char is
// needed because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Leaves the request as it is and returns an extended context, which Authenticate installs once
// the method has admitted the caller.
Context WithToken(const http::Request& r, const std::string& token) {
  return WithValue(WithValue(r.context, ctxAuthTypeKey, std::string("token")), ctxAuthTokenKey, token);
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of where the texts differ
  // and of their lengths.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  bool same_digest = CRYPTO_memcmp(da, db, sizeof da) == 0;
  // The lengths are compared only once the digests match, so a wrong guess learns nothing about
  // the expected length from this step.
  return same_digest && a.size() == b.size();
}


// Reads the token after a "bearer " prefix of 7 characters: "  Bearer  abc " is trimmed to "Bearer
// abc", cut to " abc" and trimmed to "abc". A header with the scheme alone loses its trailing
// space in the first trim and fails the prefix check, so a successful result is never empty.
Result<std::string> getBearerToken(const http::Request& r) {
  const std::string header = r.headers.Get("Authorization");
  std::string_view value = Trim(header);
  if (value.empty()) return Failure(New("No Authorization found"));
  if (!strings::HasPrefixFold(value, "bearer ")) return Failure(New("No bearer prefix"));
  return std::string(Trim(value.substr(7)));
}

Result<Context> Server::jwtAuth(const http::Request& r, const http::Params&) const {
  // An empty secret turns the method off, before the header is looked at.
  if (config_.JWTSecret.empty()) return Failure(New("JWT authentication not allowed"));
  auto verified = jwt::VerifyVivodaRezeJwtHeader(r.headers.Get("Authorization"), config_.JWTSecret);
  if (!verified) return Failure(Errorf("VerifyVivodaRezeJwtHeader failed: {}", verified.error().Text()));
  auto token = getBearerToken(r);
  Context ctx = WithValue(r.context, ctxAuthTypeKey, std::string("jwt"));
  // The verifier has already accepted the header, so a failure to extract the token again does not
  // refuse the request; the context then carries an empty token.
  return WithValue(ctx, ctxAuthTokenKey, token ? *token : std::string());
}

// Shared by tokenAuth and monitoringTokenAuth, which differ only in the configured token they
// pass. An empty expected token means that the method is switched off.
Result<Context> Server::bearerTokenAuth(const http::Request& r, const std::string& expected) const {
  if (expected.empty()) return Failure(New("Bearer token authentication not allowed"));
  auto token = getBearerToken(r);
  if (!token) return Failure(Errorf("getBearerToken failed: {}", token.error().Text()));
  if (!ConstantTimeEquals(*token, expected)) return Failure(New("Invalid token"));
  return WithToken(r, *token);
}

Result<Context> Server::tokenAuth(const http::Request& r, const http::Params&) const {
  return bearerTokenAuth(r, config_.BearerToken);
}

Result<Context> Server::monitoringTokenAuth(const http::Request& r, const http::Params&) const {
  return bearerTokenAuth(r, config_.MonitoringBearerToken);
}

// The token is judged together with the route's "name" parameter, so a token held for one channel
// does not open another. A server without a worker refuses every token.
Result<Context> Server::directMQTokenWorkerAuth(const http::Request& r, const http::Params& p) const {
  auto token = getBearerToken(r);
  if (!token) return Failure(Errorf("getBearerToken failed: {}", token.error().Text()));
  std::string name = p.ByName("name");
  if (!deps_.Worker || !deps_.Worker->IsDirectMQTokenValid(name, *token)) return Failure(New("Invalid token"));
  return WithToken(r, *token);
}

// Requires a bearer token but does not judge its value; it only hands the token on in the context,
// for code behind the route to use.
Result<Context> Server::directMQAnyTokenAuth(const http::Request& r, const http::Params&) const {
  auto token = getBearerToken(r);
  if (!token) return Failure(Errorf("getBearerToken failed: {}", token.error().Text()));
  return WithToken(r, *token);
}

Result<Context> Server::directMQMasterTokenAuth(const http::Request& r, const http::Params&) const {
  auto token = getBearerToken(r);
  if (!token) return Failure(Errorf("getBearerToken failed: {}", token.error().Text()));
  // Unlike the worker's check this one takes no channel, and it gets the request's context because
  // the master may have to ask the leader.
  if (!deps_.Master || !deps_.Master->IsDirectMQTokenValid(r.context, *token)) return Failure(New("Invalid token"));
  return WithToken(r, *token);
}

Result<Context> Server::basicAuth(const http::Request& r, const http::Params&) const {
  if (!deps_.VerifyBasicAuth) return Failure(New("Basic authentication not allowed"));
  const std::string header = r.headers.Get("Authorization");
  std::string_view value = Trim(header);
  if (value.empty()) return Failure(New("No Authorization found"));
  if (!strings::HasPrefixFold(value, "basic ")) return Failure(New("No basic prefix"));
  auto decoded = base64::Decode(Trim(value.substr(6)));
  if (!decoded) return Failure(Errorf("base64 decoding failed: {}", decoded.error().Text()));
  // The first colon ends the user name, so a password may contain colons: "ann:a:b" gives user
  // "ann" and password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return Failure(New("invalid plain text format"));
  std::string user = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  auto verified = deps_.VerifyBasicAuth(user, password);
  // The cause stays reachable, so that a master that is not ready (503)
  // is told apart from wrong credentials.
  if (!verified) return Failure(WithMessage(verified.error(), "VerifyBasicAuth failed"));
  return WithValue(WithValue(r.context, ctxAuthTypeKey, std::string("basic")), ctxUserNameKey, user);
}

Result<Context> Server::clientCertAuth(const http::Request& r, const http::Params&) const {
  if (config_.ClientCACertificate.empty()) return Failure(New("Client certificate authentication not allowed"));
  if (!r.tls) return Failure(New("No TLS in request"));
  // Peer certificates alone prove nothing; at least one chain must have been verified before their
  // names are read.
  if (r.tls->verified_chains.empty()) return Failure(New("No verified certificate chains"));
  std::vector<std::string> hosts, emails;
  bool have_hosts = false, have_emails = false;
  // Hosts and e-mail addresses are chosen separately, each from the first certificate that has
  // some, so the two lists can come from different certificates. Either may stay empty.
  for (const auto& cert : r.tls->peer_certificates) {
    if (!have_hosts && !cert.dns_names.empty()) {
      hosts = cert.dns_names;
      have_hosts = true;
    }
    if (!have_emails && !cert.email_addresses.empty()) {
      emails = cert.email_addresses;
      have_emails = true;
    }
  }
  Context ctx = WithValue(r.context, ctxAuthTypeKey, std::string("client-cert"));
  ctx = WithValue(ctx, ctxHostsKey, std::move(hosts));
  return WithValue(ctx, ctxEmailAddressesKey, std::move(emails));
}

namespace {

// Set on the context of a request that was authenticated before its body
// was read.
const ContextKey<bool> ctxAdmittedKey("ctxAdmittedKey");

// Tries the methods in order: true with r.context replaced by the admitting
// method's, or false after writing the refusal.
bool Authenticate(const std::vector<authenticator>& methods, http::ResponseWriter& w, http::Request& r,
                  const http::Params& p) {
  // Only the last method's error reaches the caller: if a JWT check fails and then a token check,
  // the answer carries the token check's text.
  Error last;
  for (const auto& method : methods) {
    auto admitted = method(r, p);
    if (admitted) {
      r.context = std::move(*admitted);
      return true;
    }
    // An unavailable service says nothing about the credentials, so the search ends here with that
    // error instead of a 401, and no authentication failure is counted.
    if (client::IsServiceUnavailable(admitted.error())) {
      handleError(w, admitted.error());
      return false;
    }
    last = admitted.error();
  }
  // Counted once per refused request, however many methods were tried.
  metrics::AuthFailuresCounter().Inc();
  handleError(w, WithMessage(client::UnauthorizedError, last.Text()));
  return false;
}

}  // namespace

RouteHandler auth(std::vector<authenticator> methods, RouteHandler next) {
  return [methods = std::move(methods), next = std::move(next)](http::ResponseWriter& w, http::Request& r,
                                                                 const http::Params& p) {
    // A request marked by admitAuth already carries the caller's values in its context, so the
    // methods are not run a second time.
    if (const bool* admitted = r.context.Value(ctxAdmittedKey); admitted != nullptr && *admitted) return next(w, r, p);
    if (Authenticate(methods, w, r, p)) next(w, r, p);
  };
}

// Runs the methods apart from the handler, so that a request can be refused before its body is
// read. On false the refusal has already been written, and the caller must not answer again.
std::function<bool(http::ResponseWriter&, http::Request&, const http::Params&)> admitAuth(
    std::vector<authenticator> methods) {
  return [methods = std::move(methods)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    if (!Authenticate(methods, w, r, p)) return false;
    // Set only after success, because auth skips all its methods when it finds this mark.
    r.context = WithValue(r.context, ctxAdmittedKey, true);
    return true;
  };
}

}  // namespace vivodareze::services::server
