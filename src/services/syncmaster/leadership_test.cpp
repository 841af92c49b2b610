// Leadership of several masters on one emulated agency.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "pkg/sorveldb/errors.h"
#include "quorvex/codec.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::MasterHarness;
using testing::MasterProcess;

int CountLogs(const std::vector<MasterProcess*>& masters, const std::string& message) {
  int n = 0;
  for (auto* m : masters) n += m->logs->Count(message);
  return n;
}

std::string JSONString(const std::string& s) { return "\"" + s + "\""; }

// When the leader cell runs out (the epoch when there is none).
Time CellExpiry(MasterHarness& h) {
  static const std::regex kTTL(R"("ttl":([0-9]+))");
  std::smatch m;
  const std::string cell = h.AgencyJSON(leaderIDKey).value_or("");
  if (!std::regex_search(cell, m, kTTL)) return Time{};
  return Time(seconds(std::stoll(m[1].str())));
}

TEST(LeadershipTest, ThreeMastersElectOneLeaderAndAnotherLeadsOnceItStops) {
  MasterHarness h;
  std::vector<MasterProcess*> all{&h.AddMaster("http://127.0.0.1:7001"), &h.AddMaster("http://127.0.0.1:7002"),
                                  &h.AddMaster("http://127.0.0.1:7003")};
  ASSERT_TRUE(h.AdvanceUntil([&] { return h.RunningLeaders().size() == 1; }));
  // Followers keep following for a few leadership renewals; each second of
  // the clock waits for the renewals and calls it started.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(h.AwaitParked());
    ASSERT_GT(CellExpiry(h) - h.clock().Now(), seconds(2)) << "the leader renews long before its cell runs out";
    ASSERT_EQ(h.RunningLeaders().size(), 1u);
    h.clock().Advance(seconds(1));
  }
  EXPECT_EQ(CountLogs(all, "Just became leader"), 1);
  EXPECT_EQ(CountLogs(all, "Starting normal operations"), 1);
  MasterProcess* leader = h.RunningLeaders().front();
  ASSERT_TRUE(h.AdvanceUntil([&] {
    for (auto* m : all) {
      if (m->master->getLeaderEndpoint() != leader->endpoint) return false;
    }
    return true;
  }, seconds(10)));
  for (auto* m : all) EXPECT_EQ(m->master->getCurrLeaderServerID(), leader->master->serverID());

  // Every master advertises its endpoint under its server ID ...
  for (auto* m : all) {
    EXPECT_EQ(h.AgencyJSON(masterEndpointsKeyPrefix.CreateSubKey({m->master->serverID()})), JSONString(m->endpoint));
  }
  // ... with a lifetime: without renewals the agency drops the entries.
  h.emulator().StepClock(seconds(31));
  EXPECT_EQ(h.AgencyJSON(masterEndpointsKeyPrefix).value_or("{}"), "{}");
  ASSERT_TRUE(h.AdvanceUntil([&] {
    for (auto* m : all) {
      if (!h.AgencyJSON(masterEndpointsKeyPrefix.CreateSubKey({m->master->serverID()}))) return false;
    }
    return true;
  }, seconds(10)));

  // The leader stops: its endpoint key goes, its cell runs out, another leads.
  const std::string oldLeader = leader->master->serverID();
  h.Stop(*leader);
  EXPECT_FALSE(h.AgencyJSON(masterEndpointsKeyPrefix.CreateSubKey({oldLeader})));
  Duration took{};
  ASSERT_TRUE(h.AdvanceUntil([&] { return h.RunningLeaders().size() == 1; }, seconds(45), seconds(1), &took));
  EXPECT_LE(took, seconds(30 + 15));
  EXPECT_NE(h.RunningLeaders().front()->master->serverID(), oldLeader);
  EXPECT_EQ(CountLogs(all, "Just became leader"), 2);
  EXPECT_TRUE(Is(leader->runError, ErrCanceled)) << leader->runError.Text();
}

// Counts the outcomes of fenced writes.
class CountingNotifier : public sorveldb::AgencyMetricsNotifier {
 public:
  explicit CountingNotifier(std::atomic<int>& writes) : writes_(writes) {}
  void NotifyGetAgencyError() override {}
  std::string NotifyWriteAgency(const Error&) override {
    writes_.fetch_add(1);
    return "test registry write failed";
  }

 private:
  std::atomic<int>& writes_;
};

TEST(LeadershipTest, AFormerLeadersFencedWriteFailsOnceAndEndsItsLeadershipAtOnce) {
  MasterHarness h;
  MasterProcess& a = h.AddMaster("http://127.0.0.1:7001");
  ASSERT_TRUE(h.AdvanceUntil([&] { return a.master->IsLeaderRunning(); }));
  std::atomic<bool> flagUpWhileResigning{false};
  a.logs->OnMessage("Resigning leadership", [&] {
    if (a.master->IsLeaderRunning()) flagUpWhileResigning = true;
  });

  std::atomic<int> writes{0};
  FencedRegistry<int> registry(*a.cluster, std::make_unique<CountingNotifier>(writes), log::Logger());
  const AgencyKey key = agencyKeyPrefix.CreateSubKey({"testRegistry"});
  auto set = [&](int value) {
    return [&key, value](const int&) -> Result<FencedRegistry<int>::Change> {
      return FencedRegistry<int>::Change{{quorvex::agency::NewKeySet(key, quorvex::BodyOf(value), Duration(0))},
                                         [value](int& v) { v = value; }};
    };
  };
  ASSERT_TRUE(registry.Update(h.ctx(), set(1)));
  EXPECT_EQ(registry.Copy(), 1);
  EXPECT_EQ(h.AgencyJSON(key), "1");

  // Another master takes the cell behind this one's back.
  const int64_t now = std::chrono::duration_cast<seconds>(h.clock().Now().time_since_epoch()).count();
  h.AgencySet(leaderIDKey, R"({"data":"another-master","ttl":)" + std::to_string(now + 300) + "}");
  writes = 0;
  auto refused = registry.Update(h.ctx(), set(2));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(sorveldb::IsPreconditionFailed(refused.error())) << refused.error().Text();
  EXPECT_EQ(writes.load(), 1) << "a failed precondition is not retried";
  EXPECT_EQ(registry.Copy(), 1);
  EXPECT_EQ(h.AgencyJSON(key), "1");

  // The election, woken by the failure, reads the new leader without the
  // clock moving, and the watcher ends the leader phase.
  ASSERT_TRUE(h.AwaitParked());
  EXPECT_FALSE(a.master->IsLeaderRunning());
  EXPECT_GE(a.logs->Count("Resigning leadership"), 1);
  EXPECT_FALSE(flagUpWhileResigning.load()) << "the flag must drop before the cell is handed back";
  EXPECT_EQ(a.logs->Count("runAsLeader finished"), 1);
  EXPECT_EQ(a.logs->Count("runAsLeader finished with error"), 1);
  EXPECT_EQ(a.services->RunningLoops(), 0);
  EXPECT_EQ(a.master->getLeaderEndpoint(), "");
  // The cell that another master holds is not touched by the hand-back.
  EXPECT_NE(h.AgencyJSON(leaderIDKey)->find("another-master"), std::string::npos);
}

TEST(LeadershipTest, TheLeaderInitialisesItsServicesInOrderAndRecordsTheVersion) {
  MasterHarness h;
  MasterProcess& a = h.AddMaster("http://127.0.0.1:7001");
  ASSERT_TRUE(h.AdvanceUntil([&] { return a.master->IsLeaderRunning(); }));
  EXPECT_EQ(a.services->RunningLoops(), 8);
  EXPECT_EQ(a.services->Entries("init "),
            (std::vector<std::string>{"init mq", "init workers", "init tasks", "init synchronization",
                                      "init directMQ"}));
  auto journal = a.services->Journal();
  auto at = [&](const std::string& e) { return std::find(journal.begin(), journal.end(), e) - journal.begin(); };
  EXPECT_LT(at("init synchronization"), at("set dbserver"));
  EXPECT_LT(at("set dbserver"), at("init directMQ"));
  EXPECT_LT(at("proxy init"), at("init mq")) << "the proxy starts with the master, before any leadership";
  EXPECT_EQ(h.AgencyJSON(programVersionKey), JSONString(testing::kProgramVersion));
  EXPECT_TRUE(a.master->VerifyBasicAuth("root", "root-pw"));
}

TEST(LeadershipTest, AFailedInitialisationEndsTheLeaderPhaseAndTheMasterTriesAgainAfterItsPause) {
  MasterHarness h;
  MasterProcess& a = h.AddMaster("http://127.0.0.1:7001", [](SyncMasterConfig&) {});
  a.services->FailInitialize("tasks");
  ASSERT_TRUE(h.AdvanceUntil([&] { return a.logs->Count("runAsLeader finished with error") == 1; }));
  EXPECT_EQ(a.services->Entries("init "), (std::vector<std::string>{"init mq", "init workers", "init tasks"}));
  EXPECT_EQ(a.logs->Count("Starting normal operations"), 0);
  EXPECT_FALSE(a.master->IsLeaderRunning());

  a.services->FailInitialize("");
  // The pause began when the failure was logged, at the clock's present
  // time. The hand-back keeps the master out of the race for 15 s.
  Duration took{};
  while (took < seconds(14)) {
    h.clock().Advance(seconds(1));
    took += seconds(1);
    ASSERT_TRUE(h.AwaitParked());
    ASSERT_FALSE(a.master->IsLeaderRunning()) << "leading again " << std::chrono::duration_cast<seconds>(took).count() << " s into the pause";
  }
  // Then it races again and wins within a few seconds of the clock.
  Duration more{};
  ASSERT_TRUE(h.AdvanceUntil([&] { return a.master->IsLeaderRunning(); }, seconds(6), seconds(1), &more))
      << "not leading " << std::chrono::duration_cast<seconds>(took + more).count() << " s after the failure";
  EXPECT_GE(took + more, seconds(15));
}

TEST(LeadershipTest, ARestartedMasterFindsItsOwnUnexpiredCellAndLeadsAtOnce) {
  MasterHarness h;
  MasterProcess& first = h.AddMaster("http://127.0.0.1:7001");
  ASSERT_TRUE(h.AdvanceUntil([&] { return first.master->IsLeaderRunning(); }));
  h.Stop(first);
  EXPECT_NE(h.AgencyJSON(leaderIDKey), std::nullopt) << "stopping does not hand the cell back";

  const Time expiry = CellExpiry(h);
  ASSERT_GT(expiry - h.clock().Now(), seconds(10));
  MasterProcess& second = h.AddMaster("http://127.0.0.1:7001");
  EXPECT_EQ(second.master->serverID(), first.master->serverID());
  // A master that waited for the cell to run out could not lead before the
  // clock reaches its expiry, and the clock stops short of it: how far it got
  // meanwhile depends on how fast the restarted master came up, not on it.
  ASSERT_TRUE(h.AdvanceUntil(
      [&] { return second.master->IsLeaderRunning() || expiry - h.clock().Now() <= seconds(2); }, seconds(30)));
  EXPECT_TRUE(second.master->IsLeaderRunning());
  EXPECT_LT(h.clock().Now(), expiry);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
