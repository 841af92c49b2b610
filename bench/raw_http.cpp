/*
 * Builds minimal HTTP/1.1 requests and exchanges them over one loopback socket. RoundTrip sends a
 * request whole, then reads the answer to its last body byte, so the next call on the connection
 * starts at a fresh answer.
 */
#include "bench/raw_http.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/loopback.h"

namespace vivodareze::bench {

std::string RawHTTPRequest(std::string_view method, std::string_view target, std::string_view body) {
  std::string text;
  // The fixed text takes 45 bytes, which leaves 19 of the 64 for the length's digits.
  text.reserve(method.size() + target.size() + body.size() + 64);
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: bench\r\n");
  if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

RawHTTPClient::RawHTTPClient(uint16_t port) : fd_(DialLoopback(port)), buf_(65536, '\0') {}

RawHTTPClient::~RawHTTPClient() {
  if (fd_ >= 0) ::close(fd_);
}

int RawHTTPClient::RoundTrip(std::string_view request) {
  if (!SendAll(fd_, request.data(), request.size())) return 0;
  size_t have = 0;
  const char* end = nullptr;
  while (end == nullptr) {
    if (have == buf_.size()) buf_.resize(2 * buf_.size());
    ssize_t r = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
    if (r <= 0) return 0;
    have += static_cast<size_t>(r);
    end = static_cast<const char*>(memmem(buf_.data(), have, "\r\n\r\n", 4));
  }
  // The offsets are taken before the resize below, which may move the buffer that end and cl point
  // into.
  const size_t head = static_cast<size_t>(end - buf_.data()) + 4;
  const char* cl = static_cast<const char*>(memmem(buf_.data(), head, "Content-Length: ", 16));
  const size_t length = cl == nullptr ? 0 : std::strtoul(cl + 16, nullptr, 10);
  if (head + length > buf_.size()) buf_.resize(head + length);
  // The head's reads may have brought body bytes too: with head 100, length 50 and have 120, 30
  // remain.
  if (have < head + length && !RecvAll(fd_, buf_.data() + have, head + length - have)) return 0;
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at byte 12.
  return have >= 12 ? std::atoi(buf_.data() + 9) : 0;
}

}  // namespace vivodareze::bench
