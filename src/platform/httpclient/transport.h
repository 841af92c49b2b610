// The HTTP client transport.
//
// One Transport owns one event-loop thread that drives every transfer of the
// transport over one shared connection pool: idle connections are kept and
// reused by later requests to the same peer, many transfers run at once, and
// each caller blocks only on its own request. A request ends when the answer
// has been read in full, when the transport fails, or as soon as the caller's
// context ends (its connection is then dropped, the rest of the pool stays).
//
// Transport failures come back as the platform's error kinds, so the error
// classifiers see through them: URLError around NetOpError around
// SyscallError/SystemError for refused or reset connections, TimeoutError for
// time-outs, ErrEOF for a peer that closed the connection without an answer,
// and the context's own error (inside a URLError) when the context ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::httpclient {

// TLS settings of a transport, as PEM texts. Verification of the server's
// certificate is on unless insecure_skip_verify says otherwise.
struct TLSSettings {
  bool insecure_skip_verify = false;
  // Trusted roots; empty trusts the system's roots.
  std::string ca_pem;
  // Presented to the server when both are set.
  std::string client_cert_pem;
  std::string client_key_pem;
};

// What the transport tells about its connections. Addresses are "host:port"
// ("[v6addr]:port" for IPv6) of the remote end. Calls come from the loop
// thread; implementations must be quick and must not block.
class ConnectionMeter {
 public:
  virtual ~ConnectionMeter() = default;
  virtual void ConnectionOpened(const std::string& addr) = 0;
  // close_error is empty when the close succeeded.
  virtual void ConnectionClosed(const std::string& addr, const Error& close_error) = 0;
  virtual void BytesRead(const std::string& addr, uint64_t n) = 0;
  virtual void BytesWritten(const std::string& addr, uint64_t n) = 0;
};

struct TransportOptions {
  // Absent: TLS with the system's roots and verification on.
  std::optional<TLSSettings> tls;
  Duration connect_timeout = seconds(30);
  Duration tcp_keepalive = seconds(30);
  // Idle connections kept in the pool, in all.
  int max_idle_connections = 100;
  // An idle connection is closed after this.
  Duration idle_timeout = seconds(90);
  // Wait for "100 Continue" when a request asks for one.
  Duration expect_continue_timeout = seconds(1);
  // HTTP/2 over TLS where the server offers it; plain HTTP stays HTTP/1.1.
  bool http2 = true;
  // Redirect answers are followed (up to 10) unless this is false, in which
  // case they are handed back as the answer.
  bool follow_redirects = true;
  // Optional connection and byte metering.
  std::shared_ptr<ConnectionMeter> meter;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // The body, shared so that one encoded body can serve several requests.
  // Sent with any method, GET and DELETE included. Absent: no body.
  std::shared_ptr<const std::string> body;
  // Called once, from the loop thread, when the request (headers and body)
  // has been written out.
  std::function<void()> on_written;
};

struct Response {
  int status = 0;
  // In the order received; names as the server wrote them.
  std::vector<Header> headers;
  std::string body;
  // The URL that gave this answer (after redirects).
  std::string url;

  // The first value of a header, looked up without regard to case; empty
  // when absent.
  std::string Get(std::string_view name) const;
};

// Initialises libcurl and its TLS library once per process (Transport::New
// does it too). A holder of transports that live until the process ends calls
// it before it makes its own static state, so that the TLS library's exit
// clean-up runs after that state is gone.
void InitLibrary();

// The operation name of a URLError for a method: "Get", "Post", "Delete".
std::string URLOp(std::string_view method);

class Transport {
 public:
  struct Impl;

  // Builds the transport and starts its loop thread. Fails on bad TLS
  // material ("invalid CA certificate", "invalid client certificate or key").
  static Result<std::shared_ptr<Transport>> New(TransportOptions options);
  // Ends every transfer still running (their callers get "transport closed")
  // and joins the loop thread.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the whole answer. Any status is an answer;
  // only transport failures and the end of ctx are errors.
  Result<Response> Do(const Context& ctx, const Request& request);

  // Closes the pool's idle connections; transfers in flight are not touched.
  void CloseIdleConnections();

  // Connections currently open (idle or in use), for tests and metrics.
  int OpenConnections() const;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vivodareze::httpclient
