// Requests served by a route table in the test's own thread, without a
// network: the wrappers, the authentication and the handler all run.
#pragma once

#include <string>

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vivodareze::services::server::testing {

// A request for the target ("/path?query"), from a loopback peer.
http::Request NewRequest(std::string method, std::string_view target, std::string body = {});

// The request as if it arrived over TLS with a verified client certificate.
void WithVerifiedClientCertificate(http::Request& r);

struct RouteAnswer {
  int status = 0;
  std::string body;
  std::string content_type;
  http::Headers headers;
};

RouteAnswer Serve(const http::Router& router, http::Request r);

}  // namespace vivodareze::services::server::testing
