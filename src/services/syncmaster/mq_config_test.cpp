/*
 * Runs the token handling of the sync service against one fake HTTP peer that plays both the
 * source's masters and its queue. Each test puts the service into a state, calls one of its
 * methods and then checks the stored token, its expiry and the requests the peer received. Time
 * comes from a manual clock in the test bed, so expiries can be compared exactly and moved past by
 * advancing it. The certificate test is the exception: it first has to bring that clock to real
 * time.
 */
#include <gtest/gtest.h>

#include "certificates/testing/test_material.h"
#include "client/status_error.h"
#include "services/syncmaster/metrics.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/fake_topics.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::mq_config_test {
namespace {

using namespace std::chrono_literals;
using client::SyncStatus;
using httpclient::testing::Answer;
using httpclient::testing::FakePeer;

constexpr const char* kRenewPath = "/_api/mq/direct/token/renew";

// A target's leader whose source (masters and queue) is one fake peer.
class MQConfigTest : public ::testing::Test {
 protected:
  // The default answers let each step succeed; a test that needs a refusal replaces one answer.
  // Each token has its own text ("renewed", "fresh", "own-token"), so the held token tells which
  // path was taken.
  void SetUp() override {
    auto peer = FakePeer::Start();
    ASSERT_TRUE(peer) << peer.error().Text();
    source_ = std::move(*peer);
    // The peer names itself as the only endpoint, so the client still talks to it after the
    // endpoints are synchronized, which happens before each renewal.
    source_->On("GET", "/_api/endpoints", Answer::JSON(200, R"({"endpoints":[")" + source_->URL() + R"("]})"));
    // Times to live are in nanoseconds on the wire: 7200000000000 is 2 h, and 3600000000000 in the
    // next answer is 1 h.
    source_->On("POST", kRenewPath, Answer::JSON(200, R"({"token":"renewed","token-ttl":7200000000000})"));
    source_->On("GET", "/_api/mq/config",
                Answer::JSON(200, R"({"endpoints":[")" + source_->URL() +
                                      R"("],"authentication":{"clientToken":"fresh"},"token-ttl":3600000000000})"));
    source_->On("PUT", "/_api/mq/config", Answer::JSON(200, "{}"));
    client::MessageQueueConfigExt own;
    own.Config.Authentication.Client.ClientToken = "own-token";
    // Longer than the other two, so that the source's token can be recreated several times while
    // this one is still valid.
    own.TokenTTL = 24h;
    topics_.SetConfig(own);
    ASSERT_TRUE(bed_.Init([this](synchronizationServiceConfig& c) { c.mq = &topics_; }));
  }

  // The incoming side in status, holding the source's token with this much left
  // (nullopt: unknown expiry).
  void Incoming(const std::string& status, std::optional<Duration> left) {
    // A failed ASSERT in a helper leaves the helper, not the test that called it; the checks that
    // follow in the test would then fail as well.
    ASSERT_TRUE(bed_.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.ClusterID = "Target";
      s.Incoming.Status = SyncStatus(status);
      s.Incoming.Request.Source = {source_->URL()};
      s.Incoming.RemoteMQConfig.Config.Endpoints = {source_->URL()};
      s.Incoming.RemoteMQConfig.Config.Authentication.Client.ClientToken = "stored";
      // The default value stands for an expiry nobody knows, as after a change of leader.
      s.Incoming.RemoteMQConfig.Expiration =
          left ? NewClientTokenExpiration(bed_.harness.clock().Now(), *left) : ClientTokenExpiration{};
      return ShardChanges{};
    }));
  }
  size_t Calls(const char* method, const char* path) { return source_->RequestsTo(method, path).size(); }
  std::string HeldToken() {
    return bed_.service.CloneState().Incoming.RemoteMQConfig.Config.Authentication.Client.ClientToken;
  }

  testing::SyncBed bed_;
  testing::FakeTopics topics_;
  std::unique_ptr<FakePeer> source_;
};

TEST_F(MQConfigTest, TheIncomingTokenIsRenewedWhenLessThanTwoHoursAreLeft) {
  struct Case {
    const char* name;
    std::optional<Duration> left;
    bool renewed;
  };
  // The first two cases lie one minute on either side of the 2 h limit. The third shows that an
  // unknown expiry is treated as due, not as endless.
  for (const auto& c : {Case{"2 h 1 min left", 2h + 1min, false}, Case{"1 h 59 min left", 1h + 59min, true},
                        Case{"unknown expiry", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    // Also puts the token back to "stored"; otherwise the "renewed" of one case would still be
    // held in the next.
    Incoming("running", c.left);
    source_->ClearRequests();
    ASSERT_TRUE(bed_.service.updateIncomingSynchronizationDirectMQToken(bed_.harness.ctx()));
    EXPECT_EQ(Calls("POST", kRenewPath), c.renewed ? 1u : 0u);
    EXPECT_EQ(HeldToken(), c.renewed ? "renewed" : "stored");
    if (c.renewed) {
      // The 2 h come from the peer's answer, not from the time that was left. Exact equality works
      // because the clock stands still between the call and this line.
      EXPECT_EQ(bed_.service.CloneState().Incoming.RemoteMQConfig.Expiration,
                NewClientTokenExpiration(bed_.harness.clock().Now(), 2h));
    }
  }
  // An inactive side renews nothing.
  Incoming("inactive", std::nullopt);
  // The expiry is unknown here, so a running side would renew. With no request at all, it must be
  // the status that stopped it.
  source_->ClearRequests();
  ASSERT_TRUE(bed_.service.updateIncomingSynchronizationDirectMQToken(bed_.harness.ctx()));
  EXPECT_EQ(source_->RequestCount(), 0u);
}

TEST_F(MQConfigTest, ARefusedRenewalRecreatesTheSourceConfigurationAndPushesTheOwnTokenWhenItsExpiryPassed) {
  source_->On("POST", kRenewPath, Answer::JSON(401, R"({"error":"unauthorized"})"));
  // An unknown expiry makes the renewal due, so the 401 is actually met and the path through
  // recreateTokens is taken.
  Incoming("running", std::nullopt);
  ASSERT_TRUE(bed_.service.updateIncomingSynchronizationDirectMQToken(bed_.harness.ctx()));
  EXPECT_EQ(HeldToken(), "fresh");
  EXPECT_EQ(bed_.service.CloneState().Incoming.RemoteMQConfig.Expiration,
            NewClientTokenExpiration(bed_.harness.clock().Now(), 1h));
  auto pushes = source_->RequestsTo("PUT", "/_api/mq/config");
  ASSERT_EQ(pushes.size(), 1u) << "the own expiry is unknown on a new leader";
  // The ID is the cluster ID set by Incoming, and 86400000000000 ns are the 24 h given to the own
  // token in SetUp.
  EXPECT_EQ(pushes[0].body, R"({"id":"Target","token":"own-token","token-ttl":86400000000000})");

  // Refused again within the own token's life: recreated, not pushed.
  Incoming("running", std::nullopt);
  ASSERT_TRUE(bed_.service.updateIncomingSynchronizationDirectMQToken(bed_.harness.ctx()));
  // The requests are not cleared in this test, so the counts add up: two refusals have fetched the
  // configuration twice, while the one push is still that of the first round.
  EXPECT_EQ(Calls("GET", "/_api/mq/config"), 2u);
  EXPECT_EQ(Calls("PUT", "/_api/mq/config"), 1u);

  // Once the own token's expiry passed it is pushed again.
  bed_.harness.clock().Advance(25h);
  Incoming("running", std::nullopt);
  ASSERT_TRUE(bed_.service.updateIncomingSynchronizationDirectMQToken(bed_.harness.ctx()));
  EXPECT_EQ(Calls("PUT", "/_api/mq/config"), 2u);
}

TEST_F(MQConfigTest, TokensAreRecreatedOnlyWhileTheIncomingSideSynchronizes) {
  for (const char* status : {"initializing", "cancelling", "failed", "inactive"}) {
    SCOPED_TRACE(status);
    Incoming(status, 1h);
    source_->ClearRequests();
    // Forced, so that the hour left on the token cannot be what stops the call; the refusal has to
    // come from the status.
    auto r = bed_.service.recreateTokens(bed_.harness.ctx(), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 412));
    EXPECT_EQ(r.error().Text(),
              "recreate token works only on incoming DC with status running or initial-sync: precondition failed");
    // The refusal has to come before the source is asked for a new token, not after.
    EXPECT_EQ(source_->RequestCount(), 0u);
  }
}

TEST_F(MQConfigTest, TargetsPushTokensAndTasksGetChildTokens) {
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();
  auto unknown = svc.UpdateMessageQueue(ctx, {.ID = "T9", .Token = "t", .TokenTTL = 1h});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(client::IsStatusErrorWithCode(unknown.error(), 404));
  EXPECT_EQ(unknown.error().Text(), R"(failed to update outgoing state: no synchronization is configured for target "T9": not found)");

  // The target starts without a token, so the "pushed" checked below can only come from the
  // request.
  ASSERT_TRUE(bed_.Update(false, [&](SynchronizationState& s) -> Result<ShardChanges> {
    (void)s.AddTarget({.ID = "T1", .MessageQueueConfig = {.Endpoints = {source_->URL()}}});
    return ShardChanges{};
  }));
  ASSERT_TRUE(svc.UpdateMessageQueue(ctx, {.ID = "T1", .Token = "pushed", .TokenTTL = 3h}));
  auto target = svc.cloneOutgoingTarget("T1");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->Request.MessageQueueConfig.Authentication.Client.ClientToken, "pushed");
  EXPECT_EQ(target->Expiration, NewClientTokenExpiration(bed_.harness.clock().Now(), 3h));

  source_->On("POST", "/_api/mq/direct/token/clone", Answer::JSON(200, R"({"token":"child","token-ttl":60000000000})"));
  auto forTask = svc.RemoteMessageQueueConfig(ctx, "T1");
  ASSERT_TRUE(forTask) << forTask.error().Text();
  EXPECT_EQ(forTask->Authentication.Client.ClientToken, "child");
  // The child went to the task alone. Were it stored, the next task would get a child of a child,
  // bound to the shorter life of 1 min.
  EXPECT_EQ(svc.cloneOutgoingTarget("T1")->Request.MessageQueueConfig.Authentication.Client.ClientToken, "pushed");

  // The incoming side without a token: answered as stored, nobody asked.
  source_->ClearRequests();
  // This test never calls Incoming, so the empty ID leads to a configuration still at its
  // defaults, and without a token no client is needed.
  auto incoming = svc.RemoteMessageQueueConfig(ctx, "");
  ASSERT_TRUE(incoming);
  EXPECT_EQ(*incoming, client::MessageQueueConfig{});
  EXPECT_EQ(source_->RequestCount(), 0u);
  auto missing = svc.RemoteMessageQueueConfig(ctx, "T7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "getMessageQueueConfig failed: unknown target 'T7'");
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::mq_config_test

namespace vivodareze::services::syncmaster::mq_config_test {
namespace {

TEST_F(MQConfigTest, TheCertificateGaugeCountsWholeDaysLeft) {
  // A client certificate valid for 36 h from now (real time); the manual
  // clock is moved to the same moment.
  auto cert = certificates::testing::IssueLeaf({.CommonName = "target", .ValidFor = 36h, .IsClientAuth = true});
  auto& clock = bed_.harness.clock();
  // Advance takes a distance, not a moment, so the difference between real time and the manual
  // clock is passed. Without this step the certificate's real dates would be measured against an
  // unrelated time.
  clock.Advance(std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()) -
                clock.Now().time_since_epoch());
  ASSERT_TRUE(bed_.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = SyncStatus("running");
    s.Incoming.Request.Authentication.Client.ClientCertificate = cert.Certificate;
    s.Incoming.Request.Authentication.Client.ClientKey = cert.Key;
    s.Incoming.Request.Authentication.CACertificate = certificates::testing::RootCA().Certificate;
    return ShardChanges{};
  }));
  // The gauge belongs to the process, not to this fixture, so its value is read only after an
  // update made here.
  auto& gauge = *PackageMetrics().synchronizationClientCertificateExpirationDays;
  bed_.service.updateIncomingSynchronizationTLSExpiration(bed_.harness.ctx());
  // A little real time may have passed since the certificate was issued, but 36 and 35 whole hours
  // both give 1 day.
  EXPECT_EQ(gauge.Value(), 1);
  // 36 h - 66 h leaves 30 h past the end, which gives -1. Rounding down would give -2, so this
  // value also pins the cut toward zero.
  clock.Advance(66h);
  bed_.service.updateIncomingSynchronizationTLSExpiration(bed_.harness.ctx());
  EXPECT_EQ(gauge.Value(), -1);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::mq_config_test
