// One server of the emulated cluster: its identity, its routes, its fault
// switches and the process that serves them, and the path every request
// takes: emulator controls, faults, authentication, then the routes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cluster-emulator/cluster.h"
#include "cluster-emulator/faults.h"
#include "cluster-emulator/server_process.h"
#include "platform/http/router.h"

namespace vivodareze::emulator {

// Set by the server on requests that a JWT authenticated: the cluster's
// superuser, whose writes go through while the cluster is read-only.
inline constexpr std::string_view kSuperuserHeader = "X-Emulator-Superuser";

class ServerNode {
 public:
  ServerNode(Cluster& cluster, ServerInfo info, const std::string& host, uint16_t port);
  ~ServerNode();

  // Identity and state; url, endpoint and running filled in.
  ServerInfo info() const;
  const std::string& id() const { return info_.id; }
  Role role() const { return info_.role; }

  FaultSwitch& faults() { return faults_; }
  ServerProcess& process() { return *process_; }
  http::Router& router() { return router_; }

  std::map<std::string, std::string> LogLevels() const;
  void SetLogLevels(const std::map<std::string, std::string>& levels);

  // The request pipeline of this server.
  void Serve(http::ResponseWriter& w, http::Request& r);

 private:
  Cluster& cluster_;
  ServerInfo info_;
  FaultSwitch faults_;
  http::Router router_;
  std::unique_ptr<ServerProcess> process_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> log_levels_;
};

}  // namespace vivodareze::emulator
