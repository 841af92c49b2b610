// Connections over TLS.
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <optional>

#include "platform/http/session.h"
#include "platform/http/tls_internal.h"

namespace vivodareze::http::detail {
namespace {

namespace ssl = boost::asio::ssl;

// A TLS stream whose TLS state (some 80 KB with its buffers) is made only
// once the client's first record, its hello, has arrived whole. Until then
// a connection holds the socket and the bytes that came, so that many
// clients that connect and send a few bytes cost little.
class LazyTLSStream {
 public:
  using executor_type = tcp::socket::executor_type;

  LazyTLSStream(tcp::socket&& socket, ssl::context& ctx) : socket_(std::move(socket)), ctx_(ctx) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return tls_->native_handle(); }

  template <class Buffers, class Handler>
  decltype(auto) async_read_some(const Buffers& buffers, Handler&& handler) {
    return tls_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  decltype(auto) async_write_some(const Buffers& buffers, Handler&& handler) {
    return tls_->async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Reads the client's hello and shakes hands over it. `done` is called
  // once, also when the socket is closed meanwhile.
  void AsyncHandshake(std::function<void(const boost::system::error_code&)> done) {
    done_ = std::move(done);
    ReadHello();
  }

 private:
  // The bytes of the first record: its 5-byte header tells its length. What
  // is not a handshake record goes to the TLS library as it is, which
  // refuses it.
  size_t HelloBytes() const {
    constexpr size_t kHeader = 5;
    constexpr size_t kMaxRecord = (16 << 10) + 2048;
    if (hello_.empty() || static_cast<unsigned char>(hello_[0]) != 0x16) return hello_.empty() ? 1 : hello_.size();
    if (hello_.size() < kHeader) return kHeader;
    size_t length = (static_cast<size_t>(static_cast<unsigned char>(hello_[3])) << 8) |
                    static_cast<unsigned char>(hello_[4]);
    return kHeader + std::min(length, kMaxRecord);
  }

  void ReadHello() {
    size_t have = hello_.size();
    size_t need = HelloBytes();
    if (have >= need) return Shake();
    // Room follows what arrives, a piece at a time.
    hello_.resize(have + std::min<size_t>(need - have, 2048));
    socket_.async_read_some(boost::asio::buffer(hello_.data() + have, hello_.size() - have),
                            [this, have](const boost::system::error_code& ec, size_t n) {
                              hello_.resize(have + n);
                              if (ec) return Finish(ec);
                              ReadHello();
                            });
  }

  void Shake() {
    try {
      tls_.emplace(socket_, ctx_);
    } catch (const std::exception&) {
      return Finish(boost::asio::error::no_memory);
    }
    tls_->async_handshake(ssl::stream_base::server, boost::asio::buffer(hello_),
                          [this](const boost::system::error_code& ec, size_t) {
                            FreeString(hello_);
                            Finish(ec);
                          });
  }

  void Finish(const boost::system::error_code& ec) {
    // The handler holds the connection that holds this stream.
    auto done = std::move(done_);
    done_ = nullptr;
    done(ec);
  }

  tcp::socket socket_;
  ssl::context& ctx_;
  std::string hello_;
  std::function<void(const boost::system::error_code&)> done_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
};

struct TLSTraits {
  using Stream = LazyTLSStream;
  static constexpr bool kTLS = true;
  static Stream Make(Server::Impl& srv, tcp::socket&& socket) { return Stream(std::move(socket), *srv.tls); }
  static tcp::socket& Socket(Stream& s) { return s.next_layer(); }
  template <class Handler>
  static void Handshake(Stream& s, Handler&& handler) {
    s.AsyncHandshake(std::forward<Handler>(handler));
  }
  static std::shared_ptr<const TLSState> Describe(Stream& s) { return DescribeConnection(s.native_handle()); }
};

}  // namespace

void StartTLSSession(Server::Impl& srv, tcp::socket socket, std::string remote, bool reserved,
                     AddressTicket ticket) {
  StartSession<TLSTraits>(srv, std::move(socket), std::move(remote), reserved, std::move(ticket));
}

}  // namespace vivodareze::http::detail
