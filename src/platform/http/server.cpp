#include "platform/http/server.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <exception>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/http/server_internal.h"
#include "platform/http/tls_internal.h"
#include "platform/runtime/cpus.h"
#include "platform/runtime/thread.h"

namespace vivodareze::http {

const Error ErrServerClosed = Sentinel("http: Server closed");

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using detail::Steady;
using detail::SteadyDuration;
using detail::tcp;

namespace {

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

ServerOptions Normalized(ServerOptions o) {
  if (o.idle_timeout <= Duration::zero()) o.idle_timeout = o.read_timeout;
  if (o.io_threads == 0) o.io_threads = std::clamp<size_t>(UsableCPUs(), 2, 16);
  if (o.max_connections == 0) {
    // The rest of the process (clients of other servers, files) keeps a
    // quarter of the descriptors.
    rlimit limit{};
    rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (soft == RLIM_INFINITY || soft > (rlim_t{1} << 20)) soft = rlim_t{1} << 20;
    o.max_connections = std::max<size_t>(static_cast<size_t>(soft) / 4 * 3, 1);
  }
  // One address may take half the connections at most, however few the
  // descriptors are.
  if (o.max_connections_per_address > 0) {
    o.max_connections_per_address = std::min(o.max_connections_per_address, std::max<size_t>(o.max_connections / 2, 1));
  }
  return o;
}

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : opts(Normalized(std::move(o))),
      pool(Executor::Options{.max_threads = opts.max_handler_threads,
                             .idle_time = opts.handler_thread_idle_time,
                             .start_thread = opts.start_thread,
                             .name = "vz-http"}),
      base(WithCancel(opts.base_context.value_or(Context::Background()))),
      loops(MakeLoops(opts.io_threads)),
      accept_strand(asio::make_strand(*loops[0])),
      acceptor(*loops[0]) {
  Duration shortest = std::min({opts.read_header_timeout, opts.read_timeout, opts.idle_timeout, opts.write_timeout,
                                opts.write_stall_timeout});
  if (opts.tls) shortest = std::min(shortest, opts.tls_handshake_timeout);
  tick = std::clamp(Steady(shortest) / 4, SteadyDuration(std::chrono::milliseconds(1)),
                    SteadyDuration(std::chrono::seconds(5)));
  // Ended with `base`, which cancels its children; never cancelled alone.
  for (size_t i = 0; i < loops.size(); ++i) loop_contexts.push_back(WithCancel(base.ctx).ctx);
}

const Context& Server::Impl::LoopContext(const asio::execution_context& loop) const {
  for (size_t i = 0; i < loops.size(); ++i) {
    if (loops[i].get() == &loop) return loop_contexts[i];
  }
  return base.ctx;
}

void Server::Impl::Log(std::string_view line) noexcept {
  try {
    if (opts.error_log) opts.error_log(line);
  } catch (...) {
    // A failing log must not take the connection down with it.
  }
}

RequestPlan Server::Impl::Plan(const Request& r) noexcept {
  try {
    if (opts.plan) return opts.plan(r);
  } catch (const std::exception& e) {
    Log(fmt::format("http: planning {} {}: {}", r.method, r.path, e.what()));
  }
  return RequestPlan{.max_body_bytes = opts.max_body_bytes};
}

// A new connection is accepted on the acceptor's loop and then handed, as a
// bare descriptor, to the loop that serves it, which registers it with its
// reactor itself. The reactor's per-descriptor state (a lock and the queues
// of pending operations, written on every read and write) is then allocated
// by the thread that uses it, next to that thread's other connections, and
// not interleaved with the states of connections of other loops, which made
// neighbouring loops write to shared cache lines on every request.
void Server::Impl::Accept() {
  acceptor.async_accept(asio::bind_executor(accept_strand, [this](const boost::system::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  }));
}

namespace {

// A descriptor on its way to its loop; closed if it never gets there (the
// server closed first).
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// On the loop that serves the connection.
void Adopt(Server::Impl& srv, asio::io_context& loop, OwnedFd fd, tcp protocol, std::string remote, bool reserved,
           detail::AddressTicket ticket) noexcept {
  bool started = false;
  try {
    tcp::socket socket(loop);
    boost::system::error_code ec;
    socket.assign(protocol, fd.fd, ec);
    if (ec) {
      srv.Log(fmt::format("http: dropping a new connection: {}", ec.message()));
    } else {
      fd.fd = -1;  // the socket's now
      socket.set_option(tcp::no_delay(true), ec);
      // From here the session (or its failure to be made) counts the
      // connection off.
      started = true;
      if (srv.tls) {
        detail::StartTLSSession(srv, std::move(socket), std::move(remote), reserved, std::move(ticket));
      } else {
        detail::StartPlainSession(srv, std::move(socket), std::move(remote), reserved, std::move(ticket));
      }
    }
  } catch (const std::exception& e) {
    // Out of memory for one more connection: that one is dropped.
    srv.Log(fmt::format("http: dropping a new connection: {}", e.what()));
  }
  if (!started) srv.Dropped();
}

// A connection over the limit: a plain client is told so (what it sent is
// read first, so that closing does not reset the answer away), a TLS one
// cannot be and is closed.
void Refuse(int fd, bool plain) noexcept {
  if (plain) {
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 20\r\n\r\nToo many connections";
    (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
}

}  // namespace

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
  try {
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    std::string remote = peer_ec ? std::string() : FormatEndpoint(peer);
    tcp protocol = peer_ec ? acceptor.local_endpoint(peer_ec).protocol() : peer.protocol();
    boost::system::error_code release_ec;
    OwnedFd fd(socket.release(release_ec));
    size_t open = connections.load();
    bool reserved = open >= opts.max_connections;
    detail::AddressTicket ticket;
    bool address_full = false;
    if (opts.max_connections_per_address > 0 && !peer_ec) {
      const std::string address = peer.address().to_string();
      bool newly_full = false;
      address_full = !TakeAddress(address, &ticket, &newly_full);
      if (newly_full) {
        Log(fmt::format("http: {} connections open from {}, refusing new ones from it",
                        opts.max_connections_per_address, address));
      }
    }
    if (release_ec) {
      Log(fmt::format("http: dropping a new connection: {}", release_ec.message()));
    } else if (address_full) {
      Refuse(fd.fd, !tls);
    } else if (reserved && open >= opts.max_connections + opts.reserved_connections) {
      if (!at_limit) Log(fmt::format("http: {} connections open, refusing new ones", open));
      at_limit = true;
      Refuse(fd.fd, !tls);
    } else {
      if (!reserved) at_limit = false;
      connections.fetch_add(1);
      auto& loop = *loops[next_loop++ % running_loops];
      asio::post(loop, [this, &loop, fd = std::move(fd), protocol, remote = std::move(remote), reserved,
                        ticket = std::move(ticket)]() mutable {
        Adopt(*this, loop, std::move(fd), protocol, std::move(remote), reserved, std::move(ticket));
      });
    }
  } catch (const std::exception& e) {
    // Out of memory for one more connection: that one is dropped.
    Log(fmt::format("http: dropping a new connection: {}", e.what()));
  }
  Accept();
}

void Server::Impl::Dropped() { connections.fetch_sub(1); }

bool Server::Impl::TakeAddress(const std::string& address, detail::AddressTicket* ticket, bool* newly_full) noexcept {
  try {
    std::lock_guard lock(address_mu);
    AddressCount& count = addresses[address];
    if (count.open >= opts.max_connections_per_address) {
      *newly_full = !count.said;
      count.said = true;
      return false;
    }
    *ticket = detail::AddressTicket(this, address);
    ++count.open;
  } catch (const std::exception&) {
    // No memory for the count: the connection is served uncounted.
  }
  return true;
}

void Server::Impl::ReleaseAddress(const std::string& address) noexcept {
  std::lock_guard lock(address_mu);
  auto it = addresses.find(address);
  if (it == addresses.end()) return;
  if (--it->second.open == 0) {
    addresses.erase(it);
  } else if (it->second.open < opts.max_connections_per_address) {
    it->second.said = false;
  }
}

namespace detail {

AddressTicket& AddressTicket::operator=(AddressTicket&& o) noexcept {
  if (this != &o) {
    if (srv_ != nullptr) srv_->ReleaseAddress(address_);
    srv_ = std::exchange(o.srv_, nullptr);
    address_ = std::move(o.address_);
  }
  return *this;
}

AddressTicket::~AddressTicket() {
  if (srv_ != nullptr) srv_->ReleaseAddress(address_);
}

}  // namespace detail

void Server::Impl::Unregister(detail::SessionBase* s) {
  bool trim = false;
  {
    std::lock_guard lock(conn_mu);
    sessions.erase(s);
    connections.fetch_sub(1);
    // After a burst of connections, what they took is handed back to the
    // system: the allocator keeps freed memory for reuse otherwise.
    if (peak_connections >= 256 && sessions.size() * 4 <= peak_connections) {
      peak_connections = sessions.size();
      trim = true;
    }
    conn_cv.notify_all();
  }
  if (trim) ::malloc_trim(0);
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
  impl->accept_timer.emplace(*impl->loops[0]);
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
    for (auto& loop : s.loops) s.work.push_back(asio::make_work_guard(*loop));
  }
  // An exception that escapes a completion handler has already dropped
  // that handler's connection; the loop serves on.
  auto run = [&s](asio::io_context& loop) {
    SetThreadName("vz-http-io");
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        s.Log(fmt::format("http: I/O loop: {}", e.what()));
      } catch (...) {
        s.Log("http: I/O loop: unknown exception");
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < s.loops.size(); ++i) {
    try {
      helpers.emplace_back(run, std::ref(*s.loops[i]));
    } catch (const std::exception& e) {
      s.Log(fmt::format("http: serving with {} I/O threads: {}", i, e.what()));
      break;
    }
  }
  s.running_loops = helpers.size() + 1;
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  run(*s.loops[0]);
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
    std::vector<std::shared_ptr<detail::SessionBase>> live;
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
  for (auto& w : s.work) w.reset();
  for (auto& loop : s.loops) loop->stop();
  {
    std::unique_lock lock(s.state_mu);
    s.state_cv.wait(lock, [&s] { return !s.serving; });
  }
  std::unique_lock lock(s.lifeline->mu);
  s.lifeline->alive = false;
}

size_t Server::handler_threads() const { return impl_->pool.threads(); }

size_t Server::open_connections() const {
  std::lock_guard lock(impl_->conn_mu);
  return impl_->sessions.size();
}

}  // namespace vivodareze::http
