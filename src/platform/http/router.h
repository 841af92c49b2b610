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

#include <cstdint>
#include <functional>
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

// The largest request body a route accepts unless it says otherwise: the
// largest request of this system's REST interface (a status report of every
// shard of a large deployment, a task definition) stays far below it.
inline constexpr uint64_t kDefaultMaxBodyBytes = uint64_t{32} << 20;

// What a route says about its requests before their bodies are read.
struct RouteOptions {
  // The largest body the route takes; 0: it takes none. A request that
  // declares more is refused with 413 before any of its body is read, one
  // that sends more is cut off at the limit.
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Runs for a request that brings a body, once its header has arrived and
  // before the body is read (authentication goes here). It may block. False:
  // it refused the request and wrote the answer; the body is not read.
  std::function<bool(ResponseWriter&, Request&, const Params&)> admit;
  // The handler never blocks and is quick: it runs on the I/O thread that
  // read the request, which saves two thread switches per request.
  bool non_blocking = false;
  // The handler may answer later (ResponseWriter::AnswerLater), also when
  // it runs on the I/O thread: a long poll that registers and returns.
  bool answers_later = false;
};

struct RouterOptions {
  bool redirect_trailing_slash = true;
  bool redirect_fixed_path = true;
  bool handle_method_not_allowed = true;
  bool handle_options = true;
  // The body allowed to requests that match no route; their answers
  // (redirects, 404, 405, OPTIONS) never read it.
  uint64_t unmatched_max_body_bytes = 64 << 10;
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
  Result<void> Handle(std::string_view method, std::string_view pattern, RouteHandler handler, RouteOptions options);
  // The handler for requests that match nothing; the default answers the
  // plain-text "404 page not found".
  void SetNotFound(Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // What the matching route says about the request, for ServerOptions::plan.
  RequestPlan Plan(const Request& r) const;
  // ServerOptions that serve this router (which must outlive the server).
  void Install(ServerOptions& options) const;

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

}  // namespace vivodareze::http
