// Many connections held open by a child process, as one client flooding a
// server would hold them: each connects from a given loopback address, sends
// a prefix (or nothing) and then stays silent. The child's own descriptor
// table carries them, so the test process keeps its descriptors for the
// server's side. The child is killed by its process ID when the object goes,
// also when the test fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vivodareze::http::testing {

class IdleClients {
 public:
  // Connects `n` clients to 127.0.0.1:port from `source` (an IPv4 loopback
  // address: every 127.x.y.z is one) and sends each the prefix. ok() is false
  // when a connection could not be made or the prefix not sent.
  IdleClients(uint16_t port, size_t n, std::string prefix = {}, std::string source = "127.0.0.1");
  ~IdleClients();
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Raises the descriptor limit to what the system allows; the figure then.
size_t RaiseDescriptorLimit();

}  // namespace vivodareze::http::testing
