// A fake master for the REST client's tests: the project's HTTP server on
// 127.0.0.1 with a handler of the test's choosing, recording every request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace vivodareze::client::testing {

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  http::Headers headers;
};

// The server runs on a thread of its own, so mu_ guards the handler and the recorded requests,
// which the test's thread reads and replaces meanwhile.
class FakeMaster {
 public:
  using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

  explicit FakeMaster(Handler handler, std::shared_ptr<const http::TLSConfig> tls = nullptr)
      : handler_(std::move(handler)) {
    http::ServerOptions opts;
    // Port 0 lets the system pick a free port; address() then tells URL and HostPort which one.
    opts.address = "127.0.0.1:0";
    opts.tls = std::move(tls);
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      {
        // Recorded before the handler runs, so a client that has its answer finds its request in
        // Last.
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{r.method, r.target, r.body, r.headers});
      }
      Handler h;
      {
        std::lock_guard lock(mu_);
        // Copied out so that the handler runs without the lock: it may call SetHandler or Requests
        // itself, and a slow one does not block the test's calls to Count or Last.
        h = handler_;
      }
      h(w, r);
    };
    auto s = http::Server::Listen(std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeMaster() {
    // Close makes Serve return; joining first would wait for ever.
    server_->Close();
    serve_.join();
  }

  // A master that always answers with this status and body.
  static Handler Answer(int status, std::string body) {
    return [status, body](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(status);
      w.Write(body);
    };
  }

  // Takes effect from the next request; one already past its copy keeps the old handler.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::string URL() const { return "http" + std::string(tls_ ? "s" : "") + "://" + server_->address(); }
  std::string HostPort() const { return server_->address(); }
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
  void UseHTTPS() { tls_ = true; }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  bool tls_ = false;
};

}  // namespace vivodareze::client::testing
