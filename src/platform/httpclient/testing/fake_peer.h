// A scripted HTTP/1.1 peer on 127.0.0.1 for tests of HTTP clients: the one
// loopback server of the test support (TestServer is a face over it).
//
// Answers are scripted route by route (method and path as sent): each route
// holds a queue of answers served in order, the last one repeating, or a
// handler that makes the answer (it may block, as a long poll does, until
// Stopping fires). Every request is recorded unless the peer is told not to.
// An answer can be delayed (by time or until an event), can stream a
// generated body of any size with chunked encoding, or can hang up after the
// request was read; the peer can also hang up on the next connections before
// reading anything. Unscripted routes answer 404 with a JSON error body.
// Keep-alive, one thread per connection, optional TLS with an optional
// client-certificate check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"

namespace vivodareze::httpclient::testing {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_cert_subject;  // TLS with client certificates only

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const;
  // The first value of a header, names matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is produced piece by piece (chunked encoding) until
  // it returns false; `body` is ignored.
  std::function<bool(std::string& piece)> stream;
  // Waits before answering (after the request was read).
  std::chrono::milliseconds delay{0};
  // Waits for this event before answering (or until the peer stops).
  std::optional<Event> hold;
  // Closes the connection after reading the request, without answering.
  bool hang_up = false;

  // An answer with a JSON body and its content type.
  static Answer JSON(int status, std::string body);
  // A database error body: {"error":true,"code":..,"errorNum":..,"errorMessage":..}.
  static Answer Error(int status, int64_t error_num, std::string_view message);
};

using Handler = std::function<Answer(const Recorded&)>;

struct TestTLS {
  std::string cert_pem;
  std::string key_pem;
  // When set, clients must present a certificate signed by this CA.
  std::string client_ca_pem;
};

struct PeerOptions {
  // HTTPS with this certificate and key.
  const TestTLS* tls = nullptr;
  // Off for peers that serve many requests (benchmarks, long polls).
  bool record = true;
};

class FakePeer {
 public:
  // Starts listening on 127.0.0.1 with a port of the system's choice.
  static Result<std::unique_ptr<FakePeer>> Start(PeerOptions options = {});
  ~FakePeer();

  // Scripts a route: the answers are served in order, the last one for every
  // request after it. Scripting a route again replaces its script.
  void On(std::string method, std::string path, std::vector<Answer> answers);
  void On(std::string method, std::string path, Answer answer) { On(std::move(method), std::move(path), std::vector{std::move(answer)}); }
  // A route answered by a handler (runs on the connection's thread).
  void Handle(std::string method, std::string path, Handler handler);
  // Answers every request no route matches.
  void Fallback(Handler handler);
  // The next n connections are closed before anything is read.
  void FailBeforeRead(int n) { fail_before_read_.store(n); }

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> RequestsTo(std::string_view method, std::string_view path) const;
  size_t RequestCount() const;
  void ClearRequests();

  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  int port() const { return port_; }
  int ConnectionsAccepted() const { return accepted_.load(); }
  int RequestsServed() const { return served_.load(); }
  // Fired when the peer begins to stop; blocking handlers should wait on it.
  const Event& Stopping() const;
  // Stops accepting, closes every connection and joins all threads.
  void Stop();

  struct Impl;

 private:
  FakePeer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  std::atomic<int> fail_before_read_{0};
};

}  // namespace vivodareze::httpclient::testing
