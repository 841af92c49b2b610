/*
 * Runs a scripted HTTP/1.1 server on the loopback address, plain or TLS, for tests of a client. An
 * acceptor thread hands each connection it keeps to a thread of its own, which parses requests,
 * records them if asked, picks the scripted answer and writes it, until the connection ends. Tests
 * change routes and read recordings from their own threads, so these share one mutex with the
 * lists of connections. Stopping fires an event, shuts the sockets down and wakes the acceptor,
 * then joins the threads before it closes any descriptor they use.
 */
#include "platform/httpclient/testing/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/http/message.h"
#include "platform/strings/fold.h"

namespace vivodareze::httpclient::testing {

namespace {

using strings::EqualFold;

// Returns the text as a JSON string with its quotes. A quote or backslash gets a backslash before
// it, and control characters become four-digit escapes, a newline 000a for example.
std::string JSONText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and
    // be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Upper bounds on what one request may bring, so a broken client cannot make
// the test binary take all memory.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = size_t{1} << 30;

// The phrase is for people reading the wire; clients go by the number. A code without an entry,
// such as 302, is sent as "302 Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Takes the oldest entry off this thread's OpenSSL error queue; longer texts are cut to the
// buffer.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The server side of TLS for the peer: its certificate and key, and when a
// client CA is given, a demand for a client certificate signed by it.
Result<SSL_CTX*> NewServerTLS(const TestTLS& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The BIO reads the PEM text in place without copying it, so the string must outlive the BIO.
  BIO* cb = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Stops at the first step that fails, so a certificate or key that did not parse is not passed
  // on to the context.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context took its own references, so these are dropped on both paths; freeing null does
  // nothing.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return Failure(Errorf("test server TLS: {}", OpenSSLError()));
  }
  if (!tls.client_ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* ab = BIO_new_mem_buf(tls.client_ca_pem.data(), static_cast<int>(tls.client_ca_pem.size()));
    X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    if (!ca) {
      SSL_CTX_free(ctx);
      return Failure(New("test server TLS: bad client CA"));
    }
    // The store adds its own reference, which is why the CA is freed right after.
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    // VERIFY_PEER alone would let a client without a certificate through; the second flag makes
    // that handshake fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// One accepted connection, plain or TLS.
struct Conn {
  // Not owned: the destructor frees the SSL object but leaves the descriptor open for Stop to
  // close.
  int fd;
  SSL* ssl = nullptr;
  // Bytes received but not yet consumed. What follows one request's body stays here as the start
  // of the next request.
  std::string buf;
  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // Reads more bytes into buf; false at end or failure.
  bool Fill() {
    char tmp[65536];
    long n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Loops because a send may take only part of the data. The plain path suppresses SIGPIPE per
  // call; the TLS path relies on Start ignoring the signal.
  bool Write(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      long n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                   : send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Ends the connection without closing the descriptor. Its number is still in conn_fds, and if it
  // were closed here the system could reuse it before Stop shuts it down.
  void Hangup() {
    if (ssl) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

// For the target "/a?x=1" this gives "x=1"; a target without a question mark gives an empty
// string.
std::string Recorded::Query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Names match in any letter case, and the first of several equal headers wins.
std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Answer Answer::JSON(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return a;
}

Answer Answer::Error(int status, int64_t error_num, std::string_view message) {
  // Doubled braces are fmt's escape for single ones. The message goes in without quotes around it
  // because JSONText brings them.
  return JSON(status, fmt::format(R"({{"error":true,"code":{},"errorNum":{},"errorMessage":{}}})", status, error_num,
                                  JSONText(message)));
}

// The server's state. `mu` guards the routes, the fallback, the recordings, the connection lists
// and `stopped`; `record`, `ssl_ctx`, the listening socket and the pipe are set before the
// acceptor starts.
struct FakePeer::Impl {
  FakePeer* owner = nullptr;
  bool record = true;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  // Stop writes a byte here to end the acceptor's poll, which has no timeout.
  int wake_pipe[2] = {-1, -1};
  std::thread acceptor;
  Event stopping;

  mutable std::mutex mu;
  // Holds either a list of answers with the position of the next one, or a handler; a handler
  // takes precedence.
  struct Route {
    std::vector<Answer> answers;
    size_t next = 0;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;
  std::vector<Recorded> requests;
  std::vector<int> conn_fds;
  std::vector<std::thread> conn_threads;
  bool stopped = false;

  ~Impl() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }

  void Accept() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a stop wins over connections that still queue.
      if (fds[1].revents) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      // Sends small pieces at once instead of letting the system hold them back to fill a packet.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      owner->accepted_.fetch_add(1);
      int left = owner->fail_before_read_.load();
      // Takes one from the count of connections to fail, if any is left. A failed exchange reloads
      // `left`, so the loop retries with the current value. With a count of 2, two connections are
      // dropped unread and the third is served.
      while (left > 0 && !owner->fail_before_read_.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) {
        ::shutdown(fd, SHUT_RDWR);
        close(fd);
        continue;
      }
      std::lock_guard lock(mu);
      // Stop sets the flag and shuts the listed sockets under the same lock, so a connection is
      // either in the list by then or closed here; otherwise its thread could block in a read that
      // nobody ends.
      if (stopped) {
        close(fd);
        return;
      }
      conn_fds.push_back(fd);
      conn_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Chooses the answer under the lock but calls a handler after releasing it, so a handler may use
  // the peer's own methods and a slow one does not hold up other connections.
  Answer Pick(const Recorded& r) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      if (record) requests.push_back(r);
      auto it = routes.find({r.method, r.Path()});
      if (it != routes.end()) {
        Route& route = it->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.answers.empty()) {
          // The last answer repeats: with A and B listed, requests get A, B, B and so on, as
          // `next` stops at 2.
          Answer a = route.answers[std::min(route.next, route.answers.size() - 1)];
          if (route.next < route.answers.size()) ++route.next;
          return a;
        }
      } else {
        // The fallback serves unknown routes only; a route registered with an empty list of
        // answers gets the 404 below.
        handler = fallback;
      }
    }
    if (handler) return handler(r);
    return Answer::Error(404, 404, fmt::format("no route for {} {}", r.method, r.Path()));
  }

  void Serve(int fd) {
    Conn c{fd};
    std::string subject;
    if (ssl_ctx) {
      // The handshake runs on the connection's own thread, so a slow or failing client does not
      // block the acceptor.
      c.ssl = SSL_new(ssl_ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) return c.Hangup();
      // Null when the client sent no certificate, which leaves the subject empty. The call returns
      // a reference of its own, hence the free.
      if (X509* peer = SSL_get1_peer_certificate(c.ssl)) {
        char name[256] = {0};
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        subject = name;
        X509_free(peer);
      }
    }
    std::string& buf = c.buf;
    while (true) {
      size_t end;
      // A head may arrive over several reads, or be in the buffer already when the client sent
      // requests back to back.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !c.Fill()) return c.Hangup();
      }
      Recorded req;
      req.peer_cert_subject = subject;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
      // and 6, which gives "/a". A line with fewer than two spaces ends the connection.
      auto sp2 = first.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return c.Hangup();
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t content_length = 0;
      bool close_after = false;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The head was cut before its closing blank line, so its last header has no line end of
        // its own.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Text that is not a number counts as 0. These comparisons must come before the moves
        // below, which empty name and value.
        if (EqualFold(name, "Content-Length")) content_length = std::strtoull(value.c_str(), nullptr, 10);
        if (EqualFold(name, "Connection") && EqualFold(value, "close")) close_after = true;
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      // Refused on the announced length, before any more of the body is read into memory.
      if (content_length > kMaxBody) return c.Hangup();
      while (buf.size() < content_length) {
        if (!c.Fill()) return c.Hangup();
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      Answer a = Pick(req);
      // Counts answers as soon as they are picked, so those that are then delayed, held or hung up
      // count as well.
      owner->served_.fetch_add(1);
      if (a.delay.count() > 0) {
        EventCase stop_case(stopping);
        TimerCase timer_case(::vivodareze::RealClock(), a.delay);
        // Whichever comes first ends the wait, so a long delay does not hold up Stop, which joins
        // this thread.
        WaitAny({&stop_case, &timer_case});
      }
      if (a.hold) {
        EventCase stop_case(stopping);
        EventCase hold_case(*a.hold);
        WaitAny({&stop_case, &hold_case});
      }
      // Also catches a stop that ended one of the waits above: the answer is then not sent at all.
      if (a.hang_up || stopping.Fired()) return c.Hangup();
      bool head_only = req.method == "HEAD";
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, Reason(a.status));
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      if (close_after) out += "Connection: close\r\n";
      if (a.stream) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        if (!c.Write(out)) return c.Hangup();
        std::string piece;
        while (!head_only) {
          piece.clear();
          bool more = a.stream(piece);
          // Each chunk is its size in hex, then its bytes: 65536 bytes go out under "10000". An
          // empty piece is skipped, since a chunk of size 0 would end the body.
          if (!piece.empty() && !c.Write(fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n")) return c.Hangup();
          if (!more || stopping.Fired()) break;
        }
        if (!c.Write("0\r\n\r\n")) return c.Hangup();
      } else {
        // A HEAD request still gets the length the body would have, but not the body.
        out += fmt::format("Content-Length: {}\r\n\r\n", a.body.size());
        if (!head_only) out += a.body;
        if (!c.Write(out)) return c.Hangup();
      }
      if (close_after) return c.Hangup();
    }
  }
};

Result<std::unique_ptr<FakePeer>> FakePeer::Start(PeerOptions options) {
  // TLS writes to a peer that went away must fail, not end the test binary.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakePeer> p(new FakePeer());
  p->impl_ = std::make_unique<Impl>();
  Impl& impl = *p->impl_;
  // A plain pointer back; it stays valid because the peer lives on the heap and its destructor
  // joins the threads before it goes.
  impl.owner = p.get();
  impl.record = options.record;
  if (options.tls) {
    auto ctx = NewServerTLS(*options.tls);
    if (!ctx) return Failure(ctx.error());
    impl.ssl_ctx = *ctx;
  }
  impl.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl.listen_fd, 128) != 0) {
    // Failing after this point or earlier destroys the peer, whose Stop skips descriptors still at
    // -1 and a thread not yet started.
    return Failure(Errorf("fake peer: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  p->port_ = ntohs(addr.sin_port);
  if (pipe2(impl.wake_pipe, O_CLOEXEC) != 0) return Failure(New("fake peer: pipe failed"));
  // Started last, as the thread reads the fields set above without a lock. The reference stays
  // good when the caller moves the returned pointer, since Impl itself does not move.
  impl.acceptor = std::thread([&impl] { impl.Accept(); });
  return p;
}

void FakePeer::On(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  // Replaces what was registered for this method and path, and starts its answers from the first
  // again.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(answers), 0, nullptr};
}

void FakePeer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{}, 0, std::move(handler)};
}

void FakePeer::Fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<Recorded> FakePeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy made under the lock, so the caller can look through it while more requests come in.
  return impl_->requests;
}

std::vector<Recorded> FakePeer::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.Path() == path) out.push_back(r);
  }
  return out;
}

size_t FakePeer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void FakePeer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::string FakePeer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->ssl_ctx ? "https" : "http", port_);
}

std::string FakePeer::HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

const Event& FakePeer::Stopping() const { return impl_->stopping; }

void FakePeer::Stop() {
  if (!impl_) return;
  // Fired before anything is joined, so that delayed, held and streaming answers see it and their
  // threads can end.
  impl_->stopping.Fire();
  {
    std::lock_guard lock(impl_->mu);
    // A later call, such as the destructor's after an explicit Stop, has nothing left to do.
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Shut down, not closed: this wakes threads blocked on the socket while the numbers stay
    // reserved until those threads are joined.
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->wake_pipe[1] >= 0) {
    char b = 1;
    (void)!write(impl_->wake_pipe[1], &b, 1);
  }
  // The acceptor is what adds connections, so once it is joined the lists taken below are final.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock and joined without it, because a connection thread may still need
    // `mu` in Pick.
    threads.swap(impl_->conn_threads);
    fds.swap(impl_->conn_fds);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  for (int fd : impl_->wake_pipe) {
    if (fd >= 0) close(fd);
  }
  impl_->listen_fd = -1;
  impl_->wake_pipe[0] = impl_->wake_pipe[1] = -1;
}

FakePeer::~FakePeer() { Stop(); }

}  // namespace vivodareze::httpclient::testing
