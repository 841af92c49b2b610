#include "platform/httpclient/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/runtime/event.h"
#include "platform/runtime/thread.h"
#include "platform/strings/fold.h"

namespace vivodareze::httpclient {

namespace {

// Every URL an error repeats goes out with its password masked.
Error RedactedURLError(std::string op, std::string_view url, Error err) {
  return MakeError<URLError>(std::move(op), RedactURL(url), std::move(err));
}


using strings::EqualFold;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "ip:port" of a socket address, with brackets around IPv6 addresses.
std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "unknown";
}

std::string HostPort(const std::string& ip, long port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// Whether a PEM text holds at least one certificate.
bool HasCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// Whether a PEM certificate and PEM key form a key pair.
bool IsKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cbio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert && key && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(kbio);
  BIO_free(cbio);
  return ok;
}

// "host:port" of a URL, with the scheme's port when none is written.
std::string URLHostPort(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (!u) return out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}


long Millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

bool IsLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost") || host == "::1") return true;
  in_addr a4{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

namespace {

// The transports alive, so that those still alive when the process exits
// (held by a cache or a leaked object) stop their loop threads before the
// TLS library is torn down under them.
struct LiveTransports {
  std::mutex mu;
  std::unordered_map<Transport::Impl*, std::weak_ptr<Transport::Impl>> live;
  bool exited = false;
};

LiveTransports& Live() {
  static auto* live = new LiveTransports;  // outlives every static destructor
  return *live;
}

void StopLoop(Transport::Impl& impl);

}  // namespace

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered after the TLS library's own clean-up (which its set-up
    // registers), so run before it.
    std::atexit([] {
      std::vector<std::shared_ptr<Transport::Impl>> left;
      {
        LiveTransports& l = Live();
        std::lock_guard lock(l.mu);
        l.exited = true;
        for (auto& [_, weak] : l.live) {
          if (auto impl = weak.lock()) left.push_back(std::move(impl));
        }
        l.live.clear();
      }
      // Without the lock: the callers' callbacks that the loops' ends run
      // may drop other transports.
      for (auto& impl : left) StopLoop(*impl);
    });
  });
}

const Error ErrUseLastResponse = Sentinel("use last response");
const Error ErrResponseTooLarge = Sentinel("response body too large");

namespace {

std::string FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace

std::string Response::Get(std::string_view name) const { return FindHeader(headers, name); }
std::string StreamResponse::Get(std::string_view name) const { return FindHeader(headers, name); }

std::string URLOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

struct Pool;

// One request in flight. The caller sets it up and waits for `headers` or
// `done`; the loop thread adds it to the multi handle, finishes it and fires
// `done`. Nothing but the loop touches the loop-only fields until `done` has
// fired; `resp.status`, `resp.headers` and `resp.url` are final once
// `headers` has fired. A streamed body passes from the loop to the reader
// through `chunks`, under `mu`.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Request req;
  bool streaming = false;
  int64_t body_limit = 0;     // whole answers
  size_t buffer_limit = 0;    // streamed answers
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response resp;
  Event headers;
  Event done;
  // Set by the caller when its context ended or it closed the body.
  std::atomic<bool> cancel{false};

  // A whole answer read while it arrives (DoArriving), guarded by mu: where
  // its body's buffer is, how many bytes of it came, and how many have to
  // have come before the waiting caller is woken. `watched` is set before
  // the transfer is handed to the loop.
  bool watched = false;
  const char* arrived_at = nullptr;
  size_t arrived = 0;
  size_t arrived_wake = 0;

  // The transport, for a budget's grant that comes from another thread.
  std::weak_ptr<Transport::Impl> owner;
  // A body waiting for its budget share (loop thread), and the share once
  // granted (guarded by mu) until the body takes it.
  uint64_t budget_ticket = 0;
  ByteBudget::Share granted;

  // Streamed body, guarded by mu.
  std::mutex mu;
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool paused = false;
  bool resume_asked = false;
  std::vector<Waiter*> waiters;

  // Loop thread only.
  bool finished = false;
  bool canceled = false;
  bool too_large = false;
  bool headers_seen = false;
  CURLcode code = CURLE_OK;
  Error error;
  bool header_out = false;
  uint64_t data_out = 0;
  bool written = false;
  // Sent again once on a fresh connection (see RetryOnFreshConnection).
  bool retried = false;
  // The connection pool it runs in, from its start to its removal.
  Pool* pool = nullptr;
  // Set before it is handed to the loop; run once by the loop when it ends.
  std::function<void()> on_done;

  void NotifyLocked() {
    for (Waiter* w : waiters) w->Notify();
  }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// Ready when a streamed transfer has data or has ended.
class DataCase : public Waitable {
 public:
  explicit DataCase(Transfer& t) : t_(t) {}
  bool Poll() override {
    std::lock_guard lock(t_.mu);
    return !t_.chunks.empty() || t_.done.Fired();
  }
  void Subscribe(Waiter* w) override {
    std::lock_guard lock(t_.mu);
    t_.waiters.push_back(w);
  }
  void Unsubscribe(Waiter* w) override {
    std::lock_guard lock(t_.mu);
    std::erase(t_.waiters, w);
  }

 private:
  Transfer& t_;
};

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// "scheme://host:port" of a URL, the unit credentials are bound to.
std::string Origin(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (!u) return out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(scheme) + "://" + strings::ToLower(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// A redirect's Location resolved against the URL that answered it.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return Failure(vivodareze::New("curl_url failed"));
  Defer cleanup([u] { curl_url_cleanup(u); });
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return Failure(vivodareze::Errorf("bad URL {}", base));
  }
  if (curl_url_set(u, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return Failure(vivodareze::Errorf("bad redirect location {}", location));
  }
  char* out = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &out, 0) != CURLUE_OK) return Failure(vivodareze::New("bad redirect location"));
  std::string text(out);
  curl_free(out);
  return text;
}

// One connection pool of a transport: a libcurl share of connections. The
// loop thread alone uses it (its transfers are given it, and cleaned up,
// there), so it needs no locks.
struct Pool {
  Transport::Impl* impl = nullptr;
  CURLSH* share = nullptr;
  int running = 0;  // transfers in it
  int open = 0;     // its connections
  std::chrono::steady_clock::time_point last_used;

  ~Pool() {
    if (share) curl_share_cleanup(share);
  }
  bool Open() {
    share = curl_share_init();
    return share != nullptr && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
  }
  // Closes its idle connections by starting over; only when none runs.
  void Reset() {
    if (running != 0 || !share || curl_share_cleanup(share) != CURLSHE_OK) return;
    share = nullptr;
    (void)Open();
  }
};

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions options;

  std::mutex mu;  // guards the fields below and the multi pointer for wakeups
  std::vector<std::shared_ptr<Transfer>> pending;
  std::vector<std::shared_ptr<Transfer>> cancels;
  std::vector<std::shared_ptr<Transfer>> resumes;
  bool stopping = false;
  bool close_idle = false;
  CURLM* multi = nullptr;

  // Loop thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  // Made as more transfers run at once; a pool stays (a transfer's
  // connections point to it) and is only emptied.
  std::vector<std::unique_ptr<Pool>> pools;
  std::chrono::steady_clock::time_point next_pool_sweep;
  struct SocketInfo {
    std::string addr;
    Pool* pool = nullptr;
  };
  std::unordered_map<curl_socket_t, SocketInfo> sockets;
  std::atomic<int> open_sockets{0};

  // The loop waits on the sockets libcurl names (epoll) and on `wake`; it
  // hands libcurl only the socket that is ready, so a wake costs the same
  // with one transfer in flight as with hundreds of held long polls
  // (curl_multi_perform would visit, and poll, every transfer each time).
  int epoll_fd = -1;
  int wake_fd = -1;
  // libcurl's next time-out (loop thread only).
  bool timer_set = false;
  std::chrono::steady_clock::time_point timer_due;

  std::thread loop;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    pools.clear();
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // The epoll set and the wake-up descriptor in it.
  bool OpenPoller() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd < 0 || wake_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) == 0;
  }

  CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    if (!m) return nullptr;
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_connections));
    curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    return m;
  }

  void Wakeup() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }

  // ---- libcurl's socket and timer wishes (loop thread) ----
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    // Nothing wanted (a paused transfer) is out of the set as well: epoll
    // reports a hang-up even on a socket that asks for no events, and the
    // loop would spin on it until the reader resumes.
    if (what == CURL_POLL_REMOVE || (what & CURL_POLL_INOUT) == 0) {
      epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer_set = timeout_ms >= 0;
    if (self->timer_set) self->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  // ---- socket callbacks (loop thread) ----
  static curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* pool = static_cast<Pool*>(clientp);
    Impl* self = pool->impl;
    curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    std::string addr = SockaddrText(&address->addr);
    self->sockets[fd] = SocketInfo{addr, pool};
    ++pool->open;
    self->open_sockets.fetch_add(1, std::memory_order_relaxed);
    if (self->options.meter) self->options.meter->ConnectionOpened(addr);
    return fd;
  }

  static int CloseSocket(void* clientp, curl_socket_t fd) {
    Impl* self = static_cast<Pool*>(clientp)->impl;
    // Out of the epoll set before the number can be given to a new socket.
    epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    int rc = close(fd);
    Error err;
    std::string addr;
    auto it = self->sockets.find(fd);
    if (it != self->sockets.end()) {
      addr = std::move(it->second.addr);
      --it->second.pool->open;
      self->sockets.erase(it);
    }
    if (rc != 0) err = MakeError<NetOpError>("close", "tcp", addr, MakeError<SystemError>(errno));
    self->open_sockets.fetch_sub(1, std::memory_order_relaxed);
    if (self->options.meter) self->options.meter->ConnectionClosed(addr, err);
    return rc;
  }

  // ---- data callbacks (loop thread) ----
  static size_t OnBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nmemb;
    MarkHeaders(*t);
    if (!t->streaming) {
      if (t->req.options.budget && !t->resp.hold && !TakeShare(*t)) {
        std::lock_guard lock(t->mu);
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data until resumed
      }
      if (t->resp.body.empty()) {
        // One allocation for a body of announced length (within the limit).
        curl_off_t length = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0 && length <= t->body_limit) {
          t->resp.body.reserve(static_cast<size_t>(length) + kBodyPadding);
        }
      }
      if (static_cast<int64_t>(t->resp.body.size() + n) > t->body_limit) {
        t->too_large = true;
        return 0;  // aborts the transfer
      }
      if (t->watched) return AppendArrived(*t, ptr, n);
      t->resp.body.append(ptr, n);
      return n;
    }
    std::lock_guard lock(t->mu);
    if (t->buffered >= t->buffer_limit) {
      // The reader is behind: keep the data in libcurl and stop reading the
      // socket until the reader asks for more.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(ptr, n);
    t->buffered += n;
    t->NotifyLocked();
    return n;
  }

  // The body's share of its request's budget: true once held. Otherwise
  // the transfer waits (paused) for the grant, which resumes it.
  static bool TakeShare(Transfer& t) {
    {
      std::lock_guard lock(t.mu);
      if (t.granted) {
        t.resp.hold = std::move(t.granted);
        return true;
      }
    }
    if (t.budget_ticket != 0) return false;  // still waiting
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    size_t want = static_cast<size_t>(length >= 0 && length <= t.body_limit ? length : t.body_limit);
    auto granted = [weak = t.weak_from_this()](ByteBudget::Share share) {
      auto t = weak.lock();
      if (!t) return;
      {
        std::lock_guard lock(t->mu);
        t->granted = std::move(share);
        t->resume_asked = true;
      }
      auto impl = t->owner.lock();
      if (!impl) return;
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      impl->resumes.push_back(std::move(t));
      impl->Wakeup();
    };
    t.resp.hold = t.req.options.budget->TakeOrWait(want, std::move(granted), &t.budget_ticket);
    return t.resp.hold != nullptr;
  }

  // The next bytes of a body its caller reads while it arrives, published
  // to it. The caller reads the bytes where they lie, so the buffer must
  // never move once published: that is only done when it was made for the
  // announced length, and a byte past that room (which libcurl does not
  // deliver) ends the transfer rather than moving the buffer under the
  // reader. Anything else is handed over whole, at the end.
  static size_t AppendArrived(Transfer& t, const char* ptr, size_t n) {
    std::string& body = t.resp.body;
    // Only this thread writes arrived_at.
    if (t.arrived_at != nullptr && body.size() + n > body.capacity()) return 0;
    body.append(ptr, n);
    if (t.arrived_at == nullptr) {
      curl_off_t length = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length <= 0 || body.capacity() < static_cast<size_t>(length)) return n;
    }
    std::lock_guard lock(t.mu);
    t.arrived_at = body.data();
    t.arrived = body.size();
    if (t.arrived >= t.arrived_wake) t.NotifyLocked();
    return n;
  }

  // The final answer's head is complete: its status, headers and URL are
  // published to the caller.
  static void MarkHeaders(Transfer& t) {
    if (t.headers_seen) return;
    t.headers_seen = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) t.resp.url = url;
    t.headers.Fire();
  }

  static size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    std::string_view line(ptr, size * nmemb);
    if (t->headers_seen) return line.size();  // trailers
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) MarkHeaders(*t);  // interim answers (100 Continue) are skipped
      return line.size();
    }
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim answer) starts over.
      t->resp.headers.clear();
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    t->resp.headers.push_back(Header{std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
    return line.size();
  }

  static int OnDebug(CURL*, curl_infotype type, char*, size_t size, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    if (type == CURLINFO_HEADER_OUT) t->header_out = true;
    if (type == CURLINFO_DATA_OUT) t->data_out += size;
    if (!t->written && t->header_out) {
      uint64_t want = t->req.body ? t->req.body->size() : 0;
      if (t->data_out >= want) {
        t->written = true;
        if (t->req.on_written) t->req.on_written();
      }
    }
    return 0;
  }

  // ---- request set-up (caller's thread) ----
  Error Setup(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return vivodareze::New("curl_easy_init failed");
    CURL* e = t.easy;
    const Request& r = t.req;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The path goes out as the caller wrote it: "." and ".." pieces are
    // names, not steps.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Their data, the transfer's pool, is set when the loop starts it.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OpenSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::CloseSocket);
    Duration connect_timeout = r.options.connect_timeout > Duration(0) ? r.options.connect_timeout : options.connect_timeout;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(connect_timeout));
    if (r.options.timeout > Duration(0)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, Millis(r.options.timeout)));
    // Requests go out whole and at once: with Nagle's algorithm a small
    // request written right after an answer (a commit after each fetch)
    // waits for the peer's delayed acknowledgement, 40 ms each time.
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long keepalive = std::max<long>(1, Millis(options.tcp_keepalive) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, Millis(options.idle_timeout) / 1000));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options.expect_continue_timeout));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     options.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the transport (Follow), hop by hop.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxies come from the environment (libcurl reads the usual variables);
    // loopback peers are never reached through a proxy.
    if (CURLU* u = curl_url()) {
      char* host = nullptr;
      if (curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && IsLoopbackHost(host)) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
      }
      curl_free(host);
      curl_url_cleanup(u);
    }
    SetupTLS(e);

    // Method and body.
    bool has_body = r.body != nullptr;
    bool wants_length = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (has_body || wants_length) {
      static const std::string kEmpty;
      const std::string& body = has_body ? *r.body : kEmpty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    // Headers: the caller's, and nothing libcurl would add on its own that a
    // caller did not ask for (a form content type, "Expect: 100-continue").
    bool has_content_type = false, has_expect = false;
    for (const auto& h : r.headers) {
      if (EqualFold(h.name, "Content-Type")) has_content_type = true;
      if (EqualFold(h.name, "Expect")) has_expect = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    if (r.on_written) {
      curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Impl::OnDebug);
      curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
      curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    }
    return {};
  }

  void SetupTLS(CURL* e) {
    if (!options.tls) return;
    const TLSSettings& tls = *options.tls;
    if (tls.insecure_skip_verify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!tls.client_cert_pem.empty() && !tls.client_key_pem.empty()) {
      curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(), CURL_BLOB_NOCOPY};
      curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    }
  }

  // ---- the loop ----
  void Finish(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    t->finished = true;
    // A body that waited for its share no longer does.
    if (t->budget_ticket != 0 && !t->resp.hold) t->req.options.budget->Forget(t->budget_ticket);
    // The handle is detached from the multi handle by now; it is released
    // here so that libcurl is only ever entered from this thread after set-up.
    if (t->easy) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    t->headers.Fire();
    std::function<void()> on_done;
    {
      std::lock_guard lock(t->mu);
      t->done.Fire();
      t->NotifyLocked();
      on_done = std::move(t->on_done);
    }
    if (!on_done) return;
    try {
      on_done();
    } catch (...) {
      // The taker's failure is its own; the loop goes on.
    }
  }

  void Meter(Transfer& t) {
    if (!options.meter || !t.easy) return;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
    if (!ip || !*ip) return;
    std::string addr = HostPort(ip, port);
    long header_size = 0, request_size = 0;
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &header_size);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    uint64_t in = static_cast<uint64_t>(header_size) + static_cast<uint64_t>(down);
    uint64_t out = static_cast<uint64_t>(request_size) + static_cast<uint64_t>(up);
    if (in) options.meter->BytesRead(addr, in);
    if (out) options.meter->BytesWritten(addr, out);
  }

  void Remove(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    if (t->pool) {
      --t->pool->running;
      t->pool->last_used = std::chrono::steady_clock::now();
      t->pool = nullptr;
    }
  }

  // A pool with room for one more transfer: one with an idle connection if
  // any has, else the first with room (a new one when all are full). Null
  // when libcurl cannot make one.
  Pool* PickPool() {
    const int limit = std::max(1, options.transfers_per_pool);
    Pool* room = nullptr;
    for (auto& p : pools) {
      if (!p->share || p->running >= limit) continue;
      if (p->open > p->running) return p.get();
      if (!room) room = p.get();
    }
    if (room) return room;
    auto p = std::make_unique<Pool>();
    p->impl = this;
    if (!p->Open()) return nullptr;
    pools.push_back(std::move(p));
    return pools.back().get();
  }

  // Gives a transfer its pool and hands it to libcurl.
  CURLMcode Start(Transfer& t) {
    Pool* pool = PickPool();
    if (!pool) return CURLM_OUT_OF_MEMORY;
    curl_easy_setopt(t.easy, CURLOPT_SHARE, pool->share);
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, pool);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, pool);
    CURLMcode mc = curl_multi_add_handle(multi, t.easy);
    if (mc == CURLM_OK) {
      t.pool = pool;
      ++pool->running;
    }
    return mc;
  }

  // Once a second: a pool none of whose transfers ran for the idle time
  // closes its connections (libcurl would only close them when a transfer
  // of that pool looked through them again).
  void SweepPools() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_pool_sweep) return;
    next_pool_sweep = now + std::chrono::seconds(1);
    for (auto& p : pools) {
      if (p->running == 0 && p->open > 0 && now - p->last_used >= options.idle_timeout) p->Reset();
    }
  }

  void Complete(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    if (code != CURLE_OK && RetryOnFreshConnection(*t, code)) return;
    t->code = code;
    if (code == CURLE_OK) {
      MarkHeaders(*t);
    } else {
      t->error = MapError(*t, code);
    }
    Meter(*t);
    Remove(t);
    Finish(t);
  }

  // A pooled connection that the peer closed while it sat idle (a server
  // restarted on the same port, or one that drops idle connections) can look
  // alive until the request is written to it: the request then fails before
  // any byte of an answer came back. A new connection can fail the same way:
  // a TLS server gives up on a handshake it did not finish in time (a loaded
  // server, or one that was not scheduled for a while) just after it sent its
  // part, and the client, which already counts the handshake done, finds the
  // connection closed when it writes the request. Such a request is sent once
  // more on a new connection, but only when sending it twice does no harm: an
  // idempotent method (some of a request may have reached the peer before the
  // failure showed). On a connection made for the request only a failure to
  // write it counts; one after it went out is the peer's answer.
  //
  // A server may also close a new connection in the middle of the
  // handshake, before the client counts it done (the same deadline, hit
  // earlier): then nothing of the request went out, and it is sent once
  // more whatever its method.
  bool RetryOnFreshConnection(Transfer& t, CURLcode code) {
    if (t.retried || t.too_large || t.headers_seen || t.cancel.load()) return false;
    if (code == CURLE_SSL_CONNECT_ERROR) {
      if (!HandshakeCutByPeer(t)) return false;
    } else {
      if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
      if (!IsIdempotent(t.req.method)) return false;
    }
    long new_connections = 0;
    long header_bytes = 0;
    curl_off_t body_bytes = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &new_connections);
    curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &body_bytes);
    if (new_connections != 0 && code != CURLE_SEND_ERROR && code != CURLE_SSL_CONNECT_ERROR) return false;
    if (header_bytes != 0 || body_bytes != 0 || !t.resp.headers.empty()) return false;
    curl_multi_remove_handle(multi, t.easy);
    t.retried = true;
    t.errbuf[0] = 0;
    t.header_out = false;
    t.data_out = 0;
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi, t.easy) == CURLM_OK;
  }

  // The handshake of a new connection ended because the peer closed or
  // reset it, not because of what either side presented (a certificate or
  // protocol alert, which a second try would only repeat).
  static bool HandshakeCutByPeer(const Transfer& t) {
    const std::string_view text(t.errbuf);
    return text.find("SSL_ERROR_SYSCALL") != std::string_view::npos ||
           text.find("unexpected eof") != std::string_view::npos ||
           text.find("Connection reset") != std::string_view::npos;
  }

  static bool IsIdempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
  }

  Error MapError(Transfer& t, CURLcode code) {
    long os_errno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
    std::string addr = ip && *ip ? HostPort(ip, port) : URLHostPort(t.req.url);
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    Error inner;
    if (t.too_large) {
      return RedactedURLError(URLOp(t.req.method), t.req.url,
                                 WithMessagef(ErrResponseTooLarge, "more than {} bytes", t.body_limit));
    }
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        inner = os_errno ? MakeError<SyscallError>("connect", MakeError<SystemError>(static_cast<int>(os_errno)))
                         : vivodareze::New(text);
        inner = MakeError<NetOpError>("dial", "tcp", addr, inner);
        break;
      case CURLE_OPERATION_TIMEDOUT:
        // Only the connection time-out is set on transfers; every other
        // limit comes from the caller's context.
        inner = MakeError<NetOpError>("dial", "tcp", addr, MakeError<TimeoutError>("i/o timeout"));
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        inner = MakeError<NetOpError>("dial", "tcp", addr, vivodareze::New(text));
        break;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR: {
        const char* op = code == CURLE_SEND_ERROR ? "write" : "read";
        if (os_errno) {
          inner = MakeError<NetOpError>(op, "tcp", addr,
                                        MakeError<SyscallError>(op, MakeError<SystemError>(static_cast<int>(os_errno))));
        } else if (code == CURLE_RECV_ERROR) {
          inner = ErrEOF;
        } else {
          inner = MakeError<NetOpError>(op, "tcp", addr, vivodareze::New(text));
        }
        break;
      }
      case CURLE_GOT_NOTHING:
        inner = ErrEOF;
        break;
      case CURLE_PARTIAL_FILE:
        inner = vivodareze::New("unexpected EOF");
        break;
      default:
        inner = vivodareze::New(text);
    }
    return RedactedURLError(URLOp(t.req.method), t.req.url, inner);
  }

  void Run() {
    while (true) {
      std::vector<std::shared_ptr<Transfer>> add, cancel, resume;
      bool stop, idle;
      {
        std::lock_guard lock(mu);
        add.swap(pending);
        cancel.swap(cancels);
        resume.swap(resumes);
        stop = stopping;
        idle = close_idle;
      }
      if (stop) break;
      for (auto& t : add) {
        if (t->cancel.load()) {
          t->canceled = true;
          Finish(t);
          continue;
        }
        CURLMcode mc = Start(*t);
        if (mc != CURLM_OK) {
          t->error = RedactedURLError(URLOp(t->req.method), t->req.url, vivodareze::New(curl_multi_strerror(mc)));
          Finish(t);
          continue;
        }
        active[t->easy] = t;
      }
      for (auto& t : cancel) {
        if (t->finished) continue;
        t->canceled = true;
        if (active.count(t->easy)) {
          Meter(*t);
          Remove(t);
        }
        Finish(t);
      }
      for (auto& t : resume) {
        if (t->finished || !active.count(t->easy)) continue;
        {
          std::lock_guard lock(t->mu);
          t->paused = false;
          t->resume_asked = false;
        }
        // May call OnBody at once with the data held back; t->mu is free.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      if (idle && active.empty()) ReplaceMulti();
      // libcurl's limit counts the connections in use as well: kept at the
      // idle limit alone, every transfer that ends while more than that many
      // run (held long polls) would close its connection, and the next
      // request would connect anew.
      if (!add.empty() || !cancel.empty()) {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                          static_cast<long>(options.max_idle_connections + static_cast<int>(active.size())));
      }

      WaitAndAct();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) Complete(msg->easy_handle, msg->data.result);
      }
      SweepPools();
    }
    Shutdown();
  }

  // Waits (at most a second) for a ready socket, libcurl's time-out or a
  // wake-up, and lets libcurl act on what is due.
  void WaitAndAct() {
    int wait_ms = 1000;
    if (timer_set) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(timer_due - std::chrono::steady_clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    epoll_event events[64];
    int n = epoll_wait(epoll_fd, events, 64, wait_ms);
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        uint64_t count = 0;
        (void)!read(wake_fd, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    if (timer_set && std::chrono::steady_clock::now() >= timer_due) {
      // Cleared first: libcurl sets its next time-out from inside the call.
      timer_set = false;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  // Drops every pooled connection by starting over with a new multi handle.
  void ReplaceMulti() {
    CURLM* fresh = NewMulti();
    if (!fresh) return;
    CURLM* old;
    {
      std::lock_guard lock(mu);
      old = multi;
      multi = fresh;
      close_idle = false;
    }
    curl_multi_cleanup(old);
    for (auto& p : pools) p->Reset();
  }

  void Shutdown() {
    std::vector<std::shared_ptr<Transfer>> left;
    for (auto& [easy, t] : active) left.push_back(t);
    for (auto& t : left) {
      Remove(t);
      t->error = RedactedURLError(URLOp(t->req.method), t->req.url, vivodareze::New("transport closed"));
      Finish(t);
    }
    std::vector<std::shared_ptr<Transfer>> add;
    {
      std::lock_guard lock(mu);
      add.swap(pending);
    }
    for (auto& t : add) {
      t->error = RedactedURLError(URLOp(t->req.method), t->req.url, vivodareze::New("transport closed"));
      Finish(t);
    }
    CURLM* m;
    {
      std::lock_guard lock(mu);
      m = multi;
      multi = nullptr;
    }
    curl_multi_cleanup(m);
    // Their connections are closed on this thread, while the loop's state
    // they report to is still here.
    pools.clear();
  }
};

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  InitLibrary();
  if (options.tls) {
    const TLSSettings& tls = *options.tls;
    if (!tls.ca_pem.empty() && !HasCertificate(tls.ca_pem)) return Failure(vivodareze::New("invalid CA certificate"));
    if (!tls.client_cert_pem.empty() && !tls.client_key_pem.empty() &&
        !IsKeyPair(tls.client_cert_pem, tls.client_key_pem)) {
      return Failure(vivodareze::New("invalid client certificate or key"));
    }
  }
  LiveTransports& l = Live();
  std::lock_guard live_lock(l.mu);
  if (l.exited) return Failure(vivodareze::New("transport closed"));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->OpenPoller()) return Failure(vivodareze::New(fmt::format("cannot set up the transport's poller: {}", std::strerror(errno))));
  impl->multi = impl->NewMulti();
  if (!impl->multi) return Failure(vivodareze::New("curl_multi_init failed"));
  Impl* raw = impl.get();
  try {
    raw->loop = std::thread([raw] {
      SetThreadName("vz-curl");
      raw->Run();
    });
  } catch (const std::system_error& e) {
    // The process at its limit of threads: an error for the caller to
    // report or retry, not an exception out of a background loop.
    return Failure(vivodareze::New(fmt::format("cannot start the transport's loop: {}", e.what())));
  }
  std::shared_ptr<Impl> shared = std::move(impl);
  l.live.emplace(raw, shared);
  return std::shared_ptr<Transport>(new Transport(std::move(shared)));
}

namespace {

// Ends the transfers of the loop (their callers get "transport closed") and
// joins its thread.
void StopLoop(Transport::Impl& impl) {
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
    impl.Wakeup();
  }
  if (impl.loop.joinable()) impl.loop.join();
}

}  // namespace

Transport::~Transport() {
  {
    // Once the process's exit handler has taken it, the loop is its to stop.
    LiveTransports& l = Live();
    std::lock_guard lock(l.mu);
    if (l.live.erase(impl_.get()) == 0) return;
  }
  StopLoop(*impl_);
}

namespace {

// Hands a transfer to the loop thread; fails when the transport stops.
Error Submit(Transport::Impl& impl, const std::shared_ptr<Transfer>& t) {
  std::lock_guard lock(impl.mu);
  if (impl.stopping) return vivodareze::New("transport closed");
  impl.pending.push_back(t);
  impl.Wakeup();
  return {};
}

void RequestCancel(Transport::Impl& impl, const std::shared_ptr<Transfer>& t) {
  t->cancel.store(true);
  std::lock_guard lock(impl.mu);
  impl.cancels.push_back(t);
  impl.Wakeup();
}

// Waits for `ev` or the end of ctx; on the latter the transfer is cancelled
// and the wait goes on until the loop has let go of it.
void WaitOrCancel(Transport::Impl& impl, const std::shared_ptr<Transfer>& t, const Context& ctx, const Event& ev) {
  EventCase ev_case(ev);
  EventCase done_case(t->done);
  ContextCase ctx_case(ctx);
  // A whole answer waits for `done` alone: subscribed once, so that its
  // firing notifies the caller once.
  const bool ended = ev == t->done ? WaitAny({&done_case, &ctx_case}) == 1
                                   : WaitAny({&ev_case, &done_case, &ctx_case}) == 2;
  if (ended && !t->done.Fired() && !ev.Fired()) {
    RequestCancel(impl, t);
    t->done.Wait();
  }
}

// Ready when a step more of a body read while it arrives came than `seen`,
// or the transfer ended. A wake-up costs the loop thread a system call and
// the caller a sleep and a wake; for each piece libcurl reads (16 KiB) that
// costs more than reading the piece early saves, so the caller is woken
// once a step's worth came (or all of it).
class ArrivalCase : public Waitable {
 public:
  static constexpr size_t kStep = size_t{64} << 10;
  explicit ArrivalCase(Transfer& t) : t_(t) {}
  bool Poll() override {
    std::lock_guard lock(t_.mu);
    return t_.arrived >= seen + kStep || t_.done.Fired();
  }
  void Subscribe(Waiter* w) override {
    std::lock_guard lock(t_.mu);
    t_.arrived_wake = seen + kStep;
    t_.waiters.push_back(w);
  }
  void Unsubscribe(Waiter* w) override {
    std::lock_guard lock(t_.mu);
    std::erase(t_.waiters, w);
  }
  size_t seen = 0;

 private:
  Transfer& t_;
};

// WaitOrCancel for a whole answer read while it arrives: the body's bytes go
// to `arrived` each time more came, until the transfer ends.
void FollowArrival(Transport::Impl& impl, const std::shared_ptr<Transfer>& t, const Context& ctx,
                   const Transport::ArrivedFunc& arrived) {
  ArrivalCase arrival(*t);
  ContextCase ctx_case(ctx);
  for (;;) {
    (void)WaitAny({&arrival, &ctx_case});
    if (ctx_case.Poll()) {
      if (!t->done.Fired()) RequestCancel(impl, t);
      return;
    }
    std::string_view so_far;
    {
      std::lock_guard lock(t->mu);
      // Once ended, the answer is handed over whole.
      if (t->done.Fired()) return;
      so_far = std::string_view(t->arrived_at, t->arrived);
    }
    arrived(so_far);
    arrival.seen = so_far.size();
  }
}

}  // namespace

struct Body::State {
  Transport::Impl* impl;
  // The transport whose loop serves the transfer, kept alive while the body is.
  std::shared_ptr<Transport> keep;
  std::shared_ptr<Transfer> t;
  Context ctx = Context::Background();
  bool closed = false;
};

Body::Body(std::shared_ptr<State> state) : state_(std::move(state)) {}
Body::~Body() { Close(); }

void Body::Close() {
  rest_.clear();
  rest_pos_ = 0;
  if (!state_ || state_->closed) return;
  state_->closed = true;
  auto& t = state_->t;
  if (!t->done.Fired()) {
    RequestCancel(*state_->impl, t);
    t->done.Wait();
  }
  std::lock_guard lock(t->mu);
  t->chunks.clear();
  t->buffered = 0;
}

Result<std::string> Body::ReadChunk() {
  if (rest_pos_ < rest_.size()) {
    std::string out = rest_.substr(rest_pos_);
    rest_.clear();
    rest_pos_ = 0;
    return out;
  }
  if (!state_ || state_->closed) return Failure(ErrEOF);
  State& st = *state_;
  Transfer& t = *st.t;
  while (true) {
    {
      std::unique_lock lock(t.mu);
      if (!t.chunks.empty()) {
        std::string chunk = std::move(t.chunks.front());
        t.chunks.pop_front();
        t.buffered -= chunk.size();
        bool resume = t.paused && !t.resume_asked && t.buffered <= t.buffer_limit / 2 && !t.done.Fired();
        if (resume) t.resume_asked = true;
        lock.unlock();
        if (resume) {
          std::lock_guard impl_lock(st.impl->mu);
          st.impl->resumes.push_back(st.t);
          st.impl->Wakeup();
        }
        return chunk;
      }
      if (t.done.Fired()) {
        if (t.canceled) return Failure(RedactedURLError(URLOp(t.req.method), t.req.url, st.ctx.Err() ? st.ctx.Err() : ErrCanceled));
        if (t.error) return Failure(t.error);
        return Failure(ErrEOF);
      }
    }
    DataCase data_case(t);
    ContextCase ctx_case(st.ctx);
    if (WaitAny({&data_case, &ctx_case}) == 1 && !data_case.Poll()) {
      RequestCancel(*st.impl, st.t);
      t.done.Wait();
    }
  }
}

Result<size_t> Body::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (rest_pos_ >= rest_.size()) {
    auto chunk = ReadChunk();
    if (!chunk) return Failure(chunk.error());
    rest_ = std::move(*chunk);
    rest_pos_ = 0;
  }
  size_t k = std::min(n, rest_.size() - rest_pos_);
  std::memcpy(buf, rest_.data() + rest_pos_, k);
  rest_pos_ += k;
  if (rest_pos_ == rest_.size()) {
    rest_.clear();
    rest_pos_ = 0;
  }
  return k;
}

// Decides what follows an answer: nothing (it is the answer), the next hop,
// or a failure.
namespace {

Result<std::optional<Request>> NextHop(const TransportOptions& options, const Request& cur, int status,
                                       const std::vector<Header>& headers, const std::string& answered_url, int hops) {
  bool follow = cur.options.follow_redirects.value_or(options.follow_redirects);
  if (!follow || !IsRedirect(status)) return std::optional<Request>();
  std::string location = FindHeader(headers, "Location");
  if (location.empty()) return std::optional<Request>();
  std::string op = URLOp(cur.method);
  if (hops >= options.max_redirects) {
    return Failure(RedactedURLError(op, cur.url, vivodareze::Errorf("stopped after {} redirects", hops)));
  }
  auto url = ResolveLocation(answered_url.empty() ? cur.url : answered_url, location);
  if (!url) return Failure(RedactedURLError(op, cur.url, url.error()));
  Request next = cur;
  next.url = *url;
  // 301, 302 and 303 turn a request with a body into a GET without one; 307
  // and 308 repeat the request as it was.
  if ((status == 301 || status == 302 || status == 303) && cur.method != "GET" && cur.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
    std::erase_if(next.headers, [](const Header& h) { return EqualFold(h.name, "Content-Type") || EqualFold(h.name, "Content-Length"); });
  }
  if (Origin(next.url) != Origin(cur.url)) {
    std::erase_if(next.headers, [&](const Header& h) {
      if (EqualFold(h.name, "Authorization") || EqualFold(h.name, "Cookie") || EqualFold(h.name, "Cookie2") ||
          EqualFold(h.name, "Www-Authenticate")) {
        return true;
      }
      for (const auto& name : cur.options.credential_headers) {
        if (EqualFold(h.name, name)) return true;
      }
      return false;
    });
  }
  if (cur.options.check_redirect) {
    Error err = cur.options.check_redirect(next, hops + 1);
    if (Is(err, ErrUseLastResponse)) return std::optional<Request>();
    if (err) return Failure(RedactedURLError(URLOp(next.method), next.url, err));
  }
  return std::optional<Request>(std::move(next));
}

}  // namespace

namespace {

// One hop's transfer, set up for the loop.
Result<std::shared_ptr<Transfer>> NewHop(Transport::Impl& impl, const Request& req, const std::string& op) {
  auto t = std::make_shared<Transfer>();
  t->req = req;
  t->owner = impl.weak_from_this();
  t->body_limit = req.options.max_response_bytes > 0 ? req.options.max_response_bytes : impl.options.max_response_bytes;
  if (Error err = impl.Setup(*t)) return Failure(RedactedURLError(op, req.url, err));
  return t;
}

// What an ended hop means: its failure, the next hop's request, or nothing
// more to send (the answer is the transfer's).
Result<std::optional<Request>> AfterHop(Transport::Impl& impl, const Context& ctx, const Request& req,
                                        const std::string& op, Transfer& t, int hops) {
  if (t.canceled) return Failure(RedactedURLError(op, req.url, ctx.Err() ? ctx.Err() : ErrCanceled));
  if (t.error) return Failure(t.error);
  return NextHop(impl.options, req, t.resp.status, t.resp.headers, t.resp.url, hops);
}

// A DoAsync call: its hops, one transfer at a time, and the watch on the
// caller's context, whose end cancels the transfer in flight.
class AsyncCall final : public Waiter, public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(Transport::Impl& impl, const Context& ctx, const Request& request, DoneFunc done)
      : impl_(impl), ctx_(ctx), ctx_done_(ctx_.Done()), cur_(request), done_(std::move(done)) {}
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  void Start() {
    ctx_done_.Subscribe(this);
    Send();
  }

 private:
  // The context ended: called under the lock of its end's event, so it only
  // asks the loop to cancel.
  void Notify() override {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(mu_);
      t = transfer_;
    }
    if (t) RequestCancel(impl_, t);
  }

  // Sends cur_, the next hop.
  void Send() {
    const std::string op = URLOp(cur_.method);
    if (Error err = ctx_.Err()) return End(Failure(RedactedURLError(op, cur_.url, err)));
    auto hop = NewHop(impl_, cur_, op);
    if (!hop) return End(Failure(hop.error()));
    std::shared_ptr<Transfer> t = std::move(*hop);
    // The transfer holds the call until it ends: the loop drops on_done then.
    t->on_done = [self = shared_from_this(), raw = t.get()] { self->Answered(*raw); };
    {
      std::lock_guard lock(mu_);
      transfer_ = t;
    }
    if (Error err = Submit(impl_, t)) {
      t->on_done = nullptr;
      return End(Failure(RedactedURLError(op, cur_.url, err)));
    }
    // Ended while the transfer was not yet watched.
    if (ctx_.IsDone()) RequestCancel(impl_, t);
  }

  // A transfer ended (loop thread).
  void Answered(Transfer& t) {
    auto next = AfterHop(impl_, ctx_, cur_, URLOp(cur_.method), t, hops_);
    if (!next) return End(Failure(next.error()));
    if (!*next) return End(std::move(t.resp));
    cur_ = std::move(**next);
    ++hops_;
    Send();
  }

  void End(Result<Response> answer) {
    {
      std::lock_guard lock(mu_);
      transfer_.reset();
    }
    // Also waits for a notice under way, which then finds no transfer.
    ctx_done_.Unsubscribe(this);
    DoneFunc done = std::move(done_);
    try {
      if (done) done(std::move(answer));
    } catch (...) {
      // The taker's failure is its own.
    }
  }

  Transport::Impl& impl_;
  const Context ctx_;
  EventCase ctx_done_;
  Request cur_;
  int hops_ = 0;
  DoneFunc done_;
  std::mutex mu_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

void Transport::DoAsync(const Context& ctx, const Request& request, DoneFunc done) {
  std::make_shared<AsyncCall>(*impl_, ctx, request, std::move(done))->Start();
}

// The hops of one call, following redirects; with `arrived`, the caller
// looks at each hop's body while it comes. `impl` is a copy: a caller woken
// by the transport's end still reads its answer from state that is alive.
static Result<Response> DoHops(const std::shared_ptr<Transport::Impl> impl, const Context& ctx, const Request& request,
                               const Transport::ArrivedFunc* arrived) {
  Request cur = request;
  for (int hops = 0;; ++hops) {
    std::string op = URLOp(cur.method);
    if (Error err = ctx.Err()) return Failure(RedactedURLError(op, cur.url, err));
    auto hop = NewHop(*impl, cur, op);
    if (!hop) return Failure(hop.error());
    std::shared_ptr<Transfer> t = std::move(*hop);
    if (arrived) {
      t->watched = true;
      if (hops > 0) (*arrived)({});
    }
    if (Error err = Submit(*impl, t)) return Failure(RedactedURLError(op, cur.url, err));
    if (arrived) {
      FollowArrival(*impl, t, ctx, *arrived);
    } else {
      WaitOrCancel(*impl, t, ctx, t->done);
    }
    t->done.Wait();
    auto next = AfterHop(*impl, ctx, cur, op, *t, hops);
    if (!next) return Failure(next.error());
    if (!*next) return std::move(t->resp);
    cur = std::move(**next);
  }
}

Result<Response> Transport::Do(const Context& ctx, const Request& request) {
  return DoHops(impl_, ctx, request, nullptr);
}

Result<Response> Transport::DoArriving(const Context& ctx, const Request& request, const ArrivedFunc& arrived) {
  return DoHops(impl_, ctx, request, &arrived);
}

Result<StreamResponse> Transport::Stream(const Context& ctx, const Request& request) {
  const std::shared_ptr<Impl> impl = impl_;
  Request cur = request;
  for (int hops = 0;; ++hops) {
    std::string op = URLOp(cur.method);
    if (Error err = ctx.Err()) return Failure(RedactedURLError(op, cur.url, err));
    auto t = std::make_shared<Transfer>();
    t->req = cur;
    t->streaming = true;
    t->buffer_limit = std::max<size_t>(
        1, cur.options.stream_buffer_bytes > 0 ? cur.options.stream_buffer_bytes : impl->options.stream_buffer_bytes);
    if (Error err = impl->Setup(*t)) return Failure(RedactedURLError(op, cur.url, err));
    if (Error err = Submit(*impl, t)) return Failure(RedactedURLError(op, cur.url, err));
    WaitOrCancel(*impl, t, ctx, t->headers);
    if (!t->headers_seen) {
      // Ended before an answer came: cancelled, or the transport's error.
      t->done.Wait();
      if (t->canceled) return Failure(RedactedURLError(op, cur.url, ctx.Err() ? ctx.Err() : ErrCanceled));
      if (t->error) return Failure(t->error);
      return Failure(RedactedURLError(op, cur.url, ErrEOF));
    }
    auto state = std::make_shared<Body::State>();
    state->impl = impl.get();
    state->keep = weak_from_this().lock();
    state->t = t;
    state->ctx = ctx;
    auto body = std::make_unique<Body>(state);
    auto next = NextHop(impl->options, cur, t->resp.status, t->resp.headers, t->resp.url, hops);
    if (!next) return Failure(next.error());
    if (!*next) {
      StreamResponse out;
      out.status = t->resp.status;
      out.headers = t->resp.headers;
      out.url = t->resp.url;
      out.body = std::move(body);
      return out;
    }
    body->Close();
    cur = std::move(**next);
  }
}

void Transport::CloseIdleConnections() {
  std::lock_guard lock(impl_->mu);
  impl_->close_idle = true;
  impl_->Wakeup();
}

int Transport::OpenConnections() const { return impl_->open_sockets.load(std::memory_order_relaxed); }

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace vivodareze::httpclient
