// The server's shared state and the pieces its .cpp files share; not for
// other packages.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/server.h"
#include "platform/runtime/context.h"
#include "platform/runtime/executor.h"

namespace vivodareze::http {

namespace detail {

using tcp = boost::asio::ip::tcp;
using SteadyDuration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyDuration Steady(Duration d) { return std::chrono::duration_cast<SteadyDuration>(d); }

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection on the session's strand.
  virtual void PostClose() = 0;
};

// One connection counted against its client address's limit; the count
// drops when the ticket goes (with the session, or with a connection that
// never got one). An empty ticket counts nothing.
class AddressTicket {
 public:
  AddressTicket() = default;
  AddressTicket(Server::Impl* srv, std::string address) : srv_(srv), address_(std::move(address)) {}
  AddressTicket(AddressTicket&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)), address_(std::move(o.address_)) {}
  AddressTicket& operator=(AddressTicket&& o) noexcept;
  AddressTicket(const AddressTicket&) = delete;
  AddressTicket& operator=(const AddressTicket&) = delete;
  ~AddressTicket();
  explicit operator bool() const { return srv_ != nullptr; }

 private:
  Server::Impl* srv_ = nullptr;
  std::string address_;
};

}  // namespace detail

struct Server::Impl {
  explicit Impl(ServerOptions o);

  bool IsClosing() {
    std::lock_guard lock(state_mu);
    return closing;
  }

  void Log(std::string_view line) noexcept;
  // The context of the loop that runs on this execution context.
  const Context& LoopContext(const boost::asio::execution_context& loop) const;
  // The plan for a request whose header has arrived; never throws.
  RequestPlan Plan(const Request& r) noexcept;

  void Accept();
  void OnAccept(const boost::system::error_code& ec, detail::tcp::socket socket);
  void Register(detail::SessionBase* s, std::weak_ptr<detail::SessionBase> w) {
    std::lock_guard lock(conn_mu);
    sessions.emplace(s, std::move(w));
    peak_connections = std::max(peak_connections, sessions.size());
  }
  void Unregister(detail::SessionBase* s);
  // A connection accepted but never served (it could not be set up).
  void Dropped();
  // Counts a new connection from the address into `ticket`; false when the
  // address has max_connections_per_address open already (`newly_full`:
  // that is news, for the log). A count that cannot be kept (no memory)
  // leaves the ticket empty and admits the connection.
  bool TakeAddress(const std::string& address, detail::AddressTicket* ticket, bool* newly_full) noexcept;
  void ReleaseAddress(const std::string& address) noexcept;

  // Whether late answers may still reach the sessions: a late answer is
  // given under the shared lock, and Close ends it under the exclusive one
  // once the loops have stopped, before they go.
  struct Lifeline {
    std::shared_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Lifeline> lifeline = std::make_shared<Lifeline>();

  ServerOptions opts;
  std::optional<boost::asio::ssl::context> tls;
  Executor pool;
  CancelContext base;
  std::string bound_address;
  uint16_t bound_port = 0;
  Duration accept_delay = Duration::zero();
  // How often a connection's deadline is looked at: a fraction of the
  // shortest time-out, so that a deadline is kept within that fraction
  // without re-arming a timer on every read.
  detail::SteadyDuration tick;

  std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::unordered_map<detail::SessionBase*, std::weak_ptr<detail::SessionBase>> sessions;
  // Connections accepted and not yet ended (also those on their way to a
  // loop); the most of them since memory was last handed back.
  std::atomic<size_t> connections{0};
  size_t peak_connections = 0;  // conn_mu
  // Whether the limit was reached and said so (accept strand only).
  bool at_limit = false;
  // Connections open per client address, with max_connections_per_address
  // set; whether the address's refusal was logged since it was last below.
  struct AddressCount {
    size_t open = 0;
    bool said = false;
  };
  std::mutex address_mu;
  std::unordered_map<std::string, AddressCount> addresses;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool closing = false;
  bool serving = false;
  bool served = false;

  // One child of `base` per loop, the parent of its requests' contexts: a
  // request then shares reference counts and locks only with the requests
  // of its own thread, not with every I/O thread of the server. Filled in
  // by the constructor, one per loop; sessions hold references to them.
  std::vector<Context> loop_contexts;

  // Destroyed first: queued operations may still name the members above.
  // One event loop per I/O thread: a connection lives on the loop that it
  // was given at accept, so its handlers never wake another thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // Loops with a thread; new connections go round them (accept strand only).
  size_t running_loops = 1;
  size_t next_loop = 0;
  // The acceptor and its retry timer live on the first loop and are used
  // on this strand only.
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
  detail::tcp::acceptor acceptor;
  std::optional<boost::asio::steady_timer> accept_timer;
};

namespace detail {

// Serve one accepted connection until it closes.
// `reserved`: a connection beyond the limit, for the reserved path alone.
// `ticket`: the connection's count against its address's limit.
void StartPlainSession(Server::Impl& srv, tcp::socket socket, std::string remote, bool reserved,
                       AddressTicket ticket);
void StartTLSSession(Server::Impl& srv, tcp::socket socket, std::string remote, bool reserved,
                     AddressTicket ticket);

}  // namespace detail
}  // namespace vivodareze::http
