#include "platform/http/router.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/strings/fold.h"
#include "platform/url/escape.h"

namespace vivodareze::http {

namespace {

enum class SegmentKind { kLiteral = 0, kParam = 1, kCatchAll = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Match {
  std::vector<std::pair<std::string, std::string>> params;
  // The path as the route spells it (literals from the pattern).
  std::string fixed_path;
};

}  // namespace

struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  RouteHandler handler;
  RouteOptions options;

  // Whether the split path fits the pattern; allocates nothing.
  bool Matches(const std::vector<std::string_view>& parts, bool ignore_case) const {
    if (parts.empty()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (i >= parts.size()) return false;
      if (seg.kind == SegmentKind::kCatchAll) return true;
      std::string_view part = parts[i];
      if (seg.kind == SegmentKind::kLiteral) {
        if (ignore_case ? !strings::EqualFold(part, seg.text) : part != seg.text) return false;
      } else if (part.empty()) {
        return false;
      }
    }
    return parts.size() == segments.size();
  }

  // The parameters and the path as the route spells it, for a split path
  // that Matches.
  Match Take(const std::vector<std::string_view>& parts) const {
    Match m;
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (seg.kind == SegmentKind::kCatchAll) {
        std::string rest;
        for (size_t j = i; j < parts.size(); ++j) {
          rest += '/';
          rest += parts[j];
        }
        m.params.emplace_back(seg.text, rest);
        m.fixed_path += rest;
        return m;
      }
      if (seg.kind == SegmentKind::kLiteral) {
        m.fixed_path += '/';
        m.fixed_path += seg.text;
      } else {
        m.params.emplace_back(seg.text, std::string(parts[i]));
        m.fixed_path += '/';
        m.fixed_path += parts[i];
      }
    }
    return m;
  }

  // Orders routes so that the more literal one comes first.
  bool MoreSpecificThan(const Route& other) const {
    size_t n = std::min(segments.size(), other.segments.size());
    for (size_t i = 0; i < n; ++i) {
      if (segments[i].kind != other.segments[i].kind) return segments[i].kind < other.segments[i].kind;
    }
    return segments.size() > other.segments.size();
  }
};

namespace {

struct Found {
  const Router::Route* route;
  Match match;
};

// The path is split once and the routes compared without allocating; only
// the winner's parameters are built.
std::optional<Found> Lookup(const std::vector<std::unique_ptr<Router::Route>>& routes, std::string_view method,
                            std::string_view path, bool ignore_case) {
  auto parts = SplitPath(path);
  const Router::Route* best = nullptr;
  for (const auto& r : routes) {
    if (r->method != method || !r->Matches(parts, ignore_case)) continue;
    if (best == nullptr || r->MoreSpecificThan(*best)) best = r.get();
  }
  if (best == nullptr) return std::nullopt;
  return Found{best, best->Take(parts)};
}

// A decoded path as a Location: each segment escaped on its own, so that a
// "%", "?" or "#" in a name stays part of the path.
std::string LocationOf(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += url::PathEscape(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& path, int code) {
  std::string location = LocationOf(path);
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(code);
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
      }
    }
    if (r.method == "GET") w.Write("<a href=\"" + escaped + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
    return;
  }
  w.WriteHeader(code);
}

}  // namespace

std::string Params::ByName(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return {};
}

Router::Router(RouterOptions options) : options_(options) {}
Router::~Router() = default;

Result<void> Router::Handle(std::string_view method, std::string_view pattern, RouteHandler handler) {
  return Handle(method, pattern, std::move(handler), RouteOptions{});
}

Result<void> Router::Handle(std::string_view method, std::string_view pattern, RouteHandler handler,
                            RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    return Failure(Errorf("path must begin with '/' in path '{}'", pattern));
  }
  if (!handler) return Failure(Errorf("no handler for path '{}'", pattern));
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  route->options = std::move(options);
  auto parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) {
      if (part.size() == 1) return Failure(Errorf("wildcards must be named with a non-empty name in path '{}'", pattern));
      bool catch_all = part.front() == '*';
      if (catch_all && i + 1 != parts.size()) {
        return Failure(Errorf("catch-all routes are only allowed at the end of the path in path '{}'", pattern));
      }
      route->segments.push_back({catch_all ? SegmentKind::kCatchAll : SegmentKind::kParam, std::string(part.substr(1))});
    } else {
      route->segments.push_back({SegmentKind::kLiteral, std::string(part)});
    }
  }
  for (const auto& r : routes_) {
    if (r->method != route->method || r->segments.size() != route->segments.size()) continue;
    bool same = std::equal(r->segments.begin(), r->segments.end(), route->segments.begin(),
                           [](const Segment& a, const Segment& b) {
                             return a.kind == b.kind && (a.kind != SegmentKind::kLiteral || a.text == b.text);
                           });
    if (same) return Failure(Errorf("a handle is already registered for path '{}'", pattern));
  }
  routes_.push_back(std::move(route));
  return Ok();
}

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

RequestPlan Router::Plan(const Request& r) const {
  auto found = Lookup(routes_, r.method, r.path, false);
  if (!found) return RequestPlan{.max_body_bytes = options_.unmatched_max_body_bytes};
  const RouteOptions& o = found->route->options;
  RequestPlan plan{.max_body_bytes = o.max_body_bytes, .non_blocking = o.non_blocking, .answers_later = o.answers_later};
  if (o.admit) {
    plan.admit = [admit = &o.admit, params = Params(std::move(found->match.params))](ResponseWriter& w, Request& req) {
      return (*admit)(w, req, params);
    };
  }
  return plan;
}

void Router::Install(ServerOptions& options) const {
  options.handler = [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  options.plan = [this](const Request& r) { return Plan(r); };
}

std::string Router::Allowed(std::string_view path, std::string_view except) const {
  std::set<std::string> methods;
  auto parts = SplitPath(path);
  for (const auto& r : routes_) {
    if (r->method == except || r->method == "OPTIONS") continue;
    if (path == "*" || r->Matches(parts, false)) methods.insert(r->method);
  }
  if (methods.empty()) return {};
  methods.insert("OPTIONS");
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.path;
  if (auto found = Lookup(routes_, r.method, path, false)) {
    found->route->handler(w, r, Params(std::move(found->match.params)));
    return;
  }
  if (r.method != "CONNECT" && path != "/") {
    int code = r.method == "GET" ? 301 : 307;
    if (options_.redirect_trailing_slash && !path.empty()) {
      std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      if (!other.empty() && Lookup(routes_, r.method, other, false)) return Redirect(w, r, other, code);
    }
    if (options_.redirect_fixed_path) {
      std::string clean = CleanPath(path);
      auto fixed = Lookup(routes_, r.method, clean, true);
      if (!fixed && options_.redirect_trailing_slash && clean != "/") {
        std::string other = clean.back() == '/' ? clean.substr(0, clean.size() - 1) : clean + "/";
        fixed = Lookup(routes_, r.method, other, true);
      }
      if (fixed) return Redirect(w, r, fixed->match.fixed_path, code);
    }
  }
  if (r.method == "OPTIONS" && options_.handle_options) {
    std::string allow = Allowed(path, "OPTIONS");
    if (!allow.empty()) {
      w.header().Set("Allow", allow);
      w.WriteHeader(200);
      return;
    }
  } else if (options_.handle_method_not_allowed) {
    std::string allow = Allowed(path, r.method);
    if (!allow.empty()) {
      w.header().Set("Allow", allow);
      WriteTextError(w, "Method Not Allowed", 405);
      return;
    }
  }
  if (not_found_) return not_found_(w, r);
  WriteTextError(w, "404 page not found", 404);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto part : kept) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (trailing || path.ends_with("/.") || path.ends_with("/..")) out += '/';
  return out;
}

}  // namespace vivodareze::http
