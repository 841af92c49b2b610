// An HTTP/1.1 server with optional TLS and client certificates.
//
// Connections are served asynchronously by a few I/O threads, so an idle
// keep-alive connection holds no thread. Each request's handler runs on a
// thread of an elastic pool and may block (a long-poll does); the pool grows
// on demand up to a large bound, so blocked handlers never starve others.
// Answers are collected by the handler and sent when it returns, or later
// from any thread through a Responder (responder.h) that the handler took,
// so that a request that waits for something holds no thread. The
// connections are limited, and what one costs is bounded: a half-open TLS
// connection holds a few KB until its client's hello arrives whole. Handlers
// that never block can be marked to run on the I/O thread instead (see
// RequestPlan), and each request's body limit and admission (authentication)
// are decided from its header before any of its body is read.
//
//   auto server = http::Server::Listen(options);   // binds; errors here
//   std::jthread t([&] { (void)(*server)->Serve(); });
//   ...
//   (*server)->Close();  // listener and connections closed, threads joined
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/message.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// What the server does with a request whose header has arrived, decided
// before any of its body is read.
struct RequestPlan {
  // The largest body accepted: a request that declares more is answered 413
  // at once and its connection closed, unread; one that sends more (chunked)
  // is cut off at the limit the same way.
  uint64_t max_body_bytes = 0;
  // For a request that brings a body: runs before the body is read, on a
  // handler thread (it may block). False: it refused and wrote the answer,
  // which is sent with the connection closed and the body unread.
  std::function<bool(ResponseWriter&, Request&)> admit;
  // The handler never blocks: it runs on the I/O thread.
  bool non_blocking = false;
  // The handler may answer later (ResponseWriter::AnswerLater): its request
  // gets a context that ends when the client goes away, also when it runs
  // on the I/O thread.
  bool answers_later = false;
};

// The result of Serve after Close.
extern const Error ErrServerClosed;  // "http: Server closed"

// TLS material as PEM texts.
struct TLSConfig {
  // The server's certificate chain (its own certificate first) and its key.
  // Both empty: no server certificate (the listener then fails to start).
  std::string certificate_pem;
  std::string private_key_pem;
  // CA certificates that client certificates must chain to. When set, the
  // server asks for a client certificate and verifies one when the client
  // sends it; a client without one is still admitted.
  std::string client_ca_pem;
};

// Checks that a PEM certificate chain and a PEM private key parse and belong
// together; the error names what is wrong without repeating the texts.
Result<void> CheckKeyPair(std::string_view certificate_pem, std::string_view private_key_pem);

struct ServerOptions {
  // "host:port"; an empty host listens on all interfaces; "[::1]:0" for IPv6.
  std::string address;
  Handler handler;
  // No value: plain HTTP.
  std::shared_ptr<const TLSConfig> tls;
  // Time for a request's header from its first byte.
  Duration read_header_timeout = std::chrono::seconds(15);
  // Time for the whole request from its first byte.
  Duration read_timeout = std::chrono::seconds(30);
  // Time to send an answer.
  Duration write_timeout = std::chrono::hours(1);
  // How long an answer may go out without progress (a client that does not
  // read) before its connection is closed. A connection holds one answer at
  // a time: the next request is read when the answer before is out.
  Duration write_stall_timeout = std::chrono::seconds(30);
  // Time for the TLS handshake from the connection's acceptance.
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Connections served at once; 0: three quarters of the process's
  // descriptor limit. A connection beyond is closed at once (a plain one is
  // answered 503 first), so that a new client learns of it rather than
  // waiting for a descriptor.
  size_t max_connections = 0;
  // Connections accepted beyond max_connections for requests to
  // reserved_path alone (the health route); others on them are answered 503.
  size_t reserved_connections = 0;
  std::string reserved_path;
  // Connections served at once for one client address (its IP address,
  // whatever the port), the reserve included; 0: no such limit, and never
  // more than half of max_connections. One beyond is refused like one beyond
  // max_connections, so that a single client cannot take every connection
  // (and the reserve) from the others.
  size_t max_connections_per_address = 0;
  // How long a keep-alive connection may wait for its next request; zero
  // means read_timeout.
  Duration idle_timeout = Duration::zero();
  // The request line and header fields together (a single field or name
  // too), and likewise the trailer fields of a chunked body; more: 431.
  size_t max_header_bytes = 1 << 20;
  // The body limit when there is no plan (a server behind a Router gets
  // each route's limit instead). Memory follows the bytes that arrive, not
  // this figure.
  uint64_t max_body_bytes = uint64_t{256} << 20;
  // Decides, per request, the body limit, the admission step and where the
  // handler runs; called on an I/O thread, so it must not block. None: every
  // request may bring max_body_bytes and runs on a handler thread.
  std::function<RequestPlan(const Request&)> plan;
  // Bound of the handler pool and how long an idle handler thread lives.
  size_t max_handler_threads = 10000;
  Duration handler_thread_idle_time = std::chrono::seconds(30);
  // Starts a handler thread; the default is std::thread. A thrown exception
  // (the system's thread limit) makes the request that needed the thread
  // answer 503 while the server goes on. Tests make it fail.
  std::function<std::thread(std::function<void()>)> start_thread;
  // Threads that serve sockets (accept, read, write), each with its own
  // connections; 0: one per core, at least 2 and at most 16.
  size_t io_threads = 0;
  // The parent of every request's context, whose clock the requests'
  // contexts follow (tests pass one on a manual clock); none: the
  // background. Close ends the requests' contexts whatever this one does.
  std::optional<Context> base_context;
  // The server's own complaints, one line each (failed accepts, TLS
  // handshake errors, malformed requests).
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  // Binds and listens at once, so that "address in use" is reported here.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:34567").
  std::string address() const;
  uint16_t port() const;

  // Serves until Close and then returns ErrServerClosed; call it once.
  Result<void> Serve();
  // Closes the listener and every connection at once (requests in progress
  // are cut off), ends the context of every running handler and of every
  // request that waits for a late answer, waits for the handlers to return
  // and joins every thread; a late answer given afterwards goes nowhere.
  // Safe from any thread, also before Serve and more than once.
  void Close();

  // Threads of the handler pool alive now; for tests.
  size_t handler_threads() const;
  // Connections open now.
  size_t open_connections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vivodareze::http
