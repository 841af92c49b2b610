// The identity of the machine a master or worker runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vivodareze::hostid {

// The first non-empty of: $HOST, $NODE_NAME, the trimmed content of
// /etc/machine-id, the first address of the first interface that is up and
// not a loopback interface; else "".
std::string GetHostID();

// One network interface, as far as the host identity needs it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // IP texts in the order the system lists them
};

// Where GetHostID looks; tests replace them.
struct Sources {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::string machine_id_path = "/etc/machine-id";
  std::function<std::vector<Interface>()> interfaces;
};

std::string GetHostIDFrom(const Sources& sources);

// The system's interfaces in index order.
std::vector<Interface> SystemInterfaces();

}  // namespace vivodareze::hostid
