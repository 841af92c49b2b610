#include "services/server/server.h"

namespace vivodareze::services::server {

RouteHandler Server::log(RouteHandler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    // Checked first: building a record that is then dropped still shares
    // the logger's state with every other I/O thread. Without a log service
    // requestLog_ is the default logger, which drops every record.
    if (deps_.LogService && requestLog_.Enabled(log::Level::kDebug)) {
      requestLog_.Debug()
          .Str("method", r.method)
          .Str("path", r.path)
          .Str("address", r.remote_addr)
          .Msg("request");
    }
    next(w, r, p);
  };
}

}  // namespace vivodareze::services::server
