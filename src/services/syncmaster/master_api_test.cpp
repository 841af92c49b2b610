/*
 * Tests how a syncmaster that does not lead passes master API calls on to the leader, which calls
 * it answers or refuses itself, and how the leader checks callers. A call enters either through a
 * REST client, the follower's server and a relay, or straight into a master with a hand-built
 * context. The recording services behind the masters keep journals, so comparing the leader's
 * journal with the follower's shows who did the work. Derived fixtures put a real token or worker
 * service into the leader, which must happen before set-up. Timeouts run on the harness clock,
 * while sockets and threads are awaited in real time.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/client_rest.h"
#include "client/status_error.h"
#include "metrics/metrics.h"
#include "services/server/context.h"
#include "services/server/server.h"
#include "platform/json/binding.h"
#include "platform/runtime/testing/threads.h"
#include "services/syncmaster/direct_mq_service.h"
#include "services/syncmaster/direct_mq_tokens.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/harness.h"
#include "services/syncmaster/testing/master_relay.h"
#include "services/syncmaster/testing/silent_peer.h"
#include "services/syncmaster/worker_service.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::Eventually;
using testing::MasterProcess;

// Builds by hand the context values that a master reads about its caller, so a test can call the
// master directly without a server in between. An absent token leaves its key unset, which is a
// different case from a token that is present but invalid.
Context Caller(const Context& parent, bool allowForward, std::optional<std::string> token = {},
               std::string authType = "token") {
  Context ctx = WithValue(parent, server::keys::ctxAuthTypeKey, std::move(authType));
  if (allowForward) ctx = WithValue(ctx, server::keys::ctxAllowForwardRequestKey, std::string("true"));
  if (token) ctx = WithValue(ctx, server::keys::ctxAuthTokenKey, *token);
  return ctx;
}

// What the caller learns of an answer, as text.
template <class T, class F>
Result<std::string> Said(const Result<T>& r, F f) {
  // A failure is passed on unchanged and f is not run, so f can read the value without checking
  // it.
  if (!r) return Failure(r.error());
  return f(*r);
}

// An empty list becomes an empty string, so an answer that lost its entries shows up as a failed
// comparison instead of a read past the end.
std::string First(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }

// Compares whole entries, not parts of them. "shard status t1:db col 6" is also the tail of
// "outgoing shard status t1:db col 6", and a substring match would count both.
int Count(const std::vector<std::string>& journal, const std::string& entry) {
  return static_cast<int>(std::count(journal.begin(), journal.end(), entry));
}

// Two masters on one emulated agency, each behind its own REST server on a
// loopback port: A leads, B follows.
class MasterInterfaceTest : public ::testing::Test {
 protected:
  // One master's REST side. The relay breaks a circle: a master needs its endpoint when it is
  // added, the endpoint is known only once the server listens, and the server needs a master when
  // it is built. The server therefore gets the relay, and the relay gets its master last.
  struct Served {
    std::shared_ptr<testing::MasterRelay> relay = std::make_shared<testing::MasterRelay>();
    std::shared_ptr<server::Server> server;
    std::thread thread;
    std::string endpoint;
  };

  // The order decides the roles. Both servers listen first, because their endpoints go into the
  // masters. A is added alone and must be leading before B joins, so that B finds a leader and
  // becomes a follower. The relays get their targets at the end, so no request may be sent before
  // set-up is over.
  void SetUp() override {
    ASSERT_TRUE(Serve(servedA_, /*basicAuth=*/false));
    ASSERT_TRUE(Serve(servedB_, /*basicAuth=*/true));
    a_ = &harness_.AddMaster(servedA_.endpoint, {}, servicesOfA_);
    ASSERT_TRUE(harness_.AdvanceUntil([&] { return a_->master->IsLeaderRunning(); }));
    b_ = &harness_.AddMaster(servedB_.endpoint);
    ASSERT_TRUE(harness_.AdvanceUntil([&] { return b_->master->getLeaderEndpoint() == servedA_.endpoint; }));
    ASSERT_FALSE(b_->master->IsLeaderRunning());
    servedA_.relay->SetTarget(a_->master);
    servedB_.relay->SetTarget(b_->master);
  }

  // Cancelling the shared context makes both Run calls return, and only then can the joins finish.
  // The threads must be joined here, because destroying a joinable std::thread terminates the
  // process. The joinable check covers a set-up that stopped before the second server was started.
  void TearDown() override {
    stopServers_();
    for (auto* s : {&servedA_, &servedB_}) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  bool Serve(Served& s, bool basicAuth) {
    server::ServerConfig config;
    config.DisableTLS = true;
    // Port 0 lets the system choose a free port, so the real address can be read only after the
    // server has begun to listen.
    config.Address = "127.0.0.1:0";
    config.Role = client::RoleMaster;
    config.JWTSecret = testing::kMasterSecret;
    server::ServerDependencies deps;
    deps.LogService = logs_;
    deps.Master = s.relay;
    if (basicAuth) {
      // Looks up b_ when a request arrives, not when the lambda is made: at this point in set-up
      // b_ is still null.
      deps.VerifyBasicAuth = [this](std::string_view user, std::string_view password) {
        return b_->master->VerifyBasicAuth(std::string(user), std::string(password));
      };
    }
    s.server = std::make_shared<server::Server>(config, deps);
    // The thread keeps a reference to s, so s must stay in place until the join; both Served
    // objects are fixture members for that reason. The context is copied into the thread.
    s.thread = std::thread([&s, c = servers_.ctx] { (void)s.server->Run(c); });
    if (!Eventually([&] { return s.server->Listening().Fired(); })) return false;
    s.endpoint = "http://" + s.server->ListenAddress();
    return true;
  }

  std::shared_ptr<client::API> ClientOfB(client::AuthenticationConfig auth) {
    auto c = client::NewVivodaRezeClient({servedB_.endpoint}, true, true, auth, nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // Replaces some of the leader's recording services with real ones.
  std::function<void(LeaderServices&)> servicesOfA_;
  testing::MasterHarness harness_;
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  CancelContext servers_ = WithCancel(Context::Background());
  CancelFunc stopServers_ = servers_.cancel;
  Served servedA_, servedB_;
  MasterProcess* a_ = nullptr;
  MasterProcess* b_ = nullptr;
};

TEST_F(MasterInterfaceTest, AFollowerForwardsOverLoopbackWithTheCallersTokenOrAMasterJWT) {
  const Context ctx = Context::Background();
  // The bearer token given to the follower is the one the leader's recording service accepts, so
  // success here means the token travelled along with the forwarded call.
  auto endpoint = ClientOfB({.BearerToken = testing::RecordingServices::kValidToken})
                      ->Master()
                      .GetDirectMQTopicEndpoint(ctx, "ch", "db", "col", 1);
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  EXPECT_EQ(endpoint->Token, "channel-token");
  EXPECT_EQ(Count(a_->services->Journal(), "topic endpoint ch"), 1) << "answered by the leader";
  EXPECT_EQ(Count(b_->services->Journal(), "topic endpoint ch"), 0);

  // The leader, not the follower, finds the token invalid.
  auto refused =
      ClientOfB({.BearerToken = "not-issued"})->Master().GetDirectMQTopicEndpoint(ctx, "ch", "db", "col", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), 401)) << refused.error().Text();
  // The authentication event belongs to the leader's journal, while the log line below belongs to
  // the follower, which only saw its forwarded call refused.
  EXPECT_EQ(Count(a_->services->Journal(), "fire authentication"), 1);
  EXPECT_EQ(b_->logs->Count("Forwarding action failed because of unauthorized"), 1);

  // User and password end at the follower; the leader admits the master JWT
  // (its own server knows no basic authentication).
  auto tasks = ClientOfB({.UserName = "root", .Password = "root-pw"})->Master().Tasks(ctx);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 1u);
  // The ID shows whose list came back, since a task list made up by the follower would not hold
  // the leader's task.
  EXPECT_EQ(tasks->front().ID, "leader-task");
  auto prefix = ClientOfB({.JWTSecret = testing::kMasterSecret})->Master().ChannelPrefix(ctx);
  ASSERT_TRUE(prefix) << prefix.error().Text();
  EXPECT_EQ(*prefix, "dc1-");
}

TEST_F(MasterInterfaceTest, TheGateNamesWhyAMasterThatDoesNotLeadCannotForward) {
  // Called directly on the follower, without the context value that permits forwarding. The call
  // must fail at once with 503 rather than reach the leader.
  auto noHeader = b_->master->Tasks(Caller(harness_.ctx(), false, "t"));
  ASSERT_FALSE(noHeader);
  EXPECT_TRUE(client::IsStatusErrorWithCode(noHeader.error(), 503));
  EXPECT_EQ(noHeader.error().Text(), "request forwarding to leader is not allowed: service unavailable");

  // Masters that are not running: one still becoming leader, one that knows
  // no leader, one whose leader endpoint does not parse.
  SyncMasterConfig config = harness_.Config("http://127.0.0.1:7009");
  auto logs = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  // This master is built but never started, so it stays outside the running phase for the whole
  // test. Only its leader endpoint changes from case to case.
  auto c = NewSyncMaster(SyncMasterDependencies{.LogService = logs,
                                                .Cluster = harness_.NewLocalCluster(*logs),
                                                .Services = std::make_shared<testing::RecordingServices>()->Services(),
                                                .clock = &harness_.clock()},
                         config);
  ASSERT_TRUE(c) << c.error().Text();
  struct Case {
    std::string leader, text;
  };
  for (const Case& k :
       {Case{"http://127.0.0.1:7009", "master not in running phase but it is still a leader: http://127.0.0.1:7009"},
        Case{"", "master not in running phase and the list of endpoints is empty"},
        Case{"http://[bad", "master not in running phase and could not parse the leader URL: http://[bad"}}) {
    (*c)->setLeaderEndpoint(k.leader);
    auto r = (*c)->ChannelPrefix(Caller(harness_.ctx(), true, "t"));
    ASSERT_FALSE(r);
    // The specific reason comes first and the status text is appended to it, so a caller can read
    // the cause from the message as well as the kind of failure.
    EXPECT_EQ(r.error().Text(), k.text + ": service unavailable");
  }
  // Refusing to forward is not an authentication failure, so the follower reports no such event.
  EXPECT_EQ(b_->services->Entries("fire").size(), 0u);
}

TEST_F(MasterInterfaceTest, TheLeaderChecksDirectQueueCallersItself) {
  // The counter is reached through a global function and may already hold failures from elsewhere,
  // so the test compares the difference and not the absolute value.
  const double failures = metrics::AuthFailuresCounter().Value();
  auto invalid = a_->master->RenewDirectMQToken(Caller(harness_.ctx(), true, "not-issued"), "x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "unauthorized");
  EXPECT_EQ(a_->services->Entries("fire authentication").size(), 1u);

  // The caller counts as authenticated by "basic" but brings no token. That is refused with 401
  // too, yet it fires no authentication event, unlike the invalid token above.
  auto none = a_->master->RenewDirectMQToken(Caller(harness_.ctx(), true, std::nullopt, "basic"), "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(client::IsStatusErrorWithCode(none.error(), 401));
  EXPECT_EQ(a_->services->Entries("fire authentication").size(), 1u) << "no token, nothing to renew";
  // Both refusals count as failures, the invalid token and the missing one, although only the
  // first fired an event. The check stands before the certificate calls, so that those cannot
  // change the sum.
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), failures + 2);

  // A client certificate admits a topic-endpoint request, not a renewal.
  const Context cert = Caller(harness_.ctx(), true, std::nullopt, "client-cert");
  EXPECT_TRUE(a_->master->GetDirectMQTopicEndpoint(cert, "ch", "db", "col", 0));
  EXPECT_FALSE(a_->master->CloneDirectMQToken(cert, "x"));
  // Succeeds although forwarding is not allowed: the leader does the work itself and needs no such
  // permission.
  EXPECT_TRUE(a_->master->RenewDirectMQToken(
      Caller(harness_.ctx(), false, testing::RecordingServices::kValidToken), "x"));
  // A follower lets any token pass to the leader, which checks it.
  auto forwarded = b_->master->RenewDirectMQToken(Caller(harness_.ctx(), true, "not-issued-either"), "x");
  ASSERT_FALSE(forwarded);
  EXPECT_TRUE(client::IsStatusErrorWithCode(forwarded.error(), 401)) << forwarded.error().Text();
  // Two events in all: "not-issued" sent to the leader directly and "not-issued-either" sent
  // through the follower. The certificate caller's clone attempt carried no token and added none.
  EXPECT_EQ(a_->services->Entries("fire authentication").size(), 2u);
  EXPECT_EQ(b_->services->Entries("fire authentication").size(), 0u);
}

TEST_F(MasterInterfaceTest, TheLeaderAnswersMastersAndConfiguresWorkers) {
  // No token and no permission to forward are needed for the calls below, since each is put
  // directly to the leader.
  const Context ctx = Caller(harness_.ctx(), false);
  auto masters = a_->master->Masters(ctx);
  ASSERT_TRUE(masters) << masters.error().Text();
  ASSERT_FALSE(masters->empty());
  // Counted over the whole list, so that neither a list without a leader nor one with two can
  // pass. The endpoint is compared only for the entry marked as leader.
  int leaders = 0;
  for (const auto& m : *masters) {
    EXPECT_EQ(m.ID.size(), 8u);
    EXPECT_EQ(m.Version, testing::kProgramVersion);
    leaders += m.Leader ? 1 : 0;
    if (m.Leader) {
      EXPECT_EQ(m.Endpoint, servedA_.endpoint);
    }
  }
  EXPECT_EQ(leaders, 1);
  auto leader = a_->master->GetLeaderEndpoint(ctx);
  ASSERT_TRUE(leader);
  EXPECT_EQ(*leader, client::Endpoint({servedA_.endpoint}));

  auto configured = a_->master->ConfigureWorker(ctx, "https://worker7.example:8630");
  ASSERT_TRUE(configured) << configured.error().Text();
  EXPECT_EQ(configured->HTTPServer.Certificate, "CERT worker7.example");
  EXPECT_EQ(configured->HTTPServer.Key, "KEY worker7.example");
  EXPECT_EQ(configured->Cluster.JWTSecret, testing::kClusterSecret);
  // Three ways to be unusable: a URL without a port, a bare host name without a scheme, and an
  // IPv6 address whose bracket is never closed. Each must give 400, the caller's mistake, and not
  // a server error.
  for (const std::string bad : {"https://worker7.example", "worker7.example", "http://[::1"}) {
    SCOPED_TRACE(bad);
    auto r = a_->master->ConfigureWorker(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 400)) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("Invalid endpoint: ")) << r.error().Text();
  }
  auto task = a_->master->Task(ctx, "nope");
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().Text(), "task 'nope' not found");
}

TEST_F(MasterInterfaceTest, AFollowerForwardsSynchronizationOperationsAndHealthToTheLeader) {
  const Context ctx = Context::Background();
  auto b = ClientOfB({.JWTSecret = testing::kMasterSecret});
  auto shard = b->Master().SynchronizeShard(ctx, "db", "col", 3);
  ASSERT_TRUE(shard) << shard.error().Text();
  EXPECT_EQ(Count(a_->services->Journal(), "synchronize shard db col 3"), 1) << "done by the leader";
  // The follower's journal must stay empty, otherwise the operation could have run on both masters
  // and still satisfied the leader's count.
  EXPECT_TRUE(b_->services->Entries("synchronize shard").empty());

  // The health of the leader's synchronization, asked through its own route.
  auto health = b->Health(ctx);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(Count(a_->services->Journal(), "health"), 1);
  EXPECT_TRUE(b_->services->Entries("health").empty());

  // The same operation put to the follower directly, without permission to forward, is refused
  // with 503.
  auto refused = b_->master->SynchronizeShard(Caller(harness_.ctx(), false), "db", "col", 3);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), 503)) << refused.error().Text();
  auto status = b_->master->UpdateIncomingSynchronizationStatus(Caller(harness_.ctx(), false), {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(client::IsStatusErrorWithCode(status.error(), 503)) << status.error().Text();
  // This operation reports the refusal through a prefix of its own, so the caller learns that the
  // missing piece was a client to the leader, while the status stays 503.
  EXPECT_TRUE(status.error().Text().starts_with("could not get leader client: ")) << status.error().Text();
}

// Every other synchronization operation, asked of the follower over its REST
// server, reaches the leader's synchronization service with its arguments,
// and the leader's answer comes back to the caller.
TEST_F(MasterInterfaceTest, AFollowerForwardsEverySynchronizationOperationWithItsArguments) {
  const Context ctx = Context::Background();
  auto b = ClientOfB({.JWTSecret = testing::kMasterSecret});
  // A reference into the client b. The lambdas in the table use it later, so b must live until the
  // loop at the end has run.
  client::MasterAPI& m = b->Master();
  const client::SynchronizationRequest sync{.Source = client::Endpoint({"https://source.example:8629"}),
                                            .Force = false};
  const std::vector<client::SynchronizationShardStatusRequestEntry> report{
      {.RemoteID = "t1", .Database = "db", .Collection = "col", .ShardIndex = 6}};
  // Operations without a result have nothing to show but success, which becomes an empty string
  // and matches the empty answer in their cases.
  auto done = [](const Result<void>& r) -> Result<std::string> {
    if (!r) return Failure(r.error());
    return std::string();
  };
  struct Case {
    std::string name;
    std::function<Result<std::string>()> call;
    std::string journal;  // what the leader's service was asked
    std::string answer;   // what the caller learns of the answer
  };
  // The arguments differ between neighbouring operations (shards 3 to 7, channels c5/d5 and
  // c7/d7), so a call routed to the wrong operation, or with swapped arguments, leaves a different
  // journal entry. A new case needs an entry that no other case writes, because the journal is not
  // cleared in between.
  const std::vector<Case> cases = {
      {"Status",
       [&] { return Said(m.Status(ctx, client::GetSyncStatusDetailsFull), [](auto& i) { return First(i.Source); }); },
       "status full", "http://recorded-source:8629"},
      {"CheckCompatibility",
       [&] { return Said(m.CheckCompatibility(ctx, sync), [](auto& c) { return First(c.Warnings); }); },
       "check compatibility https://source.example:8629", "recorded warning"},
      {"GetClusterConfiguration",
       [&] { return Said(m.GetClusterConfiguration(ctx), [](auto& c) { return std::to_string(c.DBServersCount); }); },
       "cluster configuration", "7"},
      {"Synchronize", [&] { return done(m.Synchronize(ctx, sync)); }, "synchronize https://source.example:8629", ""},
      {"CancelSynchronization",
       [&] {
         return Said(m.CancelSynchronization(
                         ctx, {.Force = true, .TargetServerMode = quorvex::v2::sorveldb::shared::ServerModeReadOnly}),
                     [](auto& r) { return r.Message + (r.Aborted ? " aborted" : ""); });
       },
       "cancel synchronization readonly force", "recorded aborted"},
      {"CreateSynchronizationBarrier", [&] { return done(m.CreateSynchronizationBarrier(ctx)); }, "create barrier", ""},
      {"CancelSynchronizationBarrier", [&] { return done(m.CancelSynchronizationBarrier(ctx)); }, "cancel barrier", ""},
      {"GetSynchronizationBarrierStatus",
       [&] {
         return Said(m.GetSynchronizationBarrierStatus(ctx),
                     [](auto& s) { return std::to_string(s.InSyncShards) + "/" + std::to_string(s.NotInSyncShards); });
       },
       "barrier status", "5/2"},
      {"ResetShardSynchronization", [&] { return done(m.ResetShardSynchronization(ctx, "db", "col", 3)); },
       "reset shard db col 3", ""},
      {"CancelSynchronizeShard", [&] { return done(m.CancelSynchronizeShard(ctx, "db", "col", 4)); },
       "cancel shard db col 4", ""},
      {"SynchronizeShardStatus", [&] { return done(m.SynchronizeShardStatus(ctx, report)); },
       "shard status t1:db col 6", ""},
      {"UpdateIncomingSynchronizationStatus",
       [&] { return done(m.UpdateIncomingSynchronizationStatus(ctx, {.TotalNumberOfShards = 12})); },
       "incoming status 12", ""},
      {"OutgoingSynchronization",
       [&] {
         // Only success is checked here: the value of the answer is dropped and an empty string
         // takes its place.
         return Said(
             m.OutgoingSynchronization(ctx, {.ID = "t1", .Target = client::Endpoint({"https://target.example:8629"})}),
             [](auto&) { return std::string(); });
       },
       "outgoing t1 https://target.example:8629", ""},
      {"CancelOutgoingSynchronization", [&] { return done(m.CancelOutgoingSynchronization(ctx, "t1", "readonly")); },
       "cancel outgoing t1 readonly", ""},
      {"CreateOutgoingSynchronizationBarrier", [&] { return done(m.CreateOutgoingSynchronizationBarrier(ctx, "t1")); },
       "create outgoing barrier t1", ""},
      {"CancelOutgoingSynchronizationBarrier", [&] { return done(m.CancelOutgoingSynchronizationBarrier(ctx, "t1")); },
       "cancel outgoing barrier t1", ""},
      {"OutgoingSynchronizeShard",
       [&] {
         return done(
             m.OutgoingSynchronizeShard(ctx, "t1", "db", "col", 5, {.Channels = {.Control = "c5", .Data = "d5"}}));
       },
       "outgoing shard t1 db col 5 c5 d5", ""},
      {"CancelOutgoingSynchronizeShard",
       [&] { return done(m.CancelOutgoingSynchronizeShard(ctx, "t1", "db", "col", 5)); },
       "cancel outgoing shard t1 db col 5", ""},
      {"OutgoingSynchronizeShardStatus", [&] { return done(m.OutgoingSynchronizeShardStatus(ctx, report)); },
       "outgoing shard status t1:db col 6", ""},
      {"OutgoingResetShardSynchronization",
       [&] { return done(m.OutgoingResetShardSynchronization(ctx, "t1", "db", "col", 7, "c7", "d7")); },
       "outgoing reset shard t1 db col 7 c7 d7", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto answer = k.call();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, k.answer);
    // Exactly one, so a call that was repeated on its way to the leader fails as surely as one
    // that never arrived.
    EXPECT_EQ(Count(a_->services->Journal(), k.journal), 1) << "done once, by the leader";
    EXPECT_EQ(Count(b_->services->Journal(), k.journal), 0);
  }
}

// The leader's real token service: the tokens it issues are stored in the
// agency, which is where a follower looks them up.
class FollowerTokenTest : public MasterInterfaceTest {
 protected:
  // Runs before SetUp, which hands servicesOfA_ to the leader. tokens_ is already built by then,
  // since member initializers run before the constructor body. The leader and the test thus share
  // one token service.
  FollowerTokenTest() {
    servicesOfA_ = [this](LeaderServices& s) { s.directMQ = tokens_; };
  }

  // Returns an empty string on failure, because gtest's fatal assertions cannot be used in a
  // function that returns a value. Callers have to check for it before using the token.
  std::string Issue() {
    auto issued = tokens_->CreateDirectMQToken(harness_.ctx());
    EXPECT_TRUE(issued) << issued.error().Text();
    return issued ? issued->Token : std::string();
  }

  std::shared_ptr<directMQService> tokens_ = std::make_shared<directMQService>();
};

TEST_F(FollowerTokenTest, PeersWithALeadersTokenKeepWorkingAndAStrangerLearnsNothing) {
  const Context ctx = Context::Background();
  const std::string token = Issue();
  ASSERT_FALSE(token.empty());

  // The peer's token on the follower: the master endpoints (answered by the
  // follower), the master list and a renewal (both answered by the leader).
  auto peer = ClientOfB({.BearerToken = token});
  auto endpoints = peer->Master().GetEndpoints(ctx, false);
  ASSERT_TRUE(endpoints) << endpoints.error().Text();
  EXPECT_TRUE(endpoints->Contains(servedA_.endpoint));
  auto masters = peer->Master().Masters(ctx);
  ASSERT_TRUE(masters) << masters.error().Text();
  EXPECT_EQ(std::count_if(masters->begin(), masters->end(),
                          [&](const client::MasterInfo& i) { return i.Leader && i.Endpoint == servedA_.endpoint; }),
            1);
  // The token is both the credential and the thing to be renewed. Renewal hands back the same
  // string, so a peer need not change what it sends.
  auto renewed = peer->Master().RenewDirectMQToken(ctx, token);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->Token, token);

  // A token nobody issued: refused before any operation runs, and the
  // refusal names no master.
  ASSERT_TRUE(NewHexToken());
  auto stranger = ClientOfB({.BearerToken = *NewHexToken()});
  // Both calls are made while this list is built, before the loop starts. They cover a route the
  // follower answers itself and one it would forward.
  for (const auto& [route, error] :
       std::vector<std::pair<std::string, Error>>{{"endpoints", ErrorOf(stranger->Master().GetEndpoints(ctx, false))},
                                                  {"masters", ErrorOf(stranger->Master().Masters(ctx))}}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(error);
    EXPECT_TRUE(client::IsStatusErrorWithCode(error, 401)) << error.Text();
    EXPECT_EQ(error.Text().find("127.0.0.1"), std::string::npos) << error.Text();
  }
  EXPECT_EQ(b_->logs->Count("Forwarding"), 0) << "a stranger's call reaches no leader";
}

TEST_F(FollowerTokenTest, AFollowerJudgesATokenByTheStoredListNotByWhatItSawBefore) {
  const Context ctx = Context::Background();
  const std::string expiring = Issue();
  const std::string revoked = Issue();
  // Admits both tokens once, so the follower has seen them as valid. Without this step the
  // refusals below would not show that it forgets such earlier answers.
  for (const auto& token : {expiring, revoked}) {
    auto admitted = ClientOfB({.BearerToken = token})->Master().GetEndpoints(ctx, false);
    ASSERT_TRUE(admitted) << admitted.error().Text();
  }

  // Stored as expired a second ago, and removed from the list: the leader
  // still holds both in memory, the follower admits neither.
  auto past = json::Write(DirectMQToken{.ExpiresAt = record::Timestamp::FromTime(harness_.clock().Now() - seconds(1))});
  ASSERT_TRUE(past) << past.error().Text();
  // Both changes go straight to the agency, past the token service, which therefore keeps its old
  // view of the tokens.
  harness_.AgencySet(directMQTokensKeyTokens.CreateSubKey({expiring}), *past);
  harness_.AgencyDelete(directMQTokensKeyTokens.CreateSubKey({revoked}));
  for (const auto& token : {expiring, revoked}) {
    auto refused = ClientOfB({.BearerToken = token})->Master().GetEndpoints(ctx, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), 401)) << refused.error().Text();
  }
  EXPECT_TRUE(tokens_->IsDirectMQTokenValid(revoked)) << "the leader's memory is not what the follower asks";
}

// The leader with its real worker service: workers register over HTTP with
// the leader and with the follower, which passes the registration on.
class WorkerRegistrationTest : public MasterInterfaceTest {
 protected:
  // The worker service is created when the leader's services are put together, and the test keeps
  // no handle to it; it sees the service's work only through answers, connections and logs.
  WorkerRegistrationTest() {
    servicesOfA_ = [](LeaderServices& s) { s.workers = std::make_shared<workerService>(); };
  }

  // Registers a worker at the silent peer through a master, without a
  // thread of the test waiting; the answer joins answers_.
  void RegisterAt(client::API& master, int worker) {
    // The callback holds its own share of the answers and not the fixture, so an answer that
    // arrives late still finds valid memory.
    master.Master().RegisterWorkerAsync(
        Context::Background(), silent_->Endpoint(), fmt::format("token-{}", worker), fmt::format("host-{}", worker), "",
        [answers = answers_](Result<client::WorkerRegistrationResponse> r) {
          std::lock_guard lock(answers->mu);
          answers->got.push_back(std::move(r));
        });
  }
  // Takes the mutex itself, so it must not be called while the caller holds that lock: std::mutex
  // is not recursive.
  size_t Answered() {
    std::lock_guard lock(answers_->mu);
    return answers_->got.size();
  }

  // Filled from callbacks outside the test's thread, so got may be touched only with mu held.
  struct Answers {
    std::mutex mu;
    std::vector<Result<client::WorkerRegistrationResponse>> got;
  };
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
  // A peer that failed to start leaves a null pointer, which the test checks before its first use.
  std::unique_ptr<testing::SilentPeer> silent_ = [] {
    auto p = testing::SilentPeer::Start();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }();
};

TEST_F(WorkerRegistrationTest, RegistrationsOfUnreachableWorkersHoldNoThreadAndEachIsAnsweredAfterAMinute) {
  ASSERT_TRUE(silent_);
  auto viaLeader = client::NewVivodaRezeClient({servedA_.endpoint}, true, true,
                                               {.JWTSecret = testing::kMasterSecret}, nullptr);
  ASSERT_TRUE(viaLeader) << viaLeader.error().Text();
  auto viaFollower = ClientOfB({.JWTSecret = testing::kMasterSecret});
  // Once each way first, so that the clients, their connections and the
  // follower's client to the leader exist before the count.
  RegisterAt(**viaLeader, -1);
  RegisterAt(*viaFollower, -2);
  ASSERT_TRUE(Eventually([&] { return silent_->Connections() == 2; }));
  // The answers leave once the minute has passed on the clock, but reach the
  // test over sockets (through the follower, twice) that no parked check
  // covers: they are awaited in real time, with the clock standing still.
  (void)harness_.AdvanceUntil([] { return false; }, seconds(60));
  ASSERT_TRUE(Eventually([&] { return Answered() == 2; }));
  // Read after the first minute, because renewed attempts in that minute may have opened more
  // connections than the first two.
  const size_t taken = silent_->Connections();

  // One after the other, each sent once the last one reached the worker:
  // a registration that held a thread while it waited would leave one
  // (two through the follower) behind.
  const size_t before = runtime::testing::ThreadsOfThisProcess();
  constexpr int kWorkers = 100;
  for (int i = 0; i < kWorkers; ++i) {
    RegisterAt(i % 2 == 0 ? **viaLeader : *viaFollower, i);
    // The exact count holds only while the clock stands still: no attempt times out and is
    // repeated, so registration i brings the total to taken + i + 1.
    ASSERT_TRUE(Eventually([&] { return silent_->Connections() == taken + i + 1; })) << i;
  }
  const size_t during = runtime::testing::ThreadsOfThisProcess();
  // Half of the 100 registrations go each way. With held threads that would be 50 + 2 × 50 = 150
  // more, far above the margin of 25, which leaves room for ordinary fluctuation.
  EXPECT_LT(during, before + 25) << "threads before: " << before;

  // The first attempts end after 30 s, the second ones with the minute.
  (void)harness_.AdvanceUntil([] { return false; }, seconds(59));
  // Still the two warm-up answers: at 59 s none of the hundred may have been given up.
  EXPECT_EQ(Answered(), 2u) << "answered before the minute was over";
  // The sixtieth second ends the waiting for all of them, which brings the answers to 2 + 100 =
  // 102.
  harness_.clock().Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return Answered() == 2 + kWorkers; }));
  // Taken only after the wait above, which locks the same mutex for every look at the count.
  std::lock_guard lock(answers_->mu);
  for (const auto& r : answers_->got) EXPECT_FALSE(r) << "a silent worker registered";
  // The leader logs one failure for each registration, not for each attempt, and this includes
  // those that came through the follower: 102 in total.
  EXPECT_EQ(a_->logs->Count("Role callback to worker failed. Check network"), 2 + kWorkers);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
