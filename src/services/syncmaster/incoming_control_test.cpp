/*
 * Exercises the target's side of a synchronization: requests are stored or refused, cancellations
 * are recorded, and barriers count the shards that are in sync. SetUp starts two fake HTTP peers,
 * then the bed, and then reads this cluster's own configuration, which SourceIs sends back as the
 * source's answer, so the two sides agree except where a test changes a field. Tests that need an
 * active incoming side call Synchronize first, because the cluster ID it makes is part of the
 * barrier paths they register on the source. Shard states are written straight into the state by
 * AddShards. The last test drives barrierEvidence alone, without a bed.
 */
#include <gtest/gtest.h>

#include "client/client_cache.h"
#include "client/status_error.h"
#include "certificates/testing/test_material.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/fake_topics.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::incoming_control_test {
namespace {

using client::SyncStatus;
using httpclient::testing::Answer;
using httpclient::testing::FakePeer;
using Writes = std::vector<std::vector<std::string>>;

// Returns null after a non-fatal failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. SetUp turns the null into a fatal failure.
std::unique_ptr<FakePeer> StartPeer() {
  auto peer = FakePeer::Start();
  EXPECT_TRUE(peer) << peer.error().Text();
  return peer ? std::move(*peer) : nullptr;
}

// A target's leader on an emulated cluster, a fake source master and a fake
// peer for its own masters.
class IncomingControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = StartPeer();
    own_ = StartPeer();
    ASSERT_TRUE(source_ && own_);
    // The source names its own URL as its one endpoint, so a client that takes over this list
    // keeps talking to the same fake.
    source_->On("GET", "/_api/endpoints", Answer::JSON(200, R"({"endpoints":[")" + source_->URL() + R"("]})"));
    // The first test looks for this endpoint and this token again in the stored RemoteMQConfig, so
    // the values here and there must change together.
    source_->On("GET", "/_api/mq/config",
                Answer::JSON(200, R"({"endpoints":["https://src-mq:8629"],"authentication":{"clientToken":"srctok",)"
                                  R"("caCertificate":"src-ca"},"token-ttl":3600000000000})"));
    own_->On("GET", "/_api/masters", Answer::JSON(200, R"({"masters":[{"id":"own1","endpoint":"https://own:8629",)"
                                                       R"("leader":true,"version":"2.19.1"}]})"));
    // The callback reads bed_.cluster, so it relies on Init having made the cluster before it
    // calls back.
    ASSERT_TRUE(bed_.Init([this](synchronizationServiceConfig& c) {
      c.mq = &topics_;
      c.database = bed_.cluster->Client();
    }));
    auto own = bed_.clientCache->GetClient(client::ExternalEndpoints({own_->URL()}, true), {}, false);
    ASSERT_TRUE(own) << own.error().Text();
    ownMasters_ = *own;
    // The configuration comes from the service under test rather than from a literal, so the
    // source built from it matches the target in the fields no test touches.
    auto local = bed_.service.GetClusterConfiguration(bed_.harness.ctx(), *ownMasters_);
    ASSERT_TRUE(local) << local.error().Text();
    local_ = *local;
    // An adjustment that does nothing gives each test a matching source to begin with.
    SourceIs([](client::ClusterConfiguration&) {});
  }

  // The source describes itself as this cluster, changed by adjust, with a
  // master of its own.
  void SourceIs(const std::function<void(client::ClusterConfiguration&)>& adjust) {
    // The change is made on a copy. A test that calls this twice therefore gets only the second
    // change: after ForceUnipart and then IsCluster, the source differs in IsCluster alone.
    client::ClusterConfiguration s = local_;
    s.MastersInfo = {{.ID = "src1", .Endpoint = source_->URL(), .Leader = true, .Version = "2.19.1"}};
    // Set ahead of adjust, so that a test can still override it.
    s.MaxUsedReplicationFactor = 1;
    adjust(s);
    source_->On("GET", "/_api/sync/configuration", Answer::JSON(200, json::Marshal(s).value()));
  }

  client::SynchronizationRequest Request(std::optional<bool> force = std::nullopt) {
    // Static, so repeated calls carry the same certificate and key. Were a new pair issued each
    // time, the repeated request in the first test would no longer be the same request.
    static const certificates::CertificateAndKey clientCert = certificates::testing::IssueLeaf(
        {.CommonName = "target", .IsClientAuth = true});
    client::SynchronizationRequest r;
    r.Source = {source_->URL()};
    r.Authentication.Client.ClientCertificate = clientCert.Certificate;
    r.Authentication.Client.ClientKey = clientCert.Key;
    r.Authentication.CACertificate = certificates::testing::RootCA().Certificate;
    // Three cases are possible: absent, true and false. Absent is not the same as false, as the
    // test of warnings shows.
    r.Force = force;
    return r;
  }
  Result<void> Synchronize(const client::SynchronizationRequest& r) {
    return bed_.service.Synchronize(bed_.harness.ctx(), r, *ownMasters_);
  }

  // The source's barrier status: read-only, found so at `at` on its clock.
  void SourceReadOnlyAt(Time at) {
    // The flag and the time are sent together here. An answer with the flag but no time is a case
    // of its own, written out as JSON in the test of the undated source.
    client::SynchronizationBarrierStatus st;
    st.SourceServerReadonly = true;
    st.SourceTime = record::Timestamp::FromTime(at);
    source_->On("GET", "/_api/sync/barrier", Answer::JSON(200, json::Marshal(st).value()));
  }

  // Incoming shards "db"/"c"/index, in sync when dated (the date of the
  // receiver's evidence), else not.
  struct ShardIs {
    int index;
    const char* status;
    // A date implies in sync. {1, "running", t} is in sync and dated, {3, "running", nullopt,
    // true} is in sync without a date, and {5, "running", nullopt} is not in sync.
    std::optional<Time> inSyncAt;
    bool undatedInSync = false;
  };
  Result<void> AddShards(const std::vector<ShardIs>& shards) {
    // Adding a shard whose key is already there replaces its state. The barrier test relies on
    // this to give shard 2 a new date while the total stays at five shards.
    return bed_.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
      for (const auto& is : shards) {
        ShardSynchronizationState shard;
        shard.Database = "db";
        shard.Collection = "c";
        shard.ShardIndex = is.index;
        shard.Status = SyncStatus(is.status);
        shard.Volatile.InSync = is.inSyncAt.has_value() || is.undatedInSync;
        if (is.inSyncAt) shard.Volatile.InSyncAt = record::Timestamp::FromTime(*is.inSyncAt);
        s.Incoming.AddShardState(shard.CreateShardKey(), shard);
      }
      return ShardChanges{};
    });
  }

  testing::SyncBed bed_;
  testing::FakeTopics topics_;
  std::unique_ptr<FakePeer> source_, own_;
  std::shared_ptr<client::API> ownMasters_;
  client::ClusterConfiguration local_;
};

// Compares the state in memory with the one loaded anew, so a field that is set but not persisted
// would show up.
TEST_F(IncomingControlTest, SynchronizeStoresTheRequestOnceAndMakesTheClusterID) {
  Writes writes = bed_.WritesOf([&] {
    auto r = Synchronize(Request());
    ASSERT_TRUE(r) << r.error().Text();
  });
  // The cluster ID, status, request and queue configuration have to arrive in a single write, so
  // no reader can find one without the others.
  ASSERT_EQ(writes.size(), 1u);
  const auto state = bed_.service.CloneState();
  // Twenty characters, each a letter or a digit. The search for the first character outside that
  // set must find nothing, which is what npos stands for.
  EXPECT_EQ(state.ClusterID.size(), 20u);
  EXPECT_EQ(state.ClusterID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(state.Incoming.Status.value, "initializing");
  EXPECT_EQ(state.Incoming.Request.Source, client::Endpoint{source_->URL()});
  EXPECT_EQ(state.Incoming.Request.Authentication.Client.ClientKey, Request().Authentication.Client.ClientKey);
  EXPECT_EQ(state.Incoming.RemoteMQConfig.Config.Endpoints, client::Endpoint{"https://src-mq:8629"});
  EXPECT_EQ(state.Incoming.RemoteMQConfig.Config.Authentication.Client.ClientToken, "srctok");
  EXPECT_TRUE(state.Incoming.RemoteMQConfig.Expiration.ClientTokenExpiresAt.IsZero());
  auto loaded = bed_.LoadFresh();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ClusterID, state.ClusterID);
  EXPECT_EQ(loaded->Incoming.RemoteMQConfig, state.Incoming.RemoteMQConfig);

  // The same request again: success without a write.
  EXPECT_EQ(bed_.WritesOf([&] { ASSERT_TRUE(Synchronize(Request())); }), Writes{});

  // Other certificates while configured: refused.
  auto other = Request();
  // Only the CA certificate differs while the source stays the same, so the refusal must come from
  // comparing the authentication too.
  other.Authentication.CACertificate = certificates::testing::DefaultRSACertificate().Certificate;
  auto refused = Synchronize(other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), 412)) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("synchronization already configured to [" + source_->URL() + "]"),
            std::string::npos)
      << refused.error().Text();
}

// A unipart source against a target that is not unipart gives a warning but no error, which
// separates the effect of force on warnings from its effect on errors.
TEST_F(IncomingControlTest, WarningsAloneAreAcceptedUnlessForceIsFalse) {
  SourceIs([](client::ClusterConfiguration& s) { s.ForceUnipart = true; });
  struct Case {
    const char* name;
    std::optional<bool> force;
    bool accepted;
  };
  for (const auto& c : {Case{"force absent", std::nullopt, true}, Case{"force true", true, true},
                        Case{"force false", false, false}}) {
    SCOPED_TRACE(c.name);
    auto r = Synchronize(Request(c.force));
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 412)) << r.error().Text();
      EXPECT_EQ(r.error().Text(),
                R"({"warnings":["target cluster is not unipart model, but source cluster is unipart model"]})");
    }
    // Puts the incoming side back to unconfigured. Otherwise the second case would meet the
    // request stored by the first, and its outcome would not show what its own force value does.
    ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.Reset();
      return ShardChanges{};
    }));
  }

  // An error is refused even when forced.
  SourceIs([](client::ClusterConfiguration& s) { s.IsCluster = false; });
  auto r = Synchronize(Request(true));
  ASSERT_FALSE(r);
  // The raw string keeps the backslashes, since the error text is JSON and the quotes around the
  // word cluster are escaped in it.
  EXPECT_NE(r.error().Text().find(R"(source cluster must be type of \"cluster\")"), std::string::npos)
      << r.error().Text();
}

TEST_F(IncomingControlTest, SynchronizeRefusals) {
  auto invalid = Request();
  // A request that is incomplete in itself is answered with 400, whereas the refusals that depend
  // on state or configuration use 412.
  invalid.Authentication.Client.ClientKey.clear();
  auto r = Synchronize(invalid);
  ASSERT_FALSE(r);
  EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 400)) << r.error().Text();

  // A source that is one of this data center's targets.
  ASSERT_TRUE(bed_.Update(false, [&](SynchronizationState& s) -> Result<ShardChanges> {
    (void)s.AddTarget({.ID = "T", .Target = {source_->URL()}});
    return ShardChanges{};
  }));
  r = Synchronize(Request());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("synchronization already configured in reverse direction"), std::string::npos);

  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = SyncStatus("cancelling");
    return ShardChanges{};
  }));
  // Target T is still stored at this point, so the cancelling status is reported even though the
  // reverse-direction conflict also holds.
  r = Synchronize(Request());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("synchronization is being cancelled"), std::string::npos);

  // Needs a bed of its own, because the switch is part of the configuration given at Init.
  testing::SyncBed disallowed;
  ASSERT_TRUE(disallowed.Init([](synchronizationServiceConfig& c) { c.IncomingSyncDisallowed = true; }));
  r = disallowed.service.Synchronize(disallowed.harness.ctx(), Request(), *ownMasters_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 412, {"incoming sync is not allowed for this instance"}));
}

// The steps build on each other: nothing configured, a timeout that is refused, a forced
// cancellation, and a second cancellation on top of it.
TEST_F(IncomingControlTest, CancellationRules) {
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();
  auto nothing = svc.CancelSynchronization(ctx, {});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(client::IsStatusErrorWithCode(nothing.error(), 412)) << nothing.error().Text();
  EXPECT_TRUE(nothing.error().Text().starts_with("can not create source master client: "));
  EXPECT_NE(nothing.error().Text().find("no endpoints configured"), std::string::npos);

  ASSERT_TRUE(Synchronize(Request()));
  // Fourteen seconds is refused and the fifteen seconds used below is accepted, so the lower bound
  // itself is allowed.
  auto shortTimeout = svc.CancelSynchronization(ctx, {.Force = true, .ForceTimeout = seconds(14)});
  ASSERT_FALSE(shortTimeout);
  EXPECT_TRUE(client::IsStatusErrorWithCode(shortTimeout.error(), 400,
                                            {"timeout is too short. Must be longer than 15s"}))
      << shortTimeout.error().Text();
  // A refused cancellation must leave the synchronization as it was.
  EXPECT_EQ(svc.CloneState().Incoming.Status.value, "initializing");

  auto forced = svc.CancelSynchronization(
      ctx, {.Force = true, .ForceTimeout = seconds(15), .TargetServerMode = ServerMode("readonly")});
  ASSERT_TRUE(forced) << forced.error().Text();
  // Cancelling in the answer tells whether a cancellation was already under way before the call:
  // false here although the status is cancelling afterwards, true for the repeated call below.
  EXPECT_FALSE(forced->Cancelling);
  EXPECT_EQ(forced->ClusterID, svc.CloneState().ClusterID);
  EXPECT_TRUE(forced->Message.empty());
  auto cancellation = svc.CloneState().Incoming.Cancellation;
  EXPECT_EQ(cancellation.OutgoingSynchronizationTimeout, seconds(15));
  EXPECT_TRUE(cancellation.Force);
  EXPECT_EQ(cancellation.TargetServerMode.value, "readonly");
  EXPECT_EQ(svc.CloneState().Incoming.Status.value, "cancelling");

  // A repeated cancellation replaces the stored options instead of merging them. Without Force the
  // one-second timeout is neither refused nor used: 120 seconds is stored, and both the force flag
  // and the read-only mode of the first call are gone.
  auto again = svc.CancelSynchronization(ctx, {.ForceTimeout = seconds(1)});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Cancelling);
  cancellation = svc.CloneState().Incoming.Cancellation;
  EXPECT_EQ(cancellation.OutgoingSynchronizationTimeout, seconds(120)) << "without force";
  EXPECT_FALSE(cancellation.Force);
  EXPECT_TRUE(cancellation.TargetServerMode.empty());
}

TEST_F(IncomingControlTest, BarriersNeedAnActiveIncomingSide) {
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();
  auto create = svc.CreateSynchronizationBarrier(ctx);
  ASSERT_FALSE(create);
  EXPECT_TRUE(client::IsStatusErrorWithCode(
      create.error(), 412, {"incoming synchronization should be active (running or initializing or initial-sync"}));
  auto cancel = svc.CancelSynchronizationBarrier(ctx);
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(client::IsStatusErrorWithCode(cancel.error(), 412, {"incoming synchronization is in invalid state"}));
  EXPECT_TRUE(source_->RequestsTo("POST", "/_api/sync/outgoing").empty());

  ASSERT_TRUE(Synchronize(Request()));
  // The path contains the cluster ID, which exists only after Synchronize, so the answer cannot be
  // registered earlier.
  const std::string id = svc.CloneState().ClusterID;
  source_->On("POST", "/_api/sync/outgoing/" + id + "/barrier", Answer::JSON(200, "{}"));
  const Time readOnlyAt = bed_.harness.clock().Now();
  SourceReadOnlyAt(readOnlyAt);
  ASSERT_TRUE(svc.CreateSynchronizationBarrier(ctx));
  EXPECT_EQ(source_->RequestsTo("POST", "/_api/sync/outgoing/" + id + "/barrier").size(), 1u);

  const Time fresh = readOnlyAt + seconds(5);
  // Shard 1 is running and dated five seconds after the read-only moment, so it counts. Shard 2
  // has no evidence, and shard 3 has the same date as shard 1 but is still in initial-sync, so a
  // date alone is not enough: one in sync, two not.
  ASSERT_TRUE(AddShards({{1, "running", fresh}, {2, "running", std::nullopt}, {3, "initial-sync", fresh}}));
  auto status = svc.GetSynchronizationBarrierStatus(ctx);
  EXPECT_FALSE(status.err) << status.err.Text();
  EXPECT_EQ(status.status.InSyncShards, 1);
  EXPECT_EQ(status.status.NotInSyncShards, 2);
  EXPECT_TRUE(status.status.SourceServerReadonly);
}

// A receiver's in-sync set under an earlier barrier says nothing of the
// writes made after that barrier was lifted: a new barrier counts a shard
// only when its receiver dates the in-sync to a read of the source's log
// that began after the source was found read-only for this barrier.
TEST_F(IncomingControlTest, ABarrierCountsOnlyInSyncDatedAfterTheSourceWasReadOnlyForIt) {
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();
  ASSERT_TRUE(Synchronize(Request()));
  const std::string id = svc.CloneState().ClusterID;
  source_->On("POST", "/_api/sync/outgoing/" + id + "/barrier", Answer::JSON(200, "{}"));
  source_->On("DELETE", "/_api/sync/outgoing/" + id + "/barrier", Answer::JSON(200, "{}"));
  // A hundred seconds ahead of the harness clock, so the source's time differs clearly from the
  // target's and the count has to rest on the source's dates.
  const Time first = bed_.harness.clock().Now() + seconds(100);
  SourceReadOnlyAt(first);
  // With the read-only moment at T, shard 1 at T+2s counts. Shard 2 at T-10s is too early, shard 3
  // has no date, and shard 5 is not in sync. Shard 4 at T+500ms lies after T but within the
  // margin, while one second is enough at the end of the test.
  ASSERT_TRUE(AddShards({{1, "running", first + seconds(2)},
                         {2, "running", first - seconds(10)},  // the barrier before
                         {3, "running", std::nullopt, true},    // a worker that does not date
                         {4, "running", first + milliseconds(500)},
                         {5, "running", std::nullopt}}));
  // Asking for the status is also what lets the service see the source's answer, so the first call
  // after a barrier is made fixes its moment. The sum check makes sure no shard drops out of both
  // counts.
  auto inSync = [&] {
    auto st = svc.GetSynchronizationBarrierStatus(ctx);
    EXPECT_FALSE(st.err) << st.err.Text();
    EXPECT_TRUE(st.status.SourceServerReadonly);
    EXPECT_EQ(st.status.InSyncShards + st.status.NotInSyncShards, 5);
    return st.status.InSyncShards;
  };

  ASSERT_TRUE(svc.CreateSynchronizationBarrier(ctx));
  EXPECT_EQ(inSync(), 1) << "only the shard dated after the source's first read-only answer, past the margin";
  // Later answers do not move the moment.
  SourceReadOnlyAt(first + seconds(30));
  // Had the moment moved to T+30s, shard 1 with its T+2s would have dropped out and the count
  // would be 0.
  EXPECT_EQ(inSync(), 1);

  // The barrier lifted and made again (the source stayed read-only
  // meanwhile, as far as its answers tell): the evidence of the first no
  // longer counts, a read after the new moment does.
  ASSERT_TRUE(svc.CancelSynchronizationBarrier(ctx));
  ASSERT_TRUE(svc.CreateSynchronizationBarrier(ctx));
  const Time second = first + seconds(60);
  SourceReadOnlyAt(second);
  // The new moment is T+60s, and the latest date stored is T+2s, so no shard qualifies.
  EXPECT_EQ(inSync(), 0);
  // Only shard 2 gets newer evidence. Shard 1 keeps its old date and stays uncounted, which gives
  // 1 rather than 2.
  ASSERT_TRUE(AddShards({{2, "running", second + seconds(1)}}));
  EXPECT_EQ(inSync(), 1);
}

TEST_F(IncomingControlTest, AnUndatedSourceCountsTheFlagsAloneAndAWritableOneNoShard) {
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();
  ASSERT_TRUE(Synchronize(Request()));
  const std::string id = svc.CloneState().ClusterID;
  source_->On("POST", "/_api/sync/outgoing/" + id + "/barrier", Answer::JSON(200, "{}"));
  const Time now = bed_.harness.clock().Now();
  // Shard 1 is in sync with a date, shard 2 in sync without one, shard 3 not in sync.
  ASSERT_TRUE(AddShards({{1, "running", now + seconds(5)}, {2, "running", std::nullopt, true},
                         {3, "running", std::nullopt}}));
  ASSERT_TRUE(svc.CreateSynchronizationBarrier(ctx));
  struct Case {
    const char* answer;
    int64_t inSync;
  };
  // Without a SourceTime there is nothing to compare dates with, so shards 1 and 2 count by their
  // flags. Once the source says it is writable, neither flag nor date counts and all three shards
  // are reported as not in sync.
  const Case cases[] = {
      {R"({"SourceServerReadonly":true})", 2},  // a source of an earlier version
      {R"({"SourceServerReadonly":false})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    source_->On("GET", "/_api/sync/barrier", Answer::JSON(200, c.answer));
    auto st = svc.GetSynchronizationBarrierStatus(ctx);
    EXPECT_FALSE(st.err) << st.err.Text();
    EXPECT_EQ(st.status.InSyncShards, c.inSync);
    EXPECT_EQ(st.status.NotInSyncShards, 3 - c.inSync);
  }
}

TEST(BarrierEvidence, AnAnswerAskedForBeforeABarrierChangeSetsNoMoment) {
  barrierEvidence e;
  const Time t = Time{} + std::chrono::hours(500000);
  // Stands for a status request that was sent before the barrier changed and whose answer arrives
  // after Reset. Its generation no longer matches, so the answer must not set the moment.
  const uint64_t before = e.Generation();
  e.Reset();
  EXPECT_FALSE(e.Observe(before, true, t)) << "asked before the barrier was made";
  const uint64_t now = e.Generation();
  EXPECT_FALSE(e.Observe(now, false, t)) << "not read-only";
  EXPECT_FALSE(e.Observe(now, true, std::nullopt)) << "no time";
  // The first answer that has the current generation, the read-only flag and a time fixes the
  // moment. One that comes nine seconds later still gets the first time back.
  EXPECT_EQ(e.Observe(now, true, t), t);
  EXPECT_EQ(e.Observe(now, true, t + seconds(9)), t) << "the first answer stays";
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::incoming_control_test
