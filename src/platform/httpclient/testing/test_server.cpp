#include "platform/httpclient/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "platform/http/message.h"

#include "platform/http/testing/test_pki.h"

namespace vivodareze::httpclient::testing {

namespace {

using http::EqualFold;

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

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

bool TestRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

struct TestServer::Impl {
  TestServer* owner = nullptr;
  TestHandler handler;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  SSL_CTX* ssl_ctx = nullptr;
  std::thread acceptor;
  std::mutex mu;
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
      if (fds[1].revents) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      if (stopped) {
        close(fd);
        return;
      }
      owner->accepted_.fetch_add(1);
      conn_fds.push_back(fd);
      conn_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    std::string buf;
    ~Conn() {
      if (ssl) SSL_free(ssl);
    }
    // Reads more bytes into buf; false at end or failure.
    bool Fill() {
      char tmp[16384];
      long n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool Write(const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        long n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                     : send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    }
  };

  void Serve(int fd) {
    Conn c{fd};
    std::string subject;
    if (ssl_ctx) {
      c.ssl = SSL_new(ssl_ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (X509* peer = SSL_get1_peer_certificate(c.ssl)) {
        char name[256] = {0};
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        subject = name;
        X509_free(peer);
      }
    }
    while (true) {
      size_t end;
      while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
        if (!c.Fill()) return Hangup(c);
      }
      TestRequest req;
      req.peer_cert_subject = subject;
      std::string head = c.buf.substr(0, end);
      c.buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return Hangup(c);
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t content_length = 0;
      bool close_after = false;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (EqualFold(name, "Content-Length")) content_length = std::stoul(value);
        if (EqualFold(name, "Connection") && EqualFold(value, "close")) close_after = true;
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      while (c.buf.size() < content_length) {
        if (!c.Fill()) return Hangup(c);
      }
      req.body = c.buf.substr(0, content_length);
      c.buf.erase(0, content_length);

      TestResponse resp = handler(req);
      owner->served_.fetch_add(1);
      if (resp.hang_up) return Hangup(c);
      std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", resp.status, Reason(resp.status),
                                    resp.body.size());
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (close_after) out += "Connection: close\r\n";
      out += "\r\n" + resp.body;
      if (!c.Write(out) || close_after) return Hangup(c);
    }
  }

  void Hangup(Conn& c) {
    if (c.ssl) SSL_shutdown(c.ssl);
    ::shutdown(c.fd, SHUT_RDWR);
  }
};

Result<std::unique_ptr<TestServer>> TestServer::Start(TestHandler handler, const TestTLS* tls) {
  // TLS writes to a peer that went away must fail, not end the test binary.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TestServer> s(new TestServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.owner = s.get();
  impl.handler = std::move(handler);
  if (tls) {
    impl.ssl_ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(impl.ssl_ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(impl.ssl_ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return Failure(Errorf("test server TLS: {}", OpenSSLError()));
    if (!tls->client_ca_pem.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(impl.ssl_ctx);
      BIO* ab = BIO_new_mem_buf(tls->client_ca_pem.data(), static_cast<int>(tls->client_ca_pem.size()));
      X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
      BIO_free(ab);
      if (!ca) return Failure(New("test server TLS: bad client CA"));
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
      SSL_CTX_set_verify(impl.ssl_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  impl.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl.listen_fd, 128) != 0) {
    return Failure(Errorf("test server: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  if (pipe2(impl.wake_pipe, O_CLOEXEC) != 0) return Failure(New("test server: pipe failed"));
  impl.acceptor = std::thread([&impl] { impl.Accept(); });
  return s;
}

std::string TestServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->ssl_ctx ? "https" : "http", port_);
}

std::string TestServer::HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

void TestServer::Stop() {
  if (!impl_) return;
  stopping_.Fire();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->wake_pipe[1] >= 0) {
    char b = 1;
    (void)!write(impl_->wake_pipe[1], &b, 1);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mu);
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

TestServer::~TestServer() { Stop(); }

// ---- test certificates ----

namespace {

// The first certificate of a PEM chain.
std::string Leaf(const std::string& chain) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
  const size_t end = chain.find(kEnd);
  return end == std::string::npos ? chain : chain.substr(0, end + kEnd.size());
}

}  // namespace

Result<TestPKI> MakeTestPKI() {
  using http::testing::MakeCertificate;
  constexpr std::chrono::seconds kValidFor = std::chrono::hours(24 * 30);
  const http::testing::KeyPair ca = MakeCertificate({.common_name = "Test CA", .is_ca = true});
  const http::testing::KeyPair srv = MakeCertificate({.common_name = "127.0.0.1",
                                                      .dns_names = {"localhost"},
                                                      .ip_addresses = {"127.0.0.1"},
                                                      .valid_for = kValidFor},
                                                     &ca);
  const http::testing::KeyPair cli = MakeCertificate({.common_name = "test-client", .valid_for = kValidFor}, &ca);
  return TestPKI{.ca_cert_pem = ca.certificate_pem,
                 .ca_key_pem = ca.private_key_pem,
                 .server_cert_pem = Leaf(srv.certificate_pem),
                 .server_key_pem = srv.private_key_pem,
                 .client_cert_pem = Leaf(cli.certificate_pem),
                 .client_key_pem = cli.private_key_pem};
}

}  // namespace vivodareze::httpclient::testing
