// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: keep-alive,
// one thread per connection, a handler that may block (a long poll), and
// optional TLS with an optional client-certificate check.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/event.h"

namespace vivodareze::httpclient::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_cert_subject;  // TLS with client certificates only

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Close the connection without answering.
  bool hang_up = false;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

struct TestTLS {
  std::string cert_pem;
  std::string key_pem;
  // When set, clients must present a certificate signed by this CA.
  std::string client_ca_pem;
};

class TestServer {
 public:
  // Starts listening on 127.0.0.1 with a port of the system's choice.
  static Result<std::unique_ptr<TestServer>> Start(TestHandler handler, const TestTLS* tls = nullptr);
  ~TestServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // Fired when the server begins to stop; blocking handlers should wait on it too.
  const Event& Stopping() const { return stopping_; }
  int ConnectionsAccepted() const { return accepted_.load(); }
  int RequestsServed() const { return served_.load(); }
  // Stops accepting, closes every connection and joins all threads.
  void Stop();

  struct Impl;

 private:
  TestServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Event stopping_;
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
};

// A self-signed CA and a certificate it signed, as PEM texts, made with
// fresh EC keys for tests.
struct TestPKI {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string server_cert_pem;  // for 127.0.0.1 and localhost
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
};
Result<TestPKI> MakeTestPKI();

}  // namespace vivodareze::httpclient::testing
