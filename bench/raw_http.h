// HTTP/1.1 on a bare socket, the least a client can do: a prepared request
// sent whole, the answer's head read to its end and then as many body bytes
// as its Content-Length says. Measuring a server through it gives the
// server's figures, not a client library's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vivodareze::bench {

// The text of a request for `target` with the body given (a Content-Length
// only when there is one), host "bench".
std::string RawHTTPRequest(std::string_view method, std::string_view target, std::string_view body = {});

// One keep-alive connection to 127.0.0.1:`port`.
class RawHTTPClient {
 public:
  explicit RawHTTPClient(uint16_t port);
  ~RawHTTPClient();
  RawHTTPClient(const RawHTTPClient&) = delete;
  RawHTTPClient& operator=(const RawHTTPClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends `request` and reads its answer; the answer's status, 0 when the
  // exchange failed.
  int RoundTrip(std::string_view request);

 private:
  int fd_;
  std::string buf_;
};

}  // namespace vivodareze::bench
