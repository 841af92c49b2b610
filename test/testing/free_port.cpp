#include "testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace vivodareze::testing {

namespace {

// Binds a socket of the family on the loopback address at the port (0: the
// kernel chooses); answers the port bound, 0 when the bind failed.
int TryBind(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ::close(fd);
  return bound;
}

// The lowest port of the kernel's ephemeral range; 0 when unknown.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 0;
  return low;
}

}  // namespace

int FreePort(int family) {
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 random{std::random_device{}()};
  constexpr int kFirst = 10000;
  std::lock_guard lock(mu);
  const int low = EphemeralLow();
  if (low - kFirst >= 1000) {
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int port = pick(random);
      if (given.contains(port) || TryBind(family, port) != port) continue;
      given.insert(port);
      return port;
    }
  }
  // No room below the range (or all tries taken): the kernel's choice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = TryBind(family, 0);
    if (port == 0) return 0;
    if (given.insert(port).second) return port;
  }
  return 0;
}

}  // namespace vivodareze::testing
