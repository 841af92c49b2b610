// A small blocking HTTP/1.1 client for tests, over plain TCP or TLS, with
// bounded waits everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"
#include "platform/runtime/error.h"

namespace vivodareze::http::testing {

struct ClientTLS {
  std::string ca_pem;           // verify the server against it; empty: no verification
  std::string certificate_pem;  // client certificate (optional)
  std::string private_key_pem;
  // A TLS session of an earlier connection (its Session()), offered to the
  // server for resumption.
  std::shared_ptr<void> session;
};

struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class TestConnection {
 public:
  static Result<std::unique_ptr<TestConnection>> Dial(uint16_t port, const ClientTLS* tls = nullptr,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~TestConnection();

  Result<void> Send(std::string_view raw);
  // Reads one answer (skipping "100 Continue").
  Result<TestResponse> ReadResponse();
  Result<TestResponse> RoundTrip(std::string_view method, std::string_view target, const HeaderList& headers = {},
                                 std::string_view body = {});
  // True when the server closed the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }
  // The TLS session this connection has (after an answer was read, so that
  // a TLS 1.3 server's ticket is in), for a later connection to offer;
  // empty without TLS.
  std::shared_ptr<void> Session() const;
  // Whether the server resumed the session offered.
  bool SessionReused() const;

  struct TLS;

 private:
  TestConnection() = default;
  Result<size_t> ReadSome(char* buf, size_t n);

  int fd_ = -1;
  std::unique_ptr<TLS> tls_;
  std::string pending_;
};

// One request on a new connection.
Result<TestResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                           const HeaderList& headers = {}, std::string_view body = {},
                           const ClientTLS* tls = nullptr);

}  // namespace vivodareze::http::testing
