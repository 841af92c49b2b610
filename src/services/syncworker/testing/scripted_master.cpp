/*
 * Answers HTTP requests from a table of routes that tests may change while the server runs. Serve
 * first records a request with the manual or real time of the given clock, then picks a route
 * under mu_ and runs it after releasing the lock. Requests, Count and AwaitCount read that record,
 * so they also see requests that hang or end in 404.
 */
#include "services/syncworker/testing/scripted_master.h"

#include "platform/runtime/testing/eventually.h"

namespace vivodareze::services::syncworker::testing {

// master_ is the last member, so the state Serve uses is built before the server and destroyed
// after it.
ScriptedMaster::ScriptedMaster(Clock& clock, const httpclient::testing::TestTLS* tls)
    : clock_(clock),
      master_([this](const TestRequest& r, const Event& stopping) { return Serve(r, stopping); }, tls) {}

void ScriptedMaster::On(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[method + " " + path] = std::move(route);
}

void ScriptedMaster::On(const std::string& method, const std::string& path, int status, std::string body) {
  On(method, path, [status, body](const TestRequest&, const Event&) { return TestResponse{status, body}; });
}

void ScriptedMaster::HangEverything() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

TestResponse ScriptedMaster::Serve(const TestRequest& r, const Event& stopping) {
  Route route;
  bool hang = false;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({r, clock_.Now()});
    hang = hang_;
    const std::string key = r.method + " " + r.Path();
    if (auto it = routes_.find(key); it != routes_.end()) {
      route = it->second;
    } else {
      for (const auto& [pattern, candidate] : routes_) {
        if (pattern.ends_with('*') && key.starts_with(pattern.substr(0, pattern.size() - 1))) route = candidate;
      }
    }
  }
  // Waiting happens without mu_, so other requests and the test's queries go on while this one
  // hangs.
  if (hang) {
    stopping.Wait();
    return TestResponse{.hang_up = true};
  }
  if (!route) return TestResponse{404, R"({"error":true,"code":404,"errorMessage":"not found"})"};
  return route(r, stopping);
}

std::vector<SeenRequest> ScriptedMaster::Requests(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  std::vector<SeenRequest> out;
  for (const auto& s : seen_) {
    if (s.request.method == method && s.request.Path().starts_with(path_prefix)) out.push_back(s);
  }
  return out;
}

bool ScriptedMaster::AwaitCount(const std::string& method, const std::string& path_prefix, size_t n) const {
  return runtime::testing::Eventually([&] { return Count(method, path_prefix) >= n; });
}

}  // namespace vivodareze::services::syncworker::testing
