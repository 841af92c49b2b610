// A loopback HTTP/1.1 server for tests of HTTP clients with one handler for
// every request: the fake peer (keep-alive, one thread per connection,
// optional TLS with an optional client-certificate check) without scripting
// and without recording, so it can serve any number of requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpclient/testing/fake_peer.h"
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

class TestServer {
 public:
  // Starts listening on 127.0.0.1 with a port of the system's choice.
  static Result<std::unique_ptr<TestServer>> Start(TestHandler handler, const TestTLS* tls = nullptr);

  int port() const { return peer_->port(); }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const { return peer_->URL(); }
  // "127.0.0.1:<port>"
  std::string HostPort() const { return peer_->HostPort(); }
  // Fired when the server begins to stop; blocking handlers should wait on it too.
  const Event& Stopping() const { return peer_->Stopping(); }
  int ConnectionsAccepted() const { return peer_->ConnectionsAccepted(); }
  int RequestsServed() const { return peer_->RequestsServed(); }
  // Stops accepting, closes every connection and joins all threads.
  void Stop() { peer_->Stop(); }

 private:
  explicit TestServer(std::unique_ptr<FakePeer> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<FakePeer> peer_;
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
