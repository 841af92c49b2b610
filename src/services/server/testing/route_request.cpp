/*
 * Builds requests by hand, can add client-certificate TLS state, and runs them through a router
 * synchronously, copying what the response writer holds into a RouteAnswer.
 */
#include "services/server/testing/route_request.h"

namespace vivodareze::services::server::testing {

http::Request NewRequest(std::string method, std::string_view target, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  // The split comes before decoding, so an encoded %3F stays in the path: "/a%20b?x=1" gives path
  // "/a b" and raw query "x=1".
  r.path = http::PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:5000";
  return r;
}

void WithVerifiedClientCertificate(http::Request& r) {
  auto tls = std::make_shared<http::TLSState>();
  tls->peer_certificates = {{"leaf", {"peer.example"}, {}}};
  tls->verified_chains = {{"leaf", "ca"}};
  r.tls = tls;
}

RouteAnswer Serve(const http::Router& router, http::Request r) {
  http::ResponseWriter w;
  router.ServeHTTP(w, r);
  return {w.status(), w.body(), w.headers().Get("Content-Type"), w.headers()};
}

}  // namespace vivodareze::services::server::testing
