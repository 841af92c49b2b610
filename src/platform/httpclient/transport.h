// The HTTP client transport.
//
// One Transport owns one event-loop thread that drives every transfer of the
// transport over one shared connection pool: idle connections are kept and
// reused by later requests to the same peer, many transfers run at once, and
// each caller blocks only on its own request. A request ends when the answer
// has been read in full, when the transport fails, or as soon as the caller's
// context ends (its connection is then dropped, the rest of the pool stays).
//
// Answers are read whole (Do, up to a size limit) or as a stream (Stream):
// a streamed body is handed to the reader in the pieces the peer sent, at most
// a bounded amount is buffered, and the transfer pauses while the reader is
// slow, so an answer of any size takes constant memory.
//
// Redirects are followed by the transport itself, not by libcurl, so that
// every hop is checked by the request's policy and credentials never reach
// another host: on a hop to another scheme, host or port the Authorization
// and Cookie headers, and any the request names as credentials, are dropped.
//
// A whole answer may also be awaited by no thread at all (DoAsync): the
// answer is handed to a function on the loop thread, with the same limits,
// redirects and errors as Do.
//
// Transport failures come back as the platform's error kinds, so the error
// classifiers see through them: URLError around NetOpError around
// SyscallError/SystemError for refused or reset connections, TimeoutError for
// time-outs, ErrEOF for a peer that closed the connection without an answer,
// and the context's own error (inside a URLError) when the context ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpclient/byte_budget.h"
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
  // Transfers that run at once in one connection pool; more run in further
  // pools. libcurl looks through a pool's connections to a peer each time a
  // transfer starts and ends: with thousands of held long polls in one pool
  // that walk cost more than the rest of a request. A request goes to a pool
  // that has room and an idle connection, else to the first with room.
  int transfers_per_pool = 64;
  // Wait for "100 Continue" when a request asks for one.
  Duration expect_continue_timeout = seconds(1);
  // HTTP/2 over TLS where the server offers it; plain HTTP stays HTTP/1.1.
  bool http2 = true;
  // Redirect answers are followed (up to max_redirects hops) unless this is
  // false, in which case they are handed back as the answer. A request may
  // say otherwise for itself.
  bool follow_redirects = true;
  int max_redirects = 10;
  // The largest answer body Do reads whole; a larger one ends the request with
  // ErrResponseTooLarge. Streamed bodies have no such limit.
  int64_t max_response_bytes = int64_t{256} << 20;
  // How much of a streamed body is buffered before the transfer pauses.
  size_t stream_buffer_bytes = size_t{1} << 20;
  // Optional connection and byte metering.
  std::shared_ptr<ConnectionMeter> meter;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request;

// Decides on a redirect before it is followed: no error follows it,
// ErrUseLastResponse hands the redirect answer back as the answer, any other
// error fails the request (inside a URLError). `next` is the request that
// would be sent; `hops` counts the redirects so far, this one included.
using RedirectCheck = std::function<Error(const Request& next, int hops)>;

// Settings of one request; zero values take the transport's.
struct RequestOptions {
  std::optional<bool> follow_redirects;
  RedirectCheck check_redirect;
  // Time to set up the connection; zero: the transport's.
  Duration connect_timeout{0};
  // The whole exchange, body included; zero: only the context limits it.
  Duration timeout{0};
  // Do only: the largest body read whole; zero: the transport's.
  int64_t max_response_bytes = 0;
  // Stream only: bytes buffered before the transfer pauses; zero: the transport's.
  size_t stream_buffer_bytes = 0;
  // Do and DoAsync: the budget whose share the body takes before its bytes
  // are kept (byte_budget.h); the share stays with Response::hold.
  std::shared_ptr<ByteBudget> budget;
  // Header names that carry credentials besides Authorization and Cookie;
  // they are dropped when a redirect leads to another host.
  std::vector<std::string> credential_headers;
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
  RequestOptions options;
};

// An answer read whole whose length was announced is held in a buffer with
// this many bytes to spare past its end (body.capacity()), so that a SIMD
// reader, which reads a little past a document, can read it where it stands.
inline constexpr size_t kBodyPadding = 64;

struct Response {
  int status = 0;
  // In the order received; names as the server wrote them.
  std::vector<Header> headers;
  std::string body;
  // The URL that gave this answer (after redirects).
  std::string url;
  // The body's share of the request's budget (RequestOptions::budget):
  // given back when the last copy of this goes, so whoever keeps the body
  // keeps this with it.
  ByteBudget::Share hold;

  // The first value of a header, looked up without regard to case; empty
  // when absent.
  std::string Get(std::string_view name) const;
};

// Returned by a RedirectCheck to hand the redirect answer back.
extern const Error ErrUseLastResponse;  // "use last response"
// The answer exceeded the size limit of a request read whole.
extern const Error ErrResponseTooLarge;  // "response body too large"

// The body of a streamed answer. One reader at a time; reads block until data
// arrives, the answer ends or the request's context ends. Closing (or
// destroying) a body that was not read to its end aborts the transfer and
// drops its connection; a body read to the end leaves the connection pooled.
// An open body keeps its transport alive.
class Body {
 public:
  struct State;
  explicit Body(std::shared_ptr<State> state);
  ~Body();
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // The next piece of the body as received, handed over without a copy;
  // ErrEOF once the body has ended, the transport's error when it failed.
  Result<std::string> ReadChunk();
  // Copies up to `n` bytes into `buf`; ErrEOF once nothing is left.
  Result<size_t> Read(char* buf, size_t n);
  // Ends the transfer if it still runs; later reads answer ErrEOF.
  void Close();

 private:
  std::shared_ptr<State> state_;
  std::string rest_;  // what Read has not yet handed out of the last piece
  size_t rest_pos_ = 0;
};

// A streamed answer: status and headers are in, the body is read from `body`.
struct StreamResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string url;
  std::unique_ptr<Body> body;

  std::string Get(std::string_view name) const;
};

// Initialises libcurl and its TLS library once per process (Transport::New
// does it too). A holder of transports that live until the process ends calls
// it before it makes its own static state, so that the TLS library's exit
// clean-up runs after that state is gone.
void InitLibrary();

// The URL with the password of its user information written "xxxxx"
// ("http://root:xxxxx@host/"), as every error and log line shows a URL.
std::string RedactURL(std::string_view url);

// The operation name of a URLError for a method: "Get", "Post", "Delete".
std::string URLOp(std::string_view method);

// Takes DoAsync's answer, once.
using DoneFunc = std::function<void(Result<Response>)>;

class Transport : public std::enable_shared_from_this<Transport> {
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
  // Fails with ErrResponseTooLarge (inside a URLError) when the body passes
  // the request's size limit.
  Result<Response> Do(const Context& ctx, const Request& request);

  // Do without a waiting caller: `done` gets what Do would answer, once, on
  // the loop thread (on the calling thread, before this returns, when the
  // request cannot be sent at all). The context's end cancels the transfer
  // as it does Do's, and the transport's end answers "transport closed", so
  // done always comes. done must be quick and must not wait: every transfer
  // of the transport waits while it runs; hand real work to another thread.
  // A redirect check runs on the loop thread too.
  void DoAsync(const Context& ctx, const Request& request, DoneFunc done);

  // Do, for a caller that reads the answer while it arrives: `arrived` is
  // called on the calling thread with the body received so far each time
  // some tens of kilobytes more came (what came while the caller was busy
  // is handed over at once), until the answer is complete; Do's answer
  // follows. Each view starts at
  // the body's first byte and extends the one before it, in one buffer that
  // becomes the answer's body: the bytes are not copied for the caller, and
  // stay where they are. An empty view says that a new answer begins (a
  // redirect was followed), and the views before it are void. Only a body
  // whose length was announced, within the size limit, is handed over while
  // it arrives (its buffer is made once, for that length); any other is
  // seen only whole. Everything else is Do's: limits, redirects, errors.
  using ArrivedFunc = std::function<void(std::string_view so_far)>;
  Result<Response> DoArriving(const Context& ctx, const Request& request, const ArrivedFunc& arrived);

  // Sends the request and answers as soon as the answer's status and headers
  // are in; the body is read from the answer while it arrives. The context
  // keeps governing the transfer until the body is closed.
  Result<StreamResponse> Stream(const Context& ctx, const Request& request);

  // Closes the pool's idle connections; transfers in flight are not touched.
  void CloseIdleConnections();

  // Connections currently open (idle or in use), for tests and metrics.
  int OpenConnections() const;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  // Shared with the callers inside Do and Stream: one that the transport's
  // end wakes still reads its answer after the transport is gone.
  std::shared_ptr<Impl> impl_;
};

}  // namespace vivodareze::httpclient
