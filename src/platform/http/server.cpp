#include "platform/http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/pool.h"
#include "platform/http/tls_internal.h"

namespace vivodareze::http {

const Error ErrServerClosed = Sentinel("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyDuration = std::chrono::steady_clock::duration;

SteadyDuration Steady(Duration d) { return std::chrono::duration_cast<SteadyDuration>(d); }

Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return MakeError<SystemError>(ec.value());
  }
  return New(ec.message());
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return host + ":" + std::to_string(ep.port());
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Resolves "host:port" for listening.
Result<tcp::endpoint> ListenEndpoint(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Failure(Errorf("address {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    return Failure(Errorf("address {}: invalid port", address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  boost::system::error_code err;
  auto ip = asio::ip::make_address(host, err);
  if (!err) return tcp::endpoint(ip, static_cast<uint16_t>(port));
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port_text, tcp::resolver::passive, err);
  if (err || results.empty()) {
    return Failure(Errorf("listen tcp {}: lookup {}: {}", address, host, err ? err.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection at once; runs on the session's strand.
  virtual void CloseNow() = 0;
  virtual void PostClose() = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        pool(opts.max_handler_threads, opts.handler_thread_idle_time),
        base(WithCancel(Context::Background())),
        acceptor(ioc) {
    if (opts.idle_timeout <= Duration::zero()) opts.idle_timeout = opts.read_timeout;
    if (opts.io_threads == 0) opts.io_threads = 2;
  }

  bool IsClosing() {
    std::lock_guard lock(state_mu);
    return closing;
  }

  void Log(std::string_view line) {
    if (opts.error_log) opts.error_log(line);
  }

  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(conn_mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(conn_mu);
    sessions.erase(s);
    conn_cv.notify_all();
  }

  ServerOptions opts;
  std::optional<ssl::context> tls;
  ElasticPool pool;
  CancelContext base;
  std::string bound_address;
  uint16_t bound_port = 0;
  Duration accept_delay = Duration::zero();

  std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool closing = false;
  bool serving = false;
  bool served = false;

  // Destroyed first: queued operations may still name the members above.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The acceptor and its retry timer are used on this strand only.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor;
  std::optional<asio::steady_timer> accept_timer;
};

namespace {

template <bool kTLS>
class Session : public SessionBase, public std::enable_shared_from_this<Session<kTLS>> {
 public:
  using Stream = std::conditional_t<kTLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  Session(Server::Impl* srv, tcp::socket&& socket, std::string remote)
      : srv_(srv), stream_(MakeStream(srv, std::move(socket))), remote_(std::move(remote)) {}

  ~Session() override {
    handler_cancel_();
    srv_->Unregister(this);
  }

  void Start() {
    srv_->Register(this, this->weak_from_this());
    // A connection accepted while the server closes is closed like the others.
    if (srv_->IsClosing()) closed_ = true;
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void PostClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

  void CloseNow() override {
    closed_ = true;
    handler_cancel_();
    beast::get_lowest_layer(stream_).close();
  }

 private:
  static Stream MakeStream(Server::Impl* srv, tcp::socket&& socket) {
    if constexpr (kTLS) {
      return Stream(beast::tcp_stream(std::move(socket)), *srv->tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    if (closed_) return CloseNow();
    if constexpr (kTLS) {
      lowest().expires_after(Steady(srv_->opts.read_header_timeout));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                self->OnHandshake(ec);
                              });
    } else {
      ReadRequest();
    }
  }

  void OnHandshake(const boost::system::error_code& ec) {
    if (ec) {
      if (!closed_) srv_->Log(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
      return CloseNow();
    }
    if constexpr (kTLS) tls_state_ = DescribeConnection(stream_.native_handle());
    ReadRequest();
  }

  // Waits for the first byte of the next request without holding a thread.
  void ReadRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.max_body_bytes);
    if (buffer_.size() > 0) return ReadHeader();
    lowest().expires_after(Steady(first_request_ ? srv_->opts.read_header_timeout : srv_->opts.idle_timeout));
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                         const boost::system::error_code& ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->CloseNow();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    first_request_ = false;
    request_started_ = std::chrono::steady_clock::now();
    lowest().expires_after(Steady(srv_->opts.read_header_timeout));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(const boost::system::error_code& ec) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      lowest().expires_after(Steady(srv_->opts.write_timeout));
      bhttp::async_write(stream_, *cont,
                         [self = this->shared_from_this(), cont](const boost::system::error_code& e, size_t) {
                           if (e) return self->CloseNow();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    lowest().expires_at(request_started_ + Steady(srv_->opts.read_timeout));
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->OnRequest();
                      });
  }

  void OnReadError(const boost::system::error_code& ec) {
    if (closed_ || ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return CloseNow();
    }
    int status = 400;
    if (ec == bhttp::error::header_limit) status = 431;
    if (ec == bhttp::error::body_limit) status = 413;
    srv_->Log(fmt::format("http: error reading request from {}: {}", remote_, ec.message()));
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::to_string(status) + " " + std::string(StatusText(status));
    res->prepare_payload();
    lowest().expires_after(Steady(srv_->opts.write_timeout));
    bhttp::async_write(stream_, *res, [self = this->shared_from_this(), res](const boost::system::error_code&, size_t) {
      self->CloseNow();
    });
  }

  void OnRequest() {
    auto& msg = parser_->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(msg.method_string());
    request->target = std::string(msg.target());
    std::string_view target = msg.target();
    size_t q = target.find('?');
    request->path = PercentDecode(target.substr(0, q));
    if (q != std::string_view::npos) request->raw_query = std::string(target.substr(q + 1));
    for (const auto& field : msg) request->headers.Add(field.name_string(), field.value());
    request->body = std::move(msg.body());
    request->remote_addr = remote_;
    request->tls = tls_state_;
    auto cc = WithCancel(srv_->base.ctx);
    request->context = cc.ctx;
    handler_cancel_ = cc.cancel;
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    lowest().expires_never();
    ++generation_;
    WatchDisconnect();

    auto self = this->shared_from_this();
    bool queued = srv_->pool.Submit([self, request] {
      auto writer = std::make_shared<ResponseWriter>();
      try {
        self->srv_->opts.handler(*writer, *request);
      } catch (const std::exception& e) {
        self->srv_->Log(fmt::format("http: panic serving {}: {}", self->remote_, e.what()));
        *writer = ResponseWriter();
        WriteTextError(*writer, "Internal Server Error", 500);
      }
      asio::post(self->stream_.get_executor(), [self, writer] { self->OnHandlerDone(*writer); });
    });
    if (!queued) CloseNow();
  }

  // Notices a client that goes away while its handler runs, without
  // consuming a pipelined request.
  void WatchDisconnect() {
    watching_ = true;
    uint64_t generation = generation_;
    lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), generation](
                                                              const boost::system::error_code& ec) {
      if (generation != self->generation_ || !self->watching_) return;
      self->watching_ = false;
      if (ec) return;
      char peek[1];
      ssize_t n = ::recv(self->lowest().socket().native_handle(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
      bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      // A TLS client that leaves sends its close alert first.
      if constexpr (kTLS) gone = gone || (n > 0 && static_cast<unsigned char>(peek[0]) == 0x15);
      if (gone) self->handler_cancel_();
    });
  }

  void OnHandlerDone(const ResponseWriter& writer) {
    ++generation_;
    if (watching_) {
      watching_ = false;
      boost::system::error_code ignored;
      lowest().socket().cancel(ignored);
    }
    handler_cancel_();
    handler_cancel_ = CancelFunc();
    if (closed_) return;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(writer.status()),
                                                                     version_);
    bool close = !keep_alive_;
    for (const auto& [name, value] : writer.headers().all()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) close = true;
        continue;
      }
      res->insert(name, value);
    }
    if (!writer.body().empty() && !writer.headers().Has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->set(bhttp::field::date, HTTPDate());
    if (!head_) res->body() = writer.body();
    res->keep_alive(!close);
    res->prepare_payload();
    keep_alive_ = !close;
    lowest().expires_after(Steady(srv_->opts.write_timeout));
    bhttp::async_write(stream_, *res, [self = this->shared_from_this(), res](const boost::system::error_code& ec, size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(const boost::system::error_code& ec) {
    if (ec || !keep_alive_) {
      if (!ec) {
        boost::system::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      return CloseNow();
    }
    ReadRequest();
  }

  Server::Impl* srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<const TLSState> tls_state_;
  CancelFunc handler_cancel_;
  std::chrono::steady_clock::time_point request_started_;
  uint64_t generation_ = 0;
  unsigned version_ = 11;
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool head_ = false;
  bool watching_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc),
                        asio::bind_executor(accept_strand, [this](const boost::system::error_code& ec, tcp::socket socket) {
                          OnAccept(ec, std::move(socket));
                        }));
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  {
    std::lock_guard lock(state_mu);
    if (closing) return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: wait a little and try again.
    accept_delay = accept_delay == Duration::zero() ? std::chrono::milliseconds(5) : accept_delay * 2;
    if (accept_delay > std::chrono::seconds(1)) accept_delay = std::chrono::seconds(1);
    Log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(accept_delay).count()));
    accept_timer->expires_after(Steady(accept_delay));
    accept_timer->async_wait(asio::bind_executor(accept_strand, [this](const boost::system::error_code& e) {
      if (!e && !IsClosing()) Accept();
    }));
    return;
  }
  accept_delay = Duration::zero();
  boost::system::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  std::string remote = peer_ec ? std::string() : FormatEndpoint(peer);
  socket.set_option(tcp::no_delay(true), peer_ec);
  if (tls) {
    std::make_shared<Session<true>>(this, std::move(socket), std::move(remote))->Start();
  } else {
    std::make_shared<Session<false>>(this, std::move(socket), std::move(remote))->Start();
  }
  Accept();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->opts.handler) return Failure(New("http: no handler"));
  if (impl->opts.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    VZ_TRY(ConfigureServerContext(impl->tls->native_handle(), *impl->opts.tls));
  }
  auto endpoint = ListenEndpoint(impl->opts.address);
  if (!endpoint) return Failure(endpoint.error());
  auto fail = [&](const char* syscall, const boost::system::error_code& ec) {
    return Failure(MakeError<NetOpError>("listen", "tcp", impl->opts.address,
                                         MakeError<SyscallError>(syscall, FromErrorCode(ec))));
  };
  boost::system::error_code ec;
  auto& acc = impl->acceptor;
  acc.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this machine: all interfaces of IPv4 then.
    endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    ec.clear();
    acc.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (endpoint->address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(*endpoint, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  impl->bound_port = local.port();
  impl->bound_address = FormatEndpoint(local);
  impl->accept_timer.emplace(impl->ioc);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return impl_->bound_address; }
uint16_t Server::port() const { return impl_->bound_port; }

Result<void> Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (s.closing || s.served) return Failure(ErrServerClosed);
    s.served = true;
    s.serving = true;
    s.work.emplace(s.ioc.get_executor());
  }
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < s.opts.io_threads; ++i) helpers.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : helpers) t.join();
  {
    std::lock_guard lock(s.state_mu);
    s.serving = false;
  }
  s.state_cv.notify_all();
  return Failure(ErrServerClosed);
}

void Server::Close() {
  Impl& s = *impl_;
  bool was_serving;
  {
    std::lock_guard lock(s.state_mu);
    s.closing = true;
    was_serving = s.serving;
  }
  if (was_serving) {
    asio::post(s.accept_strand, [&s] {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
      s.accept_timer->cancel();
    });
  } else {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  }
  s.base.cancel();
  {
    // Collect the sessions under the lock but close and drop them outside it:
    // dropping the last reference runs the session's destructor, which
    // unregisters itself under the same lock.
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(s.conn_mu);
      for (auto& [ptr, weak] : s.sessions) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
      }
    }
    for (auto& session : live) session->PostClose();
  }
  s.pool.Close();
  if (was_serving) {
    // The closed sockets end their sessions on the I/O threads.
    std::unique_lock lock(s.conn_mu);
    s.conn_cv.wait_for(lock, std::chrono::seconds(5), [&s] { return s.sessions.empty(); });
  }
  if (s.work) s.work->reset();
  s.ioc.stop();
  std::unique_lock lock(s.state_mu);
  s.state_cv.wait(lock, [&s] { return !s.serving; });
}

size_t Server::handler_threads() const { return impl_->pool.threads(); }

size_t Server::open_connections() const {
  std::lock_guard lock(impl_->conn_mu);
  return impl_->sessions.size();
}

}  // namespace vivodareze::http
