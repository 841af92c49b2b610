#include "services/server/server.h"

namespace vivodareze::server {

RouteHandler Server::log(RouteHandler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    requestLog_.Debug()
        .Str("method", r.method)
        .Str("path", r.path)
        .Str("address", r.remote_addr)
        .Msg("request");
    next(w, r, p);
  };
}

}  // namespace vivodareze::server
