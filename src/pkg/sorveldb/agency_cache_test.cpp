// The agency cache against the cluster emulator's agency.
#include <gtest/gtest.h>

#include "pkg/sorveldb/agency_cache.h"
#include "cluster-emulator/cluster.h"
#include "quorvex/agency/agency.h"
#include "quorvex/agency/connection.h"
#include "quorvex/codec.h"
#include "quorvex/http/connection.h"

namespace vivodareze::sorveldb {
namespace {

namespace agency = quorvex::agency;

// Opens a connection to one agent, with the root password that SetUp gives the emulator. The
// discovery calls it for the agents it is given, so it takes a single endpoint. SetAuthentication
// answers the connection to use, which is why its result is returned and not c.
Result<quorvex::ConnectionPtr> AgentConnection(const std::string& endpoint) {
  quorvex::http::ConnectionConfig config;
  config.Endpoints = {endpoint};
  auto c = quorvex::http::NewConnection(config);
  if (!c) return c;
  return (*c)->SetAuthentication(quorvex::BasicAuthentication("root", "pw"));
}

// Fails before any agent is asked, so a refresh can be made to fail while the emulator keeps
// running and keeps the writes made in the meantime.
class FailingDiscovery : public agencykit::cache::LeaderDiscovery {
 public:
  Result<agencykit::conn::ConnectionPtr> Discover(const Context&) override { return Failure(New("agency unreachable")); }
};

// Runs one cache against an emulated cluster. Tests change the agency through Write, then call
// RefreshFired and compare the letters it answers with the signals the change should cause.
class AgencyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions options;
    options.root_password = "pw";
    options.followers_redirect = false;
    // Some refreshes here find nothing new, so the emulator's poll wait is set to only 20 ms.
    options.agency.poll_wait = std::chrono::milliseconds(20);
    auto c = emulator::Cluster::Start(options);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    cluster_ = std::move(*c);
    for (const auto& s : cluster_->servers()) {
      if (s.role == emulator::Role::kAgent) agents_.push_back(s);
    }
    // The order matters to the tests: front() is the agent that one of them kills, and back() is
    // the one the writer talks to.
    std::sort(agents_.begin(), agents_.end(), [](const auto& a, const auto& b) { return a.url < b.url; });
    std::vector<std::string> urls;
    for (const auto& a : agents_) urls.push_back(a.url);
    discovery_ = std::make_unique<agencykit::cache::SortedAgentsDiscovery>(urls, AgentConnection, std::chrono::seconds(5));
    // The agents here answer for themselves and share one store, and the
    // agency client sends each request to every endpoint at once: with all
    // agents listed, a write is applied once per agent, the copies the client
    // no longer waits for possibly after later writes. The writer talks to
    // the one agent no test stops.
    quorvex::http::ConnectionConfig config;
    config.Endpoints = {agents_.back().url};
    auto conn = agency::NewAgencyConnection(config);
    ASSERT_TRUE(conn.has_value());
    auto authed = (*conn)->SetAuthentication(quorvex::BasicAuthentication("root", "pw"));
    ASSERT_TRUE(authed.has_value());
    agency_ = agency::NewAgency(*authed);
  }

  // Which signals a refresh fired: "m" server mode, "p" plan, "e" endpoints.
  std::string RefreshFired() {
    auto r = cache_.Refresh(ctx_, *discovery_);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return Pending();
  }
  // Takes a fresh event from each signal and reads it at once. The tests count on a signal seen
  // here not being seen again: after a refresh answered "p", a call with no new change answers "".
  // The letters come in the fixed order m, p, e, so a plan and endpoint change reads "pe".
  std::string Pending() {
    std::string fired;
    if (cache_.ServerModeChange().Fired()) fired += "m";
    if (cache_.PlanVersionChange().Fired()) fired += "p";
    if (cache_.SyncmasterEndpointsChange().Fired()) fired += "e";
    return fired;
  }
  // One write, applied exactly once by the time it returns.
  void Write(agency::Key key, quorvex::Body value, Duration ttl = Duration(0)) {
    // The commit index must grow by exactly one. A write applied again later could bring back an
    // older value after a newer one and fire a signal the test does not expect.
    const uint64_t before = cluster_->agency().commit_index();
    ASSERT_TRUE(agency_->WriteKey(ctx_, key, value, ttl).has_value());
    ASSERT_EQ(cluster_->agency().commit_index(), before + 1) << "the write was applied more than once";
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<emulator::Cluster> cluster_;
  std::vector<emulator::ServerInfo> agents_;
  std::unique_ptr<agencykit::cache::SortedAgentsDiscovery> discovery_;
  std::shared_ptr<agency::Agency> agency_;
  AgencyCache cache_{std::chrono::seconds(20)};
};

// The path follows the field names of AgencyRoot: sorveldb, vivodareze, masters. A sub key such as
// m1 becomes one entry of the Masters map.
const agency::Key kMasters{"sorveldb", "vivodareze", "masters"};

TEST_F(AgencyCacheTest, SignalsFollowRealChangesOnly) {
  // The agency's clock runs in real time plus the steps: times to live far
  // beyond any run's length leave the expiry to the step alone.
  const Duration long_ttl = std::chrono::hours(2);
  // The two lifetimes are an hour apart, so a single clock step can expire m2 and leave m1.
  const Duration short_ttl = std::chrono::hours(1);
  Write(kMasters.CreateSubKey({"m1"}), quorvex::BodyOf(std::string("http://m1:8629")), long_ttl);
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(17));
  // The cache starts from default values: version 0, no masters, not read-only. Version 0 to 17
  // and an empty table to one entry give "pe"; the read-only flag is false before and after, so
  // "m" is missing.
  EXPECT_EQ(RefreshFired(), "pe") << "the first load fires plan and endpoints, not the server mode";
  EXPECT_EQ(cache_.State().Sorvel.Plan.Version, 17u);
  EXPECT_EQ(cache_.State().Sorvel.GetServerMode(), "default");

  EXPECT_EQ(RefreshFired(), "") << "nothing new";
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(17));
  Write(kMasters.CreateSubKey({"m1"}), quorvex::BodyOf(std::string("http://m1:8629")), long_ttl);
  // The agency did commit two writes here, but the cache compares values, and 17 against 17 is no
  // change.
  EXPECT_EQ(RefreshFired(), "") << "equal values written again";

  Write(kMasters.CreateSubKey({"m2"}), quorvex::BodyOf(std::string("http://m2:8629")), short_ttl);
  EXPECT_EQ(RefreshFired(), "e");
  // The table keeps its two entries, so only the comparison of values can notice the new port.
  Write(kMasters.CreateSubKey({"m2"}), quorvex::BodyOf(std::string("http://m2:9000")), short_ttl);
  EXPECT_EQ(RefreshFired(), "e") << "an endpoint that changed";
  Write(agency::Key{"sorvel", "Readonly"}, quorvex::BodyOf(true));
  EXPECT_EQ(RefreshFired(), "m");
  EXPECT_EQ(cache_.State().Sorvel.GetServerMode(), "readonly");
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(18));
  // This key has no field in AgencyRoot, so it must add no signal to the plan change.
  Write(agency::Key{"sorvel", "Other"}, quorvex::BodyOf(1));
  EXPECT_EQ(RefreshFired(), "p");

  // A step of 61 minutes passes the one hour of m2 but not the two hours of m1, so one entry is
  // left.
  cluster_->StepClock(short_ttl + std::chrono::minutes(1));
  EXPECT_EQ(RefreshFired(), "e") << "the expired master left the table";
  EXPECT_EQ(cache_.State().SorvelDB.Vivodareze.Masters.size(), 1u);
}

TEST_F(AgencyCacheTest, FailedRefreshFiresNothingAndTheNextReloads) {
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(3));
  EXPECT_EQ(RefreshFired(), "p");
  FailingDiscovery failing;
  // Both writes land before the failing refresh. It must not swallow them: the next good refresh
  // has to report version 3 to 4 and the new master together, as "pe".
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(4));
  Write(kMasters.CreateSubKey({"m1"}), quorvex::BodyOf(std::string("e")), Duration(0));
  auto r = cache_.Refresh(ctx_, failing);
  ASSERT_FALSE(r.has_value());
  // The text shows each layer's prefix, from Refresh through the loader to the discovery.
  EXPECT_EQ(r.error().Text(), "Refresh failed: Discover failed: agency unreachable");
  EXPECT_EQ(Pending(), "");
  EXPECT_EQ(cache_.State().Sorvel.Plan.Version, 3u) << "the values of the last good poll";
  EXPECT_EQ(RefreshFired(), "pe");
}

TEST_F(AgencyCacheTest, RefreshesWithTheFirstAgentDown) {
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(5));
  EXPECT_EQ(RefreshFired(), "p");
  // Killing the first agent leaves the writer working, since it uses the last one. The refresh
  // must then read version 6 from another agent.
  ASSERT_TRUE(cluster_->Kill(agents_.front().id).has_value());
  Write(agency::Key{"sorvel", "Plan", "Version"}, quorvex::BodyOf(6));
  EXPECT_EQ(RefreshFired(), "p");
  EXPECT_EQ(cache_.State().Sorvel.Plan.Version, 6u);
}

}  // namespace
}  // namespace vivodareze::sorveldb
