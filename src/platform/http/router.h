// A request router: method and path patterns to handlers.
//
// Patterns are made of literal segments, named parameters (":name", one
// segment) and a trailing catch-all ("*name", the rest of the path with its
// leading slash). A literal segment wins over a parameter, a parameter over
// a catch-all. Requests that match no route are, in this order: redirected
// when the path matches with a trailing slash added or removed, or after
// cleaning and case-insensitive lookup (301 for GET, 307 otherwise);
// answered automatically for OPTIONS with "Allow"; answered 405 with
// "Allow" when the path exists for other methods; else passed to the
// not-found handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"
#include "platform/http/server.h"
#include "platform/runtime/error.h"

namespace vivodareze::http {

class Params {
 public:
  Params() = default;
  explicit Params(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}
  // The value of a named parameter, "" when the route has none of that name.
  std::string ByName(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<void(ResponseWriter&, Request&, const Params&)>;

struct RouterOptions {
  bool redirect_trailing_slash = true;
  bool redirect_fixed_path = true;
  bool handle_method_not_allowed = true;
  bool handle_options = true;
};

class Router {
 public:
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route. Fails for a pattern that does not begin with "/", a
  // catch-all that is not the last segment, an unnamed parameter, or a
  // pattern registered twice for one method. Register all routes before
  // serving; the table is read without a lock.
  Result<void> Handle(std::string_view method, std::string_view pattern, RouteHandler handler);
  // The handler for requests that match nothing; the default answers the
  // plain-text "404 page not found".
  void SetNotFound(Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The "Allow" value for a path: the methods with a route for it, plus
  // OPTIONS, sorted and joined by ", "; "" when none has. `except` is left out.
  std::string Allowed(std::string_view path, std::string_view except) const;

  struct Route;

 private:
  RouterOptions options_;
  std::vector<std::unique_ptr<Route>> routes_;
  Handler not_found_;
};

// Cleans a URL path: one leading slash, no "." or ".." segments, no double
// slashes; a trailing slash is kept.
std::string CleanPath(std::string_view path);

// Escapes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace vivodareze::http
