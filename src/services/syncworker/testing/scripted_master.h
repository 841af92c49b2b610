// A fake master of the worker's own data center for tests: a loopback HTTP
// server whose routes the test scripts, recording every request with the
// time of the test's clock at which it arrived. Unscripted routes answer 404.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/testing/fake_master.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/event.h"

namespace vivodareze::services::syncworker::testing {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;

struct SeenRequest {
  TestRequest request;
  Time at;
};

class ScriptedMaster {
 public:
  // Gets the request and the event that fires when the server stops (a
  // handler that never answers waits on it).
  using Route = std::function<TestResponse(const TestRequest&, const Event& stopping)>;

  explicit ScriptedMaster(Clock& clock, const httpclient::testing::TestTLS* tls = nullptr);

  // Scripts "METHOD path"; a path ending in "*" matches every path with that
  // prefix. A later script of the same key replaces the earlier one.
  void On(const std::string& method, const std::string& path, Route route);
  void On(const std::string& method, const std::string& path, int status, std::string body);
  // Every route (also unscripted ones) hangs until the server stops.
  void HangEverything();

  std::string URL() const { return master_.URL(); }
  std::vector<SeenRequest> Requests(const std::string& method, const std::string& path_prefix) const;
  size_t Count(const std::string& method, const std::string& path_prefix) const {
    return Requests(method, path_prefix).size();
  }
  // Polls (bounded) until at least n such requests arrived.
  bool AwaitCount(const std::string& method, const std::string& path_prefix, size_t n) const;

 private:
  TestResponse Serve(const TestRequest& r, const Event& stopping);

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  bool hang_ = false;
  std::vector<SeenRequest> seen_;
  client::testing::FakeMaster master_;
};

}  // namespace vivodareze::services::syncworker::testing
