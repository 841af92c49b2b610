// Connections over TLS.
#include <boost/asio/ssl/stream.hpp>

#include "platform/http/session.h"
#include "platform/http/tls_internal.h"

namespace vivodareze::http::detail {
namespace {

struct TLSTraits {
  using Stream = boost::asio::ssl::stream<tcp::socket>;
  static constexpr bool kTLS = true;
  static Stream Make(Server::Impl& srv, tcp::socket&& socket) { return Stream(std::move(socket), *srv.tls); }
  static tcp::socket& Socket(Stream& s) { return s.next_layer(); }
  template <class Handler>
  static void Handshake(Stream& s, Handler&& handler) {
    s.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }
  static std::shared_ptr<const TLSState> Describe(Stream& s) { return DescribeConnection(s.native_handle()); }
};

}  // namespace

void StartTLSSession(Server::Impl& srv, tcp::socket socket, std::string remote) {
  std::make_shared<Session<TLSTraits>>(srv, std::move(socket), std::move(remote))->Start();
}

}  // namespace vivodareze::http::detail
