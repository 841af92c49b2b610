/*
 * Speaks HTTP/1.1 over a blocking loopback socket, with or without TLS. Dial makes a connection
 * whose socket timeouts bound each later send and receive; RoundTrip writes a request through Send
 * and parses the answer in ReadResponse, which takes its bytes from ReadSome. Bytes read past one
 * answer stay in pending_ for the next ReadResponse, so answers come out in the order they
 * arrived.
 */
#include "platform/http/testing/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vivodareze::http::testing {

// Either pointer may still be null when Dial gives up halfway. Freeing the SSL leaves the
// descriptor open, which the connection closes itself.
struct TestConnection::TLS {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~TLS() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

// Takes the oldest queued error and drops the rest, so that a later failure on this thread does
// not report a stale one.
Error OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

bool LoadPEMInto(SSL_CTX* ctx, const ClientTLS& tls) {
  if (!tls.ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(tls.ca_pem.data(), static_cast<int>(tls.ca_pem.size()));
    // The store keeps its own reference to each certificate, hence the free. The loop ends on a
    // failed read after the last one, whose error is cleared below.
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
      X509_free(ca);
    }
    BIO_free(bio);
    ERR_clear_error();
    // Without a CA the client default stays, which accepts whatever certificate the server shows.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!tls.certificate_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
    // The first certificate is the client's own. Those after it go to the chain, which takes
    // ownership, so they are not freed here.
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx, extra);
    BIO_free(bio);
    ERR_clear_error();
    BIO* kbio = BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    // Fails too when the key does not match the certificate, which therefore has to be loaded
    // first.
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(kbio);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TestConnection>> TestConnection::Dial(uint16_t port, const ClientTLS* tls,
                                                             std::chrono::milliseconds timeout) {
  std::unique_ptr<TestConnection> c(new TestConnection());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c->fd_ < 0) return Failure(MakeError<SystemError>(errno));
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs; 0 would mean waiting without limit.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failure(MakeError<SystemError>(errno));
  }
  if (tls != nullptr) {
    c->tls_ = std::make_unique<TLS>();
    c->tls_->ctx = SSL_CTX_new(TLS_client_method());
    if (!LoadPEMInto(c->tls_->ctx, *tls)) return Failure(OpenSSLError("client certificate"));
    c->tls_->ssl = SSL_new(c->tls_->ctx);
    SSL_set_fd(c->tls_->ssl, c->fd_);
    SSL_set_tlsext_host_name(c->tls_->ssl, "localhost");
    if (!tls->ca_pem.empty()) SSL_set1_host(c->tls_->ssl, "localhost");
    // Must come before SSL_connect, which offers the session for resumption. The pointer has to be
    // one that Session() gave, as the cast checks nothing.
    if (tls->session) SSL_set_session(c->tls_->ssl, static_cast<SSL_SESSION*>(tls->session.get()));
    if (SSL_connect(c->tls_->ssl) != 1) return Failure(OpenSSLError("handshake"));
  }
  return c;
}

// Takes a reference of its own, so the session can outlive this connection. Under TLS 1.3 the
// server's tickets come after the handshake, so read an answer first to get a session that can be
// resumed.
std::shared_ptr<void> TestConnection::Session() const {
  if (!tls_) return nullptr;
  SSL_SESSION* session = SSL_get1_session(tls_->ssl);
  if (session == nullptr) return nullptr;
  return std::shared_ptr<void>(session, [](void* p) { SSL_SESSION_free(static_cast<SSL_SESSION*>(p)); });
}

bool TestConnection::SessionReused() const { return tls_ && SSL_session_reused(tls_->ssl) == 1; }

TestConnection::~TestConnection() {
  // The close notice needs the descriptor, so it goes out before the close; the peer's own is not
  // awaited.
  if (tls_ && tls_->ssl != nullptr) SSL_shutdown(tls_->ssl);
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Result<void> TestConnection::Send(std::string_view raw) {
  while (!raw.empty()) {
    ssize_t n;
    if (tls_) {
      n = SSL_write(tls_->ssl, raw.data(), static_cast<int>(raw.size()));
      if (n <= 0) return Failure(OpenSSLError("write"));
    } else {
      n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n < 0) return Failure(MakeError<SystemError>(errno));
    }
    // A write may take only part: after 1000 of 3000 bytes, the next round sends the remaining
    // 2000.
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Returns 0 at the end of the stream. A receive timeout is a failure in both modes, not an end.
Result<size_t> TestConnection::ReadSome(char* buf, size_t n) {
  if (tls_) {
    int r = SSL_read(tls_->ssl, buf, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    int err = SSL_get_error(tls_->ssl, r);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) return size_t{0};
    return Failure(Errorf("tls read error {}", err));
  }
  ssize_t r = ::recv(fd_, buf, n, 0);
  if (r < 0) return Failure(MakeError<SystemError>(errno));
  return static_cast<size_t>(r);
}

Result<TestResponse> TestConnection::ReadResponse() {
  for (;;) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      auto n = ReadSome(buf, sizeof buf);
      if (!n) return Failure(n.error());
      if (*n == 0) return Failure(New("connection closed before the answer"));
      pending_.append(buf, *n);
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    TestResponse res;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In 'HTTP/1.1 200' the version and the space take 9 characters and the code 3, hence at least
    // 12.
    if (status_line.size() < 12) return Failure(Errorf("bad status line '{}'", status_line));
    res.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no line end, as head was cut before it; pos then lands past the end
      // and stops the loop.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        res.headers.Add(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    // An interim 100 has no body, so the loop goes on to the final answer.
    if (res.status == 100) continue;
    std::string length_text = res.headers.Get("Content-Length");
    if (!length_text.empty()) {
      size_t length = std::stoul(length_text);
      while (pending_.size() < length) {
        char buf[16384];
        auto n = ReadSome(buf, sizeof buf);
        if (!n) return Failure(n.error());
        if (*n == 0) return Failure(New("connection closed inside the body"));
        pending_.append(buf, *n);
      }
      res.body = pending_.substr(0, length);
      pending_.erase(0, length);
      // The room of a large body goes with it: tests measure what the
      // server holds by the heap the process uses.
      if (pending_.capacity() > (size_t{1} << 20)) pending_.shrink_to_fit();
    }
    return res;
  }
}

Result<TestResponse> TestConnection::RoundTrip(std::string_view method, std::string_view target,
                                               const HeaderList& headers, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // An empty POST or PUT still states a length of 0, an empty GET states none.
  if (!body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  VZ_TRY(Send(raw));
  return ReadResponse();
}

// Whatever arrives meanwhile is thrown away, so call it after the last ReadResponse. The timeout
// starts anew after each piece of data.
bool TestConnection::WaitClosed(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[1024];
  for (;;) {
    auto n = ReadSome(buf, sizeof buf);
    if (!n || *n == 0) return true;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  }
}

Result<TestResponse> Fetch(uint16_t port, std::string_view method, std::string_view target, const HeaderList& headers,
                           std::string_view body, const ClientTLS* tls) {
  auto conn = TestConnection::Dial(port, tls);
  if (!conn) return Failure(conn.error());
  // The connection closes on return; the answer holds its own copies.
  return (*conn)->RoundTrip(method, target, headers, body);
}

}  // namespace vivodareze::http::testing
