// An in-memory SorvelDB cluster for tests and the quick start.
//
// One cluster is N agents, M coordinators and K DB servers, each an HTTP
// server on its own loopback port with its own server ID. Every request
// needs a bearer JWT signed with the cluster's secret or Basic credentials
// of a user. The agency is shared by the agents (one leads; the others
// redirect to it) and reachable through the coordinators too.
//
//   auto cluster = emulator::Cluster::Start({});
//   auto eps = (*cluster)->endpoints();   // urls of every server, by role
//   (*cluster)->Kill(id); (*cluster)->Restart(id);
//   (*cluster)->StepClock(std::chrono::seconds(5));  // expire agency keys
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster-emulator/agency.h"
#include "cluster-emulator/auth.h"
#include "cluster-emulator/data.h"
#include "cluster-emulator/faults.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

enum class Role { kAgent, kCoordinator, kDBServer };

struct EmulatorOptions {
  int agents = 3;
  int coordinators = 2;
  int dbservers = 3;
  std::string host = "127.0.0.1";
  // 0: the system picks each port; otherwise consecutive ports from here
  // (agents, then coordinators, then DB servers).
  uint16_t port = 0;
  // Empty: a random secret is made (and shown in the endpoints line).
  std::string jwt_secret;
  // Read again by "/_admin/auth/reload" when set.
  std::string jwt_secret_file;
  std::string root_password;
  // Followers answer agency requests with 307 to the leader; false: they
  // answer themselves.
  bool followers_redirect = true;
  std::string version = "3.11.4";
  // Disk space the DB servers report in their metrics, in bytes.
  uint64_t disk_total_bytes = uint64_t{100} << 30;
  uint64_t disk_free_bytes = uint64_t{60} << 30;
  AgencyOptions agency;
  DataOptions data;
  // The clock of the emulator's time and waits (the agency's poll, the WAL
  // tail's wait, the faults' delays); none: the real clock. Tests hand in a
  // manual clock, which also becomes the agency's and the data's clock when
  // those name none.
  Clock* clock = nullptr;
};

struct ServerInfo {
  std::string id;  // "AGNT-…", "CRDN-…", "PRMR-…"
  Role role = Role::kAgent;
  std::string short_name;  // "Agent0001", "Coordinator0001", "DBServer0001"
  std::string url;         // "http://127.0.0.1:port"
  std::string endpoint;    // "tcp://127.0.0.1:port"
  bool running = false;
};

struct ClusterEndpoints {
  std::vector<std::string> agents;
  std::vector<std::string> coordinators;
  std::vector<std::string> dbservers;
};

// "AGENT", "COORDINATOR", "PRIMARY": the role as a server names itself.
std::string_view RoleName(Role role);
// "Agent", "Coordinator", "DBServer": the role in the cluster health.
std::string_view HealthRoleName(Role role);

class ServerNode;
class UserStore;

class Cluster {
 public:
  static Result<std::unique_ptr<Cluster>> Start(EmulatorOptions options);
  ~Cluster();  // Stop()
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Stops every server; idempotent.
  void Stop();

  const EmulatorOptions& options() const { return options_; }
  ClusterEndpoints endpoints() const;
  std::vector<ServerInfo> servers() const;
  std::optional<ServerInfo> server(std::string_view id) const;
  std::string cluster_id() const { return cluster_id_; }
  // Whether the secret was made here rather than given.
  bool jwt_secret_generated() const { return jwt_secret_generated_; }
  // {"agents":[urls],"coordinators":[urls],"dbservers":[urls]} and, when the
  // secret was made here, "jwtSecret".
  std::string EndpointsJSON() const;

  // A killed server refuses connections until restarted; a restarted one
  // comes back on its port with a higher reboot ID. Killing the agency's
  // leader makes the next running agent lead.
  Result<void> Kill(std::string_view id);
  Result<void> Restart(std::string_view id);

  Result<void> SetFaults(std::string_view id, Faults faults);
  Result<Faults> GetFaults(std::string_view id) const;

  // The emulator's time: its clock plus every step taken.
  Time Now() const;
  Clock& clock() const { return options_.clock != nullptr ? *options_.clock : RealClock(); }
  // Moves the clock forward and expires the agency keys that are due.
  void StepClock(Duration d);

  void SetJwtSecret(std::string secret);
  std::string jwt_secret() const { return auth_.jwt_secret(); }
  // Reads the secret file again (when one was given).
  Result<void> ReloadJwtSecret();
  // "/_admin/auth/reload" answered 200 so far: each reloads the user data.
  int64_t auth_reloads() const { return auth_reloads_.load(); }
  void CountAuthReload() { auth_reloads_.fetch_add(1); }

  Result<void> SetAgencyLeader(std::string_view agent_id);
  // The leading agent's ID; empty when every agent is down.
  std::string agency_leader() const;
  void SetFollowersRedirect(bool redirect) { followers_redirect_ = redirect; }
  bool followers_redirect() const { return followers_redirect_; }

  Agency& agency() { return agency_; }
  DataStore& data() { return *data_; }
  UserStore& users() { return *users_; }
  // Makes another DB server the leader of a shard; the plan version grows.
  Result<void> MoveShardLeader(const std::string& shard, const std::string& server);
  Authenticator& auth() { return auth_; }

  // The cluster health record, as the coordinators answer it.
  std::string HealthJSON() const;
  // A server's metrics in the Prometheus text format; null when unknown.
  std::optional<std::string> MetricsText(std::string_view id) const;

  ServerNode* node(std::string_view id) const;

  // Runs fn on the cluster's own thread after the delay (and not at all once
  // the cluster stops). Handlers use it for changes that take their own
  // server's listener away, so that their answer goes out first.
  void Defer(Duration delay, std::function<void()> fn);

 private:
  explicit Cluster(EmulatorOptions options);
  Result<void> Build();
  void ElectLocked();
  void Tick(std::stop_token stop);

  EmulatorOptions options_;
  std::string cluster_id_;
  std::string host_id_;
  bool jwt_secret_generated_ = false;
  std::atomic<int64_t> clock_offset_ns_{0};
  std::atomic<int64_t> auth_reloads_{0};
  Agency agency_;
  Authenticator auth_;
  std::atomic<bool> followers_redirect_{true};
  std::unique_ptr<DataStore> data_;
  std::unique_ptr<UserStore> users_;

  mutable std::mutex mu_;  // guards the leader and server lifecycles
  std::vector<std::unique_ptr<ServerNode>> nodes_;
  int leader_ = 0;  // index into the agents; -1: none

  std::mutex tick_mu_;
  std::condition_variable_any tick_cv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> deferred_;
  std::jthread ticker_;
  bool stopped_ = false;
};

}  // namespace vivodareze::emulator
