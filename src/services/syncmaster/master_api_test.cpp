#include <gtest/gtest.h>

#include <thread>

#include "client/client_master_api.h"
#include "client/client_rest.h"
#include "client/status_error.h"
#include "metrics/metrics.h"
#include "services/server/context.h"
#include "services/server/server.h"
#include "services/syncmaster/sync_master.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/harness.h"
#include "services/syncmaster/testing/master_relay.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::Eventually;
using testing::MasterProcess;

Context Caller(const Context& parent, bool allowForward, std::optional<std::string> token = {},
               std::string authType = "token") {
  Context ctx = WithValue(parent, server::keys::ctxAuthTypeKey, std::move(authType));
  if (allowForward) ctx = WithValue(ctx, server::keys::ctxAllowForwardRequestKey, std::string("true"));
  if (token) ctx = WithValue(ctx, server::keys::ctxAuthTokenKey, *token);
  return ctx;
}

int Count(const std::vector<std::string>& journal, const std::string& entry) {
  return static_cast<int>(std::count(journal.begin(), journal.end(), entry));
}

// Two masters on one emulated agency, each behind its own REST server on a
// loopback port: A leads, B follows.
class MasterInterfaceTest : public ::testing::Test {
 protected:
  struct Served {
    std::shared_ptr<testing::MasterRelay> relay = std::make_shared<testing::MasterRelay>();
    std::shared_ptr<server::Server> server;
    std::thread thread;
    std::string endpoint;
  };

  void SetUp() override {
    ASSERT_TRUE(Serve(servedA_, /*basicAuth=*/false));
    ASSERT_TRUE(Serve(servedB_, /*basicAuth=*/true));
    a_ = &harness_.AddMaster(servedA_.endpoint);
    ASSERT_TRUE(harness_.AdvanceUntil([&] { return a_->master->IsLeaderRunning(); }));
    b_ = &harness_.AddMaster(servedB_.endpoint);
    ASSERT_TRUE(harness_.AdvanceUntil([&] { return b_->master->getLeaderEndpoint() == servedA_.endpoint; }));
    ASSERT_FALSE(b_->master->IsLeaderRunning());
    servedA_.relay->SetTarget(a_->master);
    servedB_.relay->SetTarget(b_->master);
  }

  void TearDown() override {
    stopServers_();
    for (auto* s : {&servedA_, &servedB_}) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  bool Serve(Served& s, bool basicAuth) {
    server::ServerConfig config;
    config.DisableTLS = true;
    config.Address = "127.0.0.1:0";
    config.Role = client::RoleMaster;
    config.JWTSecret = testing::kMasterSecret;
    server::ServerDependencies deps;
    deps.LogService = logs_;
    deps.Master = s.relay;
    if (basicAuth) {
      deps.VerifyBasicAuth = [this](std::string_view user, std::string_view password) {
        return b_->master->VerifyBasicAuth(std::string(user), std::string(password));
      };
    }
    s.server = std::make_shared<server::Server>(config, deps);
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
  EXPECT_EQ(Count(a_->services->Journal(), "fire authentication"), 1);
  EXPECT_EQ(b_->logs->Count("Forwarding action failed because of unauthorized"), 1);

  // User and password end at the follower; the leader admits the master JWT
  // (its own server knows no basic authentication).
  auto tasks = ClientOfB({.UserName = "root", .Password = "root-pw"})->Master().Tasks(ctx);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().ID, "leader-task");
  auto prefix = ClientOfB({.JWTSecret = testing::kMasterSecret})->Master().ChannelPrefix(ctx);
  ASSERT_TRUE(prefix) << prefix.error().Text();
  EXPECT_EQ(*prefix, "dc1-");
}

TEST_F(MasterInterfaceTest, TheGateNamesWhyAMasterThatDoesNotLeadCannotForward) {
  auto noHeader = b_->master->Tasks(Caller(harness_.ctx(), false, "t"));
  ASSERT_FALSE(noHeader);
  EXPECT_TRUE(client::IsStatusErrorWithCode(noHeader.error(), 503));
  EXPECT_EQ(noHeader.error().Text(), "request forwarding to leader is not allowed: service unavailable");

  // Masters that are not running: one still becoming leader, one that knows
  // no leader, one whose leader endpoint does not parse.
  SyncMasterConfig config = harness_.Config("http://127.0.0.1:7009");
  auto logs = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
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
    EXPECT_EQ(r.error().Text(), k.text + ": service unavailable");
  }
  EXPECT_EQ(b_->services->Entries("fire").size(), 0u);
}

TEST_F(MasterInterfaceTest, TheLeaderChecksDirectQueueCallersItself) {
  const double failures = metrics::AuthFailuresCounter().Value();
  auto invalid = a_->master->RenewDirectMQToken(Caller(harness_.ctx(), true, "not-issued"), "x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "unauthorized");
  EXPECT_EQ(a_->services->Entries("fire authentication").size(), 1u);

  auto none = a_->master->RenewDirectMQToken(Caller(harness_.ctx(), true, std::nullopt, "basic"), "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(client::IsStatusErrorWithCode(none.error(), 401));
  EXPECT_EQ(a_->services->Entries("fire authentication").size(), 1u) << "no token, nothing to renew";
  EXPECT_EQ(metrics::AuthFailuresCounter().Value(), failures + 2);

  // A client certificate admits a topic-endpoint request, not a renewal.
  const Context cert = Caller(harness_.ctx(), true, std::nullopt, "client-cert");
  EXPECT_TRUE(a_->master->GetDirectMQTopicEndpoint(cert, "ch", "db", "col", 0));
  EXPECT_FALSE(a_->master->CloneDirectMQToken(cert, "x"));
  EXPECT_TRUE(a_->master->RenewDirectMQToken(
      Caller(harness_.ctx(), false, testing::RecordingServices::kValidToken), "x"));
  // A follower lets any token pass to the leader, which checks it.
  auto forwarded = b_->master->RenewDirectMQToken(Caller(harness_.ctx(), true, "not-issued-either"), "x");
  ASSERT_FALSE(forwarded);
  EXPECT_TRUE(client::IsStatusErrorWithCode(forwarded.error(), 401)) << forwarded.error().Text();
  EXPECT_EQ(a_->services->Entries("fire authentication").size(), 2u);
  EXPECT_EQ(b_->services->Entries("fire authentication").size(), 0u);
}

TEST_F(MasterInterfaceTest, TheLeaderAnswersMastersAndConfiguresWorkers) {
  const Context ctx = Caller(harness_.ctx(), false);
  auto masters = a_->master->Masters(ctx);
  ASSERT_TRUE(masters) << masters.error().Text();
  ASSERT_FALSE(masters->empty());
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
  EXPECT_TRUE(b_->services->Entries("synchronize shard").empty());

  // The health of the leader's synchronization, asked through its own route.
  auto health = b->Health(ctx);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(Count(a_->services->Journal(), "health"), 1);
  EXPECT_TRUE(b_->services->Entries("health").empty());

  auto refused = b_->master->SynchronizeShard(Caller(harness_.ctx(), false), "db", "col", 3);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), 503)) << refused.error().Text();
  auto status = b_->master->UpdateIncomingSynchronizationStatus(Caller(harness_.ctx(), false), {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(client::IsStatusErrorWithCode(status.error(), 503)) << status.error().Text();
  EXPECT_TRUE(status.error().Text().starts_with("could not get leader client: ")) << status.error().Text();
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
