// The cluster service against the emulated cluster, on a manual clock.
#include "services/cluster/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "cluster-emulator/cluster.h"
#include "cluster-emulator/users.h"
#include "pkg/sorveldb/errors.h"
#include "platform/runtime/loop_gauge.h"
#include "platform/runtime/testing/end_on_return.h"
#include "platform/runtime/testing/eventually.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "services/cluster/errors.h"
#include "services/cluster/metrics.h"

namespace vivodareze::services::cluster {

// Reaches the parts of a Cluster that only Run sets.
class ClusterTestPeer {
 public:
  // Stands in for Run's detection, so that shard lookups can be tested without starting the loops.
  static void SetMode(Cluster& c, ClusterMode mode) {
    std::lock_guard lock(c.modeMu_);
    c.mode_ = std::move(mode);
  }
  // Useful only while Run is not running, because the main loop parks on this same trigger and
  // takes it as a forced pass.
  static bool HealthRefreshPending(Cluster& c) { return c.updateClusterHealth_.Done().Fired(); }
};

namespace {

using ::vivodareze::quorvex::v2::sorveldb::ClusterHealth;
using runtime::testing::Eventually;
// Given both to the emulator and to every WorkerConfig made here; the two sides have to agree on
// it.
constexpr const char* kSecret = "cluster-secret";

// The counters belong to the process and not to one cluster, so the tests compare a reading with
// an earlier one instead of expecting a fixed number.
double Count(const std::shared_ptr<prom::CounterVec>& v, const std::string& label) {
  return v->WithLabelValues({label}).Value();
}

// Gives each test a fresh emulated cluster of three agents, one coordinator and three DB servers,
// with a service on a manual clock. A test either calls the service's steps directly or starts Run
// and moves the clock; in the second case the gauge tells when the loops have finished their
// passes.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions o;
    o.agents = 3;
    o.coordinators = 1;
    o.dbservers = 3;
    o.jwt_secret = kSecret;
    o.root_password = "root-pw";
    o.followers_redirect = false;
    o.agency.poll_wait = std::chrono::milliseconds(20);
    auto c = emulator::Cluster::Start(o);
    ASSERT_TRUE(c) << c.error().Text();
    emulator_ = std::move(*c);
    logging::LoggerOutputOptions lo;
    lo.Stderr = false;
    auto logs = logging::NewService("error", lo);
    ASSERT_TRUE(logs) << logs.error().Text();
    logs_ = *logs;
    cluster_ = Make(emulator_->endpoints().coordinators);
    ASSERT_NE(cluster_, nullptr);
  }

  // Answers null on failure and leaves the reason in last_error_. The service takes its loggers
  // from logs_ as it is at this moment.
  std::shared_ptr<Cluster> Make(std::vector<std::string> endpoints, int64_t max_document_size = 65536,
                                ClusterOptions options = {}) {
    auto config = std::make_shared<WorkerConfig>(WorkerConfigValues{
        .Endpoints = std::move(endpoints), .JWTSecret = kSecret, .MaxDocumentSize = max_document_size});
    // Replaces whatever clock the caller passed, because ctx_ runs on clock_ and the service has
    // to use the same one as the contexts it is given.
    options.clock = &clock_;
    auto c = NewCluster(config, *logs_, options);
    if (!c) {
      last_error_ = c.error();
      return nullptr;
    }
    return *c;
  }

  // The entries are copies, so they stay usable after a server is killed or restarted, but they do
  // not follow later changes.
  std::vector<emulator::ServerInfo> Servers(emulator::Role role) {
    std::vector<emulator::ServerInfo> out;
    for (const auto& s : emulator_->servers()) {
      if (s.role == role) out.push_back(s);
    }
    return out;
  }

  // Logs at info level as JSON records into `lines_` from here on.
  void LogToMemory() {
    logging::LoggerOutputOptions lo;
    lo.JSON = true;
    logging::Environment env;
    env.stderr_writer = lines_;
    auto logs = logging::NewService("info", lo, env);
    ASSERT_TRUE(logs) << logs.error().Text();
    // Affects only services made after this. The cluster from SetUp keeps its old loggers, so a
    // test that reads lines_ has to call Make again.
    logs_ = *logs;
  }

  // The records holding every one of the given texts.
  std::vector<std::string> Records(std::initializer_list<std::string_view> texts) const {
    std::vector<std::string> out;
    for (const auto& line : lines_->Lines()) {
      // Plain substring search in the JSON text, where the order of the given texts does not
      // matter.
      if (std::all_of(texts.begin(), texts.end(), [&](std::string_view t) { return line.find(t) != line.npos; })) {
        out.push_back(line);
      }
    }
    return out;
  }

  // The DB servers of the health with their reboot IDs from the agency.
  void LearnServers(const ClusterHealth& health) {
    // The agency client has to come first, since the reboot IDs are read from the agency and no
    // loop is running to build one. A fatal failure in here ends only this helper, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(cluster_->updateAgency(health));
    auto known = cluster_->getKnownServers(ctx_);
    ASSERT_TRUE(known) << known.error().Text();
    cluster_->updateDBServerInfo(health, *known);
  }

  // Runs the service's loops (three on a worker, two otherwise) and waits for
  // all of them to park after their first passes.
  std::future<Result<void>> Start(const Context& ctx, bool is_worker) {
    // On a worker these are the main loop, the agency cache and the server mode; otherwise the
    // server-mode loop is missing. The inventory monitor is not counted.
    loops_ = is_worker ? 3 : 2;
    auto done = std::async(std::launch::async, [this, ctx, is_worker] { return cluster_->Run(ctx, is_worker); });
    EXPECT_TRUE(gauge_.AwaitParked(loops_)) << "the loops did not park";
    return done;
  }

  // Moves the manual clock a step at a time until the condition holds; after
  // each step the loops it woke finish their passes and park again. With
  // `calls_end_on_the_clock`, a loop waiting for a coordinator that does not
  // answer counts as parked, and the clock moves on to end its call. False
  // after `steps` steps, or when the loops do not park.
  bool AdvanceUntil(const std::function<bool()>& done, Duration step = seconds(1), int steps = 400,
                    bool calls_end_on_the_clock = false) {
    for (int i = 0; i < steps; ++i) {
      // Checked before the clock moves, so a condition that already holds costs no time. The
      // defaults allow 400 steps of 1 s, that is 400 s on the manual clock.
      if (done()) return true;
      clock_.Advance(step);
      const bool parked =
          calls_end_on_the_clock ? gauge_.AwaitQuiet(loops_) : gauge_.AwaitParked(loops_);
      if (!parked) {
        ADD_FAILURE() << "the loops did not park after " << i + 1 << " steps";
        return false;
      }
    }
    // The last step may have fulfilled the condition, and the check in the loop would not see
    // that.
    return done();
  }

  ClusterHealth Health() {
    auto h = cluster_->getHealth(ctx_);
    // A function that returns a value cannot use ASSERT, so a failure is recorded and the test
    // goes on with an empty health.
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : ClusterHealth{};
  }

  // The order of the members matters: ctx_ is built from clock_ and gauge_, which must precede it,
  // and cluster_ is destroyed before the emulator it talks to and before the clock it refers to.
  ManualClock clock_;
  LoopGauge gauge_;
  int loops_ = 0;  // the loops Run starts, once their passes began
  Context ctx_ = WithLoopGauge(Context::Background(clock_), gauge_);
  std::unique_ptr<emulator::Cluster> emulator_;
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<log::MemoryWriter> lines_ = std::make_shared<log::MemoryWriter>();
  Error last_error_;
};

TEST_F(ClusterTest, TheLargestDocumentSizeMustReach64KiB) {
  // One byte below the limit is refused and the limit itself is accepted, which pins the boundary
  // from both sides.
  EXPECT_EQ(Make(emulator_->endpoints().coordinators, 65535), nullptr);
  EXPECT_EQ(last_error_.Text(), "MaxDocumentSize is too low (must be higher than 65536)");
  EXPECT_NE(Make(emulator_->endpoints().coordinators, 65536), nullptr);
}

TEST_F(ClusterTest, RunDetectsTheModeBuildsTheAgencyClientAndFollowsAReadOnlyFlip) {
  CancelContext run = WithCancel(ctx_);
  auto done = Start(run.ctx, true);
  // The future comes from std::async, so its destructor waits for Run to end. Without a cancel on
  // every way out, a failed ASSERT would leave the test hanging.
  runtime::testing::EndOnReturn end_run{done, run.cancel};
  ASSERT_EQ(cluster_->Mode(), "full");
  // The first pass of the main loop reads the known servers and the health
  // (DB servers, agents); the server-mode loop reads the mode.
  const std::string dbserver = Servers(emulator::Role::kDBServer).front().id;
  // Two loops have to deliver here: the reboot ID comes through the main loop and the mode through
  // the server-mode loop, in no fixed order.
  ASSERT_TRUE(AdvanceUntil([&] {
    return cluster_->GetRebootID(dbserver).second && cluster_->GetServerMode().Mode == "default";
  }));
  auto servers = cluster_->DBServers(ctx_);
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->size(), 3u);
  auto agency = cluster_->Agency(ctx_);
  ASSERT_TRUE(agency) << agency.error().Text();
  auto endpoints = (*agency)->Connection()->Endpoints();
  std::vector<std::string> agents;
  for (const auto& a : Servers(emulator::Role::kAgent)) agents.push_back(a.url);
  // Both lists are sorted because only the set of agents matters, not the order in which either
  // side lists them.
  std::sort(endpoints.begin(), endpoints.end());
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(endpoints, agents);
  EXPECT_EQ(cluster_->GetVersion(), emulator_->options().version);
  // A server that has not been restarted since the emulator came up has reboot ID 1.
  EXPECT_EQ(cluster_->GetRebootID(dbserver).first, 1);

  // The flip reaches the worker through the agency poll, long before the
  // 30 s re-read would find it.
  Time flipped = clock_.Now();
  auto set = cluster_->Client()->ClientV2()->SetServerMode(ctx_, ::vivodareze::quorvex::v2::sorveldb::shared::ServerModeReadOnly);
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_TRUE(AdvanceUntil([&] { return cluster_->GetServerMode().Mode == "readonly"; }));
  // The bound is what tells the two paths apart: a change noticed only by the periodic read could
  // arrive a full 30 s after the flip.
  EXPECT_LT(cluster_->GetServerMode().LastChange - flipped, seconds(30));
  EXPECT_GT(cluster_->GetServerMode().LastChange, flipped);

  run.cancel();
  auto result = done.get();
  // Run has no successful end; cancelling it is the normal way to stop it and still yields an
  // error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "context canceled");
}

TEST_F(ClusterTest, RunKeepsDetectingWhileTheCoordinatorIsDown) {
  auto coordinator = Servers(emulator::Role::kCoordinator).front();
  ASSERT_TRUE(emulator_->Kill(coordinator.id));
  CancelContext run = WithCancel(ctx_);
  // The agency cache and the other loops start only after detection, so waiting for more than one
  // parked loop would never succeed here.
  loops_ = 1;  // only the detection runs until the mode is known
  auto done = std::async(std::launch::async, [&] { return cluster_->Run(run.ctx, false); });
  runtime::testing::EndOnReturn end_run{done, run.cancel};
  ASSERT_TRUE(gauge_.AwaitParked(1));
  // Taken while the loop is parked, so the difference after the next advance counts just the wakes
  // which that advance caused.
  const uint64_t wakes = gauge_.Wakes();
  // Matches the retry wait of the detection exactly, so one advance has to cause one wake, no more
  // and no less.
  clock_.Advance(seconds(2));  // one retry, still down
  ASSERT_TRUE(gauge_.AwaitParked(1));
  EXPECT_EQ(gauge_.Wakes(), wakes + 1);
  EXPECT_EQ(cluster_->Mode(), "");
  ASSERT_TRUE(emulator_->Restart(coordinator.id));
  // The step equals the retry wait, so each one allows one more attempt; 20 steps give the
  // restarted coordinator 40 s on the manual clock.
  ASSERT_TRUE(AdvanceUntil([&] { return cluster_->Mode() == "full"; }, seconds(2), 20));
  run.cancel();
  EXPECT_FALSE(done.get());
}

// A coordinator that takes every request and never answers: each call of the
// loops ends at its deadline, the failure is logged and the loops go on.
TEST_F(ClusterTest, ACoordinatorThatNeverAnswersTimesOutAndTheLoopsGoOn) {
  // Has to come before Make, or the new service would not log into lines_.
  LogToMemory();
  cluster_ = Make(emulator_->endpoints().coordinators, 65536, {.callTimeout = seconds(10)});
  ASSERT_NE(cluster_, nullptr);
  CancelContext run = WithCancel(ctx_);
  auto done = Start(run.ctx, true);
  runtime::testing::EndOnReturn end_run{done, run.cancel};
  // Lets the first reads succeed before the coordinator goes silent, so that the time-outs counted
  // below come from loops already in their normal rhythm.
  ASSERT_TRUE(AdvanceUntil([&] { return cluster_->GetServerMode().Mode == "default"; }));

  const auto coordinator = Servers(emulator::Role::kCoordinator).front();
  emulator::Faults silent;
  // Far longer than the 10 s call time-out, so a held call ends by its deadline and not by a late
  // answer.
  silent.delay = std::chrono::hours(1);
  ASSERT_TRUE(emulator_->SetFaults(coordinator.id, silent));
  // Two records are needed: the first shows that the call timed out, the second that the loop
  // survived it and tried again. The last argument is required because the loops are then waiting
  // in calls instead of being parked, and only the moving clock can end those.
  const bool timed_out_twice = AdvanceUntil(
      [&] { return Records({"getHealth failed", "context deadline exceeded"}).size() >= 2; }, seconds(1), 400,
      true);
  ASSERT_TRUE(emulator_->SetFaults(coordinator.id, emulator::Faults{}));
  EXPECT_TRUE(timed_out_twice) << lines_->Text();
  // Answered again: the next pass succeeds.
  const size_t failures = Records({"getHealth failed"}).size();
  Time back = clock_.Now();
  // Calls still held by the silent coordinator end at their deadlines.
  ASSERT_TRUE(AdvanceUntil([&] { return clock_.Now() - back > seconds(70); }, seconds(1), 400, true));
  // One more failure is allowed, for a health call that was already held when the fault was
  // lifted. A second one would mean that a call made afterwards failed too.
  EXPECT_LE(Records({"getHealth failed"}).size(), failures + 1);
  run.cancel();
  EXPECT_FALSE(done.get());
}

TEST_F(ClusterTest, TheAgencyClientIsRebuiltOnlyWhenTheAgentSetChanges) {
  ClusterHealth health = Health();
  auto first = cluster_->updateAgency(health);
  ASSERT_TRUE(first) << first.error().Text();
  // The baseline is taken after the first build, so an unchanged count further down proves that no
  // second client was made.
  const double built = Count(PackageMetrics().agentsUpdates, "success");

  // The same agents under other keys, so the table lists them in another order.
  ClusterHealth reordered;
  int n = 100;
  for (const auto& [id, server] : health.Health) reordered.Health[std::to_string(n--)] = server;
  clock_.Advance(seconds(20));
  auto same = cluster_->updateAgency(reordered);
  ASSERT_TRUE(same);
  // Compares the pointers, so this holds only for the very same client object, not for an equal
  // one.
  EXPECT_EQ(*same, *first) << "no new client for the same agents";
  EXPECT_EQ(Count(PackageMetrics().agentsUpdates, "success"), built);

  // One agent fewer: a new client.
  ClusterHealth fewer = health;
  fewer.Health.erase(Servers(emulator::Role::kAgent).front().id);
  auto rebuilt = cluster_->updateAgency(fewer);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(*rebuilt, *first);
  // Two of the three agents remain, so the new client was made from the reduced health and not
  // from the earlier endpoints.
  EXPECT_EQ((*rebuilt)->Connection()->Endpoints().size(), 2u);

  // No agents at all: an error, and the client stays.
  ClusterHealth none = health;
  // The coordinator and the DB servers stay in the health, so the error comes from the missing
  // agents and not from an empty table.
  for (const auto& a : Servers(emulator::Role::kAgent)) none.Health.erase(a.id);
  const double nones = Count(PackageMetrics().agentsUpdates, "none");
  auto failed = cluster_->updateAgency(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "No good agents found");
  EXPECT_EQ(Count(PackageMetrics().agentsUpdates, "none"), nones + 1);
  auto kept = cluster_->Agency(ctx_);
  ASSERT_TRUE(kept);
  // Having no agents must not cost the service the client it has: Agency still hands out the one
  // made for two agents.
  EXPECT_EQ(*kept, *rebuilt);
}

// Follows one remembered success through its lifetime. Alice is checked at 0 s, her password
// changes in the cluster, the old one still passes at 59 s and fails at 60 s. Bob shows the
// opposite case, a refusal that leaves no trace.
TEST_F(ClusterTest, AdminRightsNeedRwOnSystemAndOnlySuccessesAreRemembered) {
  auto& users = emulator_->users();
  ASSERT_EQ(users.Create(R"({"user":"alice","passwd":"pw1"})").first, 201);
  ASSERT_EQ(users.Grant("alice", "_system", "", R"({"grant":"rw"})").first, 200);
  ASSERT_EQ(users.Create(R"({"user":"bob","passwd":"pw"})").first, 201);
  ASSERT_EQ(users.Grant("bob", "_system", "", R"({"grant":"ro"})").first, 200);

  auto ok = cluster_->VerifyAdminRights("alice", "pw1");
  EXPECT_TRUE(ok) << ok.error().Text();
  // The password changes in the cluster: within 60 s the success is remembered.
  ASSERT_EQ(users.Update("alice", R"({"passwd":"pw2"})", false).first, 200);
  clock_.Advance(seconds(59));
  EXPECT_TRUE(cluster_->VerifyAdminRights("alice", "pw1"));
  // The user name alone is not enough to hit a remembered success; the password is part of what is
  // looked up.
  EXPECT_FALSE(cluster_->VerifyAdminRights("alice", "other")) << "another password is asked again";
  // Reaches exactly 60 s after the first success. The hit at 59 s did not extend the period; if it
  // had, the old password would still pass here.
  clock_.Advance(seconds(1));
  EXPECT_FALSE(cluster_->VerifyAdminRights("alice", "pw1")) << "after 60 s the cluster is asked again";
  EXPECT_TRUE(cluster_->VerifyAdminRights("alice", "pw2"));

  auto refused = cluster_->VerifyAdminRights("bob", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Invalid grant. Got 'ro', needed 'rw'");
  // A failure is not remembered: the new grant counts at once.
  ASSERT_EQ(users.Grant("bob", "_system", "", R"({"grant":"rw"})").first, 200);
  EXPECT_TRUE(cluster_->VerifyAdminRights("bob", "pw"));
}

// The check runs for a request: a coordinator that takes the calls and never
// answers ends it at the call time-out rather than holding it for ever.
TEST_F(ClusterTest, AdminRightsAskedOfASilentCoordinatorEndAtTheCallTimeOut) {
  ASSERT_EQ(emulator_->users().Create(R"({"user":"alice","passwd":"pw1"})").first, 201);
  cluster_ = Make(emulator_->endpoints().coordinators, 65536, {.callTimeout = seconds(10)});
  ASSERT_NE(cluster_, nullptr);
  emulator::Faults silent;
  silent.delay = std::chrono::hours(1);
  ASSERT_TRUE(emulator_->SetFaults(Servers(emulator::Role::kCoordinator).front().id, silent));
  // Runs on its own thread because the call blocks until its deadline, and the deadline comes only
  // when this thread moves the clock.
  auto verified = std::async(std::launch::async, [&] { return cluster_->VerifyAdminRights("alice", "pw1"); });
  bool ended = false;
  // Up to 120 s on the manual clock in steps of 1 s, with as much as 50 ms of real time after each
  // so that the other thread can finish. That is at most about 6 s of real waiting.
  for (int i = 0; i < 120 && !ended; ++i) {
    clock_.Advance(seconds(1));
    ended = verified.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  }
  if (!ended) emulator_->Stop();  // ends the held call, so that the test ends
  auto result = verified.get();
  // Asserted only after get, so that the worker thread has finished before the test can return.
  ASSERT_TRUE(ended) << "still waiting 120 s after the call";
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("deadline"), std::string::npos) << result.error().Text();
}

TEST_F(ClusterTest, AServerGoneFromTheHealthStays24HoursAndLosesItsClientAtOnce) {
  ClusterHealth health = Health();
  // Without known servers, as when the service is not a worker, the list is built from the health
  // alone.
  cluster_->updateDBServerInfo(health, std::nullopt);
  auto dbservers = Servers(emulator::Role::kDBServer);
  const std::string a = dbservers[0].id, b = dbservers[1].id, c = dbservers[2].id;
  auto client = cluster_->GetDBServerClient(ctx_, a);
  ASSERT_TRUE(client) << client.error().Text();
  auto again = cluster_->GetDBServerClient(ctx_, a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *client) << "one stored client per server";

  ClusterHealth without = health;
  without.Health.erase(a);
  without.Health.erase(b);
  // The update answers with the one server still in the health, while the stored list goes on
  // holding all three, two of them marked as gone.
  EXPECT_EQ(cluster_->updateDBServerInfo(without, std::nullopt).size(), 1u) << "the answer is the fresh list";
  auto gone = cluster_->GetDBServer(ctx_, a);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrServerIsGone));
  EXPECT_EQ(gone.error().Text(), "dbserver '" + a + "' found with error: server is gone");
  auto rf = cluster_->MaxReplicationFactor(ctx_);
  ASSERT_TRUE(rf);
  // One healthy server plus the two gone ones. A server that is away for a short while must not
  // lower the possible replication factor.
  EXPECT_EQ(*rf, 3) << "servers in error still count";

  // Back in the health: the error clears and the next request makes a new client.
  cluster_->updateDBServerInfo(health, std::nullopt);
  auto fresh = cluster_->GetDBServerClient(ctx_, a);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  // Different pointers show that the stored client was dropped on leaving and did not come back
  // with the server.
  EXPECT_NE(*fresh, *client) << "the client was dropped when the server left";

  // Gone again: kept for 24 h, then both gone servers leave in one update.
  cluster_->updateDBServerInfo(without, std::nullopt);
  // At exactly 24 h the servers are still kept, and one second later both are dropped. The update
  // made at 24 h must not restart the period, or they would survive the next one as well.
  clock_.Advance(std::chrono::hours(24));
  cluster_->updateDBServerInfo(without, std::nullopt);
  ASSERT_EQ(cluster_->DBServers(ctx_)->size(), 3u);
  clock_.Advance(seconds(1));
  cluster_->updateDBServerInfo(without, std::nullopt);
  auto left = cluster_->DBServers(ctx_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().ID, c);
  auto unknown = cluster_->GetDBServer(ctx_, a);
  ASSERT_FALSE(unknown);
  // The answer has changed in kind: during the 24 hours it was ErrServerIsGone, and now the server
  // is simply not found.
  EXPECT_TRUE(sorveldb::IsNotFound(unknown.error())) << unknown.error().Text();
}

TEST_F(ClusterTest, AnUnreadableEndpointKeepsItsServerWithTheError) {
  ClusterHealth health = Health();
  const std::string a = Servers(emulator::Role::kDBServer)[0].id;
  // The space in the host name makes the endpoint impossible to parse as a URL.
  health.Health[a].Endpoint = "tcp://bad host:1";
  const double failed = Count(PackageMetrics().dbserversUpdates, "failed");
  cluster_->updateDBServerInfo(health, std::nullopt);
  EXPECT_EQ(Count(PackageMetrics().dbserversUpdates, "failed"), failed + 1);
  auto info = cluster_->GetDBServer(ctx_, a);
  ASSERT_FALSE(info);
  // The wording "found with error" shows that the server kept its entry. Only the beginning is
  // compared, because the rest is the parser's own message.
  EXPECT_TRUE(info.error().Text().starts_with("dbserver '" + a + "' found with error: ")) << info.error().Text();
}

TEST_F(ClusterTest, AMissingServerForcesARefreshAndIsLookedUpAgainAfterTheWait) {
  cluster_->updateDBServerInfo(Health(), std::nullopt);
  auto done = std::async(std::launch::async, [&] { return cluster_->GetDBServer(ctx_, "PRMR-none", seconds(2)); });
  // ctx_ cannot be cancelled, so the way to free the waiting thread after a failed ASSERT is to
  // move the clock past its 2 s wait.
  runtime::testing::EndOnReturn end_wait{done, [&] { clock_.Advance(seconds(2)); }};
  // The wait must be registered on the clock before the clock moves. If it were moved earlier, the
  // 2 s would start after the jump and nothing would end them.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // Checked while the lookup is still waiting, so the refresh was asked for before the wait and
  // not after it.
  EXPECT_TRUE(ClusterTestPeer::HealthRefreshPending(*cluster_));
  clock_.Advance(seconds(2));
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(sorveldb::IsNotFound(r.error()));
  EXPECT_TRUE(r.error().Text().starts_with("dbserver 'PRMR-none' not found")) << r.error().Text();
}

TEST_F(ClusterTest, GetShardMasterFindsTheLeaderOfAShard) {
  ClusterTestPeer::SetMode(*cluster_, "full");
  cluster_->updateDBServerInfo(Health(), std::nullopt);
  auto db = cluster_->Client()->ClientV2()->Database(ctx_, "_system");
  ASSERT_TRUE(db) << db.error().Text();
  ::vivodareze::quorvex::v2::sorveldb::CreateCollectionProperties props;
  // Valid indexes are 0 to 2, so the lookup of index 3 below is the first one past the end.
  props.NumberOfShards = 3;
  ASSERT_TRUE((*db)->CreateCollection(ctx_, "c", &props));

  auto before = cluster_->GetShardMaster(ctx_, "_system", "c", 1);
  ASSERT_TRUE(before) << before.error().Text();
  std::optional<emulator::ServerInfo> other;
  for (const auto& s : Servers(emulator::Role::kDBServer)) {
    // With three servers two of them qualify, and the later one in the list is taken; any server
    // other than the leader would do.
    if (s.id != before->server.ID) other = s;
  }
  ASSERT_TRUE(other);
  ASSERT_TRUE(emulator_->MoveShardLeader(before->shardID, other->id));
  // Neither the clock nor the server list was touched since the move, so the new leader can only
  // come from reading the shards again.
  auto after = cluster_->GetShardMaster(ctx_, "_system", "c", 1);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->shardID, before->shardID);
  EXPECT_EQ(after->server.ID, other->id);
  EXPECT_EQ(after->server.Endpoint.String(), other->url);

  auto beyond = cluster_->GetShardMaster(ctx_, "_system", "c", 3);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(sorveldb::IsNotFound(beyond.error())) << beyond.error().Text();
  // A missing collection fails while its shards are being fetched, earlier than a bad index, which
  // is found only once the shards are known. The different error shows which step failed.
  auto missing = cluster_->GetShardMaster(ctx_, "_system", "nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("GetCollectionShards failed")) << missing.error().Text();
}

TEST_F(ClusterTest, ShardMasterLookupsOutsideAFullClusterFail) {
  struct Case {
    ClusterMode mode;
    std::string text;
  };
  // The empty mode is what a cluster has before Run has detected one, so lookups made too early
  // fail the same way as those with an unsupported mode.
  for (const Case& c : {Case{"resilient-single", "the leader of the resilient single server is not known"},
                        Case{"", "Unknown cluster mode"}, Case{"unknown", "Unknown cluster mode"}}) {
    ClusterTestPeer::SetMode(*cluster_, c.mode);
    auto r = cluster_->GetShardMaster(ctx_, "_system", "c", 0);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(sorveldb::IsPreconditionFailed(r.error())) << c.mode;
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
  }
}

TEST_F(ClusterTest, AWorkerWithALocalURLReachesOnlyItsOwnServer) {
  auto dbservers = Servers(emulator::Role::kDBServer);
  ClusterHealth health = Health();
  // The health's endpoint of the local server leads nowhere: the client must
  // talk to the local URL.
  health.Health[dbservers[0].id].Endpoint = "tcp://127.0.0.1:1";
  cluster_->updateDBServerInfo(health, std::nullopt);
  auto local = url::Parse(dbservers[0].url);
  ASSERT_TRUE(local);
  cluster_->SetDBServerLocalURL(*local);

  // This server is healthy and in the list; it is refused solely because its endpoint is not the
  // local one.
  auto refused = cluster_->GetDBServerClient(ctx_, dbservers[1].id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DB server \"" + dbservers[1].id + "\" is not accessible from this worker");

  auto own = cluster_->GetDBServerClient(ctx_, dbservers[0].id);
  ASSERT_TRUE(own) << own.error().Text();
  // Asks the server itself who it is. Since the health's endpoint leads nowhere, an answer with
  // the right ID proves that the client used the local URL.
  auto id = (*own)->ClientV2()->ServerID(ctx_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, dbservers[0].id);
}

// A caller names the reboot ID it last saw, and the known ID decides. With 1 known, callers with 1
// or 2 share a monitor and a caller with 0 is told of a reboot. After a restart raises the known
// ID to 2, the caller with 1 is refused as well.
TEST_F(ClusterTest, LoggerMonitorsFollowTheServersRebootID) {
  auto dbserver = Servers(emulator::Role::kDBServer).front();
  ClusterHealth health = Health();
  cluster_->updateDBServerInfo(health, std::nullopt);
  auto unknown = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 1);
  ASSERT_FALSE(unknown) << "without known servers there is no reboot ID";
  EXPECT_EQ(unknown.error().Text(), "unknown reboot ID for DB server " + dbserver.id);

  ASSERT_NO_FATAL_FAILURE(LearnServers(health));
  auto monitor = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 1);
  ASSERT_TRUE(monitor) << monitor.error().Text();
  // An ID above the known one is accepted, as the caller may have learnt of a reboot before this
  // list did.
  auto same = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *monitor);
  auto older = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 0);
  ASSERT_FALSE(older);
  EXPECT_TRUE(Is(older.error(), ErrServerRebooted));
  EXPECT_EQ(older.error().Text(), "rebooted from 0 to 1: server was rebooted");

  // A listener of the monitor ends when the server's reboot ID grows.
  CancelContext listen = WithCancel(ctx_);
  auto listening = std::async(std::launch::async, [&] {
    return (*monitor)->Listen(listen.ctx, 1, sorveldb::Tick("1"), [](const auto&) { return true; },
                              std::make_shared<LoggerEventBatchQueue>(4));
  });
  runtime::testing::EndOnReturn end_listen{listening, listen.cancel};
  // The listener has to be registered before the reboot, otherwise the update below would have
  // nothing to end. Listen runs on a real thread, so this waits in real time.
  ASSERT_TRUE(Eventually([&] { return (*monitor)->ListenerCount() == 1; }));
  ASSERT_TRUE(emulator_->Kill(dbserver.id));
  ASSERT_TRUE(emulator_->Restart(dbserver.id));
  auto known = cluster_->getKnownServers(ctx_);
  ASSERT_TRUE(known);
  EXPECT_EQ((*known)[dbserver.id].RebootID, 2);
  // This update carries the new reboot ID into the service. Killing and restarting the server does
  // not end the listener by itself here, because no loop is running to notice it.
  cluster_->updateDBServerInfo(health, *known);
  // Bounded in real time, so that a listener which is not ended fails the test instead of blocking
  // it in get.
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto ended = listening.get();
  listen.cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrServerRebooted)) << ended.error().Text();

  auto stale = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "rebooted from 1 to 2: server was rebooted");
  auto renewed = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 2);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // The old monitor is tied to the earlier reboot ID, so a caller with the new one gets another
  // object.
  EXPECT_NE(*renewed, *monitor);
}

// A JSON record with a key twice is not read the same by every reader.
TEST_F(ClusterTest, LoggerMonitorRecordsCarryEachFieldOnce) {
  LogToMemory();
  cluster_ = Make(emulator_->endpoints().coordinators);
  ASSERT_NE(cluster_, nullptr);
  auto dbserver = Servers(emulator::Role::kDBServer).front();
  ClusterHealth health = Health();
  ASSERT_NO_FATAL_FAILURE(LearnServers(health));
  auto monitor = cluster_->GetLoggerMonitor(ctx_, dbserver.id, "_system", 1);
  ASSERT_TRUE(monitor) << monitor.error().Text();
  (*monitor)->stop(New("test over"));
  auto records = Records({"Stopping LoggerMonitor"});
  ASSERT_EQ(records.size(), 1u) << lines_->Text();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    // Moves on by one character after each hit, so repeated occurrences are all counted, and a
    // text that is missing gives 0.
    for (size_t at = records[0].find(needle); at != std::string::npos; at = records[0].find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("component":"cluster.logger-events")"), 1u) << records[0];
  EXPECT_EQ(count(R"("dbserver":")" + dbserver.id + "\""), 1u) << records[0];
  EXPECT_EQ(count(R"("database":"_system")"), 1u) << records[0];
  // Counts the key with any value. The check further up would miss a second component field that
  // carried a different name.
  EXPECT_EQ(count(R"("component":)"), 1u) << records[0];
}

// Expected course: s1 is called at 0 s and 1 s and fails, then succeeds at 2 s. At 2 s s2 arrives
// and fails, and its retry is posted at 3 s. There s3 arrives before the posted job runs, so that
// job must not call back for s2.
TEST(ShardMonitor, RetriesAFailedNoticeEverySecondUntilANewerOneArrives) {
  ManualClock clock;
  CancelContext cc = WithCancel(Context::Background(clock));
  std::vector<std::pair<std::string, Duration>> calls;
  const Time start = clock.Now();
  int s1_failures = 2;
  auto callback = [&](const Context&, int, const std::string& shard_id, const std::string&,
                      DBServerClientPtr) -> Result<void> {
    calls.emplace_back(shard_id, clock.Now() - start);
    // The two failures go to the calls at 0 s and 1 s; the third call finds the count at 0 and
    // succeeds, which ends the retries for s1.
    if (shard_id == "s1" && s1_failures-- > 0) return Failure(New("not yet"));
    if (shard_id == "s2") return Failure(New("never"));
    return Ok();
  };
  // What the monitor posts runs when the test says, on the test's thread
  // (a manual clock's timers fire inside Advance, here too).
  std::vector<std::function<void()>> posted;
  auto run_posted = [&] {
    // Takes the list away before running it, so that a job which posts another one does not change
    // the vector being walked. The new job waits for the next run.
    auto jobs = std::move(posted);
    posted.clear();
    for (auto& job : jobs) job();
  };
  auto monitor = CreateShardMonitor(cc.ctx, callback, [&](std::function<void()> job) {
    posted.push_back(std::move(job));
    return true;
  });
  auto notice = [](const std::string& id) {
    InventoryMonitorShardData d;
    d.shardID = id;
    return d;
  };

  monitor->Notice(notice("s1"));
  clock.Advance(seconds(1));
  run_posted();
  clock.Advance(seconds(1));
  run_posted();
  // Three calls after two retries: the first came directly from Notice, without any posted job.
  EXPECT_EQ(calls.size(), 3u);
  monitor->Notice(notice("s2"));
  clock.Advance(seconds(1));  // its retry is posted ...
  monitor->Notice(notice("s3"));  // ... and s3 comes before it runs
  run_posted();
  // Five more seconds would bring out any retry still alive, either for the replaced s2 or for s3,
  // which succeeded at once.
  clock.Advance(seconds(5));
  run_posted();
  monitor->Stop();

  std::vector<std::pair<std::string, Duration>> want{
      {"s1", seconds(0)}, {"s1", seconds(1)}, {"s1", seconds(2)}, {"s2", seconds(2)}, {"s3", seconds(3)}};
  EXPECT_EQ(calls, want) << "s2 is not retried once s3 replaced it";
}

TEST(MasterConfig, TheSecretFileWinsAndIsReadOnEveryCall) {
  // The process ID keeps test runs that share the temporary directory from overwriting each
  // other's file.
  const std::string path = ::testing::TempDir() + "/cluster_secret_" + std::to_string(::getpid());
  MasterConfig config({.JWTSecret = "stored", .JWTSecretFile = path, .MaxDocumentSize = 65536});
  EXPECT_EQ(config.GetJWTSecret(), "stored") << "no file yet";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. The spaces and the line break are there to show that the secret is
  // trimmed.
  std::ofstream(path) << "  from-file\n";
  EXPECT_EQ(config.GetJWTSecret(), "from-file");
  std::ofstream(path) << "rotated";
  EXPECT_EQ(config.GetJWTSecret(), "rotated");
  EXPECT_FALSE(config.IsChanged().Fired()) << "a change on disk fires nothing";
  // The file would win over the stored secret, so it has to go before the effect of SetJWTSecret
  // can be seen.
  std::remove(path.c_str());

  config.SetJWTSecret(" next ");
  EXPECT_TRUE(config.IsChanged().Fired());
  EXPECT_EQ(config.GetJWTSecret(), "next");
  // The stored value was trimmed from " next " to "next", so this call compares as equal and does
  // not count as a change.
  config.SetJWTSecret("next");
  EXPECT_FALSE(config.IsChanged().Fired()) << "an equal secret changes nothing";
}

}  // namespace
}  // namespace vivodareze::services::cluster
