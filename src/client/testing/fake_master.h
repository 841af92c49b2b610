// A fake master for the REST client's tests: a loopback HTTP server with a
// handler of the test's choosing, recording every request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/httpclient/testing/test_server.h"

namespace vivodareze::client::testing {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using Seen = TestRequest;

class FakeMaster {
 public:
  // Gets the request and the event that fires when the server stops.
  using Handler = std::function<TestResponse(const TestRequest&, const Event& stopping)>;

  explicit FakeMaster(Handler handler, const httpclient::testing::TestTLS* tls = nullptr)
      : handler_(std::move(handler)) {
    auto s = httpclient::testing::TestServer::Start(
        [this](const TestRequest& r) {
          Handler h;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(r);
            h = handler_;
          }
          return h(r, server_->Stopping());
        },
        tls);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }
  ~FakeMaster() { server_->Stop(); }

  // A master that always answers with this status and body.
  static Handler Answer(int status, std::string body) {
    return [status, body](const TestRequest&, const Event&) { return TestResponse{status, body}; };
  }

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::string URL() const { return server_->URL(); }
  std::string HostPort() const { return server_->HostPort(); }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen Last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::unique_ptr<httpclient::testing::TestServer> server_;
};

}  // namespace vivodareze::client::testing
