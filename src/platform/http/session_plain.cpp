// Connections over plain TCP.
#include "platform/http/session.h"

namespace vivodareze::http::detail {
namespace {

// Lets StartSession run on a bare socket: the stream is the socket itself, so Socket hands back
// what it was given.
struct PlainTraits {
  using Stream = tcp::socket;
  static constexpr bool kTLS = false;
  static Stream Make(Server::Impl&, tcp::socket&& socket) { return std::move(socket); }
  static tcp::socket& Socket(Stream& s) { return s; }
  // Drops the handler without calling it, so nothing may wait on a handshake here.
  template <class Handler>
  static void Handshake(Stream&, Handler&&) {}
  static std::shared_ptr<const TLSState> Describe(Stream&) { return nullptr; }
};

}  // namespace

void StartPlainSession(Server::Impl& srv, tcp::socket socket, std::string remote, bool reserved,
                       AddressTicket ticket) {
  StartSession<PlainTraits>(srv, std::move(socket), std::move(remote), reserved, std::move(ticket));
}

}  // namespace vivodareze::http::detail
