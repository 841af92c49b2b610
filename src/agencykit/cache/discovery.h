// How an agency poll finds its way to the agency.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agencykit/conn/connection.h"
#include "platform/runtime/context.h"
#include "quorvex/connection.h"

namespace vivodareze::agencykit::cache {

class LeaderDiscovery {
 public:
  virtual ~LeaderDiscovery() = default;
  virtual Result<conn::ConnectionPtr> Discover(const Context& ctx) = 0;
};

// A first-generation client connection used as a poll connection: requests
// ask for the raw answer, so the body comes back exactly as received.
class DriverV1AgencyAdapter : public conn::Connection {
 public:
  explicit DriverV1AgencyAdapter(quorvex::ConnectionPtr c) : c_(std::move(c)) {}
  Result<conn::Answer> Execute(const Context& ctx, std::string_view method, std::string_view endpoint,
                               std::optional<std::string> body) override;
  std::string TypeName() const override { return "*cache.driverV1AgencyAdapter"; }

 private:
  quorvex::ConnectionPtr c_;
};

// Discovers through a getter of first-generation connections.
class DriverV1DiscoveryAdapter : public LeaderDiscovery {
 public:
  using Getter = std::function<Result<quorvex::ConnectionPtr>(const Context&)>;
  explicit DriverV1DiscoveryAdapter(Getter getter) : getter_(std::move(getter)) {}
  Result<conn::ConnectionPtr> Discover(const Context& ctx) override;

 private:
  Getter getter_;
};

// A poll connection over the agents in sorted order: each request goes to the
// first agent, and to the next ones only when that fails, each attempt bounded
// by attempt_timeout. So a poll stays with one agent (its log indexes are the
// ones the loader knows) while that agent answers, but a dead first agent
// does not stop the refreshes until a health check drops it.
class SortedAgentsConnection : public conn::Connection {
 public:
  // One first-generation connection per agent, in the order to try them.
  SortedAgentsConnection(std::vector<quorvex::ConnectionPtr> agents, Duration attempt_timeout);
  Result<conn::Answer> Execute(const Context& ctx, std::string_view method, std::string_view endpoint,
                               std::optional<std::string> body) override;
  std::string TypeName() const override { return "*cache.sortedAgentsConnection"; }

 private:
  std::vector<quorvex::ConnectionPtr> agents_;
  Duration attempt_timeout_;
};

// Makes one connection per endpoint (sorted by endpoint text) with the given
// factory and discovers a SortedAgentsConnection over them.
class SortedAgentsDiscovery : public LeaderDiscovery {
 public:
  using Factory = std::function<Result<quorvex::ConnectionPtr>(const std::string& endpoint)>;
  SortedAgentsDiscovery(std::vector<std::string> endpoints, Factory factory,
                        Duration attempt_timeout = std::chrono::seconds(5));
  Result<conn::ConnectionPtr> Discover(const Context& ctx) override;

 private:
  std::vector<std::string> endpoints_;
  Factory factory_;
  Duration attempt_timeout_;
  std::mutex mu_;
  conn::ConnectionPtr conn_;
};

}  // namespace vivodareze::agencykit::cache
