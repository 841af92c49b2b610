#include <gtest/gtest.h>

#include "client/status_error.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/accepting_tasks.h"
#include "services/syncmaster/testing/fake_topics.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::shard_control_test {
namespace {

using client::SyncStatus;
using httpclient::testing::Answer;
using httpclient::testing::FakePeer;
using Writes = std::vector<std::vector<std::string>>;

ShardSynchronizationState RecordOf(std::string collection, int64_t index, std::string status) {
  ShardSynchronizationState s;
  s.Database = "db";
  s.Collection = std::move(collection);
  s.ShardIndex = index;
  s.Status = SyncStatus(std::move(status));
  s.Channels = {.Control = "old-ctl", .Data = "old-data"};
  return s;
}

client::SynchronizationShardStatusRequestEntry Report(std::string collection, int64_t index, std::string status) {
  client::SynchronizationShardStatusRequestEntry e;
  e.Database = "db";
  e.Collection = std::move(collection);
  e.ShardIndex = index;
  e.Status.Status = SyncStatus(std::move(status));
  return e;
}

// A target's leader with a configured source (a fake source master) and
// incoming shards as each test puts them.
class ShardControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = FakePeer::Start();
    ASSERT_TRUE(peer) << peer.error().Text();
    source_ = std::move(*peer);
    source_->On("GET", "/_api/endpoints", Answer::JSON(200, R"({"endpoints":[")" + source_->URL() + R"("]})"));
    ASSERT_TRUE(bed_.Init([this](synchronizationServiceConfig& c) {
      c.mq = &topics_;
      c.taskAPI = &tasks_;
    }));
  }

  void Incoming(const std::string& status, const std::vector<ShardSynchronizationState>& shards,
                bool withSource = true) {
    ASSERT_TRUE(bed_.Update(true, [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.ClusterID = "TargetCluster";
      if (withSource) s.Incoming.Request.Source = {source_->URL()};
      s.Incoming.Status = SyncStatus(status);
      s.Incoming.SourceChannelPrefix = "src-";
      s.Incoming.TargetChannelPrefix = "tgt-";
      ShardChanges changes;
      for (const auto& shard : shards) {
        s.Incoming.AddShardState(shard.CreateShardKey(), shard);
        changes.push_back({shard.CreateShardKey()});
      }
      return changes;
    }));
  }
  ShardSynchronizationState Held(const ShardKey& key) { return bed_.service.CloneState().Incoming.Shards->at(key); }
  Writes WritesOf(const std::function<void()>& fn) { return bed_.WritesOf(fn); }

  testing::SyncBed bed_;
  testing::FakeTopics topics_;
  testing::AcceptingTasks tasks_;
  std::unique_ptr<FakePeer> source_;
};

TEST_F(ShardControlTest, SynchronizeShardAddsAShardOnceAndKeepsTheGivenName) {
  Incoming("running", {RecordOf("c", 1, "failed")});
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();

  // An existing record: nothing is made or written.
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.SynchronizeShard(ctx, "db", "c", 1)); }), Writes{});
  EXPECT_TRUE(topics_.Journal().empty());
  // A record being cancelled is removed soon, and the shard with it: the
  // caller is told to ask again (a collection re-created on the source asks
  // for its shards right after it cancelled them).
  Incoming("running", {RecordOf("c", 3, "cancelling")});
  auto cancelling = svc.SynchronizeShard(ctx, "db", "c", 3);
  ASSERT_FALSE(cancelling);
  EXPECT_TRUE(client::IsStatusErrorWithCode(cancelling.error(), 503, {"shard synchronization is being cancelled"}))
      << cancelling.error().Text();
  EXPECT_TRUE(topics_.Journal().empty());

  auto writes = WritesOf([&] { ASSERT_TRUE(svc.SynchronizeShard(ctx, "db", "_jobsbackup", 0)); });
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(topics_.Journal(), (std::vector<std::string>{"create tgt-1", "create src-2"}));
  const auto added = Held("db:_jobsbackup:0");
  EXPECT_EQ(added.Collection, "_jobsbackup");
  EXPECT_EQ(added.Status.value, "initializing");
  EXPECT_EQ(added.Channels.Data, "tgt-1");
  EXPECT_EQ(added.Channels.Control, "src-2");
  EXPECT_FALSE(added.Reset);

  struct Refusal {
    const char* db;
    const char* col;
    int code;
    const char* text;
  };
  for (const auto& r : {Refusal{"", "c", 400, "database name missing"}, Refusal{"db", "", 400, "collection name missing"}}) {
    auto refused = svc.SynchronizeShard(ctx, r.db, r.col, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), r.code, {r.text})) << refused.error().Text();
  }

  Incoming("cancelling", {});
  EXPECT_TRUE(svc.SynchronizeShard(ctx, "db", "c", 1)) << "an existing record, even while cancelling";
  auto invalid = svc.SynchronizeShard(ctx, "db", "c", 9);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(client::IsStatusErrorWithCode(invalid.error(), 412, {"incoming synchronization is in invalid state"}));
  EXPECT_EQ(topics_.Journal().size(), 2u) << "no topics for a refused shard";
}

TEST_F(ShardControlTest, BackupNamesActOnTheSourceNamedRecord) {
  Incoming("running", {RecordOf("_jobs", 0, "running"), RecordOf("_queues", 0, "running")});
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();

  // A report for "_jobsbackup" reaches "_jobs".
  auto report = Report("_jobsbackup", 0, "failed");
  ASSERT_TRUE(svc.SynchronizeShardStatus(ctx, {report}));
  EXPECT_EQ(Held("db:_jobs:0").Status.value, "failed");

  // A reset of "_jobsbackup" names "_jobs" to the source and resets "_jobs".
  const std::string resetPath = "/_api/sync/outgoing/TargetCluster/database/db/collection/_jobs/shard/0/reset";
  source_->On("PUT", resetPath, Answer::JSON(200, "{}"));
  ASSERT_TRUE(svc.ResetShardSynchronization(ctx, "db", "_jobsbackup", 0));
  auto calls = source_->RequestsTo("PUT", resetPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"channels":{"control":"src-2","data":"tgt-1"}})");
  const auto reset = Held("db:_jobs:0");
  EXPECT_EQ(reset.Status.value, "initializing");
  EXPECT_TRUE(reset.Reset);
  EXPECT_EQ(reset.Channels.Control, "src-2");
  EXPECT_EQ(reset.Volatile.StatusMessage, "reset failed shard synchronization");

  // A cancel of "_queuesbackup" cancels "_queues"; a second one writes nothing.
  ASSERT_TRUE(svc.CancelSynchronizeShard(ctx, "db", "_queuesbackup", 0));
  EXPECT_EQ(Held("db:_queues:0").Status.value, "cancelling");
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.CancelSynchronizeShard(ctx, "db", "_queuesbackup", 0)); }), Writes{});
  auto missing = svc.CancelSynchronizeShard(ctx, "db", "_queuesbackup", 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(client::IsStatusErrorWithCode(missing.error(), 404,
                                            {"no synchronization is configured for db 'db', col '_queues', shard 4"}));
}

TEST_F(ShardControlTest, AResetOfAnInitializingShardResetsTheSourceOnly) {
  Incoming("running", {RecordOf("c", 1, "initializing")});
  source_->Fallback([](const httpclient::testing::Recorded&) { return Answer::JSON(200, "{}"); });
  auto writes = WritesOf([&] { ASSERT_TRUE(bed_.service.ResetShardSynchronization(bed_.harness.ctx(), "db", "c", 1)); });
  EXPECT_EQ(writes, Writes{});
  EXPECT_EQ(Held("db:c:1").Channels.Control, "old-ctl");
  EXPECT_EQ(source_->RequestsTo("PUT", "/_api/sync/outgoing/TargetCluster/database/db/collection/c/shard/1/reset").size(),
            1u);

  // Without a configured source the topics are made, then the client fails.
  Incoming("inactive", {}, /*withSource=*/false);
  ASSERT_TRUE(bed_.Update(true, [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Request.Source.clear();
    return ShardChanges{};
  }));
  const size_t before = topics_.Journal().size();
  auto failed = bed_.service.ResetShardSynchronization(bed_.harness.ctx(), "db", "c", 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(client::IsStatusErrorWithCode(failed.error(), 412)) << failed.error().Text();
  EXPECT_EQ(topics_.Journal().size(), before + 2);
  EXPECT_GE(bed_.capture->Count("Failed to create master client"), 1);
}

TEST_F(ShardControlTest, StatusReportsMoveTheIncomingStatusInTheSameWrite) {
  Incoming("initial-sync", {RecordOf("c", 1, "running"), RecordOf("c", 2, "initial-sync")});
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();

  // A bad entry refuses the whole batch.
  auto bad = svc.SynchronizeShardStatus(ctx, {Report("c", 2, "running"), Report("c", 1, "failed"), Report("", 3, "x")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(client::IsStatusErrorWithCode(bad.error(), 400, {"collection name missing at entry 2"}))
      << bad.error().Text();
  EXPECT_EQ(Held("db:c:2").Status.value, "initial-sync");
  EXPECT_EQ(Held("db:c:1").Status.value, "running");

  auto writes = WritesOf([&] {
    ASSERT_TRUE(svc.SynchronizeShardStatus(ctx, {Report("c", 2, "running"), Report("c", 7, "running")}));
  });
  ASSERT_EQ(writes.size(), 1u);
  std::sort(writes[0].begin(), writes[0].end());
  ASSERT_EQ(writes[0].size(), 2u);
  EXPECT_EQ(writes[0][0], R"(set incoming/shards/db:c:2 {"database":"db","collection":"c","shardIndex":2,)"
                          R"("channels":{"control":"old-ctl","data":"old-data"},"state":"running","reset":false})");
  EXPECT_EQ(writes[0][1], R"(set incoming/state "running")");
  EXPECT_GE(bed_.capture->Count("No synchronization is configured for this shard"), 1);

  // The same batch again changes nothing and writes nothing.
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.SynchronizeShardStatus(ctx, {Report("c", 2, "running")})); }), Writes{});

  // The incoming metrics follow: "running" with two running shards.
  const auto& m = PackageMetrics();
  EXPECT_EQ(m.synchronizationIncoming->WithLabelValues({"running"}).Value(), 1);
  EXPECT_EQ(m.synchronizationIncoming->WithLabelValues({"initial-sync"}).Value(), 0);
  EXPECT_EQ(m.synchronizationIncomingShards->WithLabelValues({"running"}).Value(), 2);
  EXPECT_EQ(m.synchronizationIncomingShards->WithLabelValues({"failed"}).Value(), 0);

  // Reports while cancelling are dropped.
  Incoming("cancelling", {});
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.SynchronizeShardStatus(ctx, {Report("c", 2, "failed")})); }), Writes{});
  EXPECT_EQ(Held("db:c:2").Status.value, "running");
}

// A task keeps its ID when the masters give it to another worker; the
// worker it left (paused beyond its registration, say) stops it when it comes
// back and reports it "cancelling". Only the report of the task that has the
// shard now, on the worker that runs it, may change the shard.
TEST_F(ShardControlTest, ReportsCountOnlyFromTheTaskThatHasTheShardNow) {
  std::vector<ShardSynchronizationState> shards;
  for (int i = 1; i <= 5; ++i) {
    shards.push_back(RecordOf("c", i, "running"));
    ASSERT_TRUE(tasks_.RegisterTask(bed_.harness.ctx(),
                                    tasks::TaskData{.Type = tasks::TaskTypeReceiveShard, .Database = "db",
                                                    .Collection = "c", .ShardIndex = i}));
  }
  Incoming("running", shards);
  tasks_.KeepCancelled(true);
  ASSERT_TRUE(tasks_.CancelTask(bed_.harness.ctx(), "task-0004"));

  struct Case {
    int shard;
    const char* task;
    const char* worker;
    const char* after;
  };
  const Case cases[] = {
      {1, "task-0001", "worker-1", "cancelling"},  // the shard's task on its worker
      {2, "task-0002", "worker-0", "running"},     // the worker the task has left
      {2, "task-0003", "worker-1", "running"},     // another shard's task
      {3, "task-9999", "worker-1", "running"},     // a task the masters no longer have
      {4, "task-0004", "worker-1", "running"},     // a cancelled task
      {5, "", "", "cancelling"},                   // an older worker names neither
  };
  std::vector<client::SynchronizationShardStatusRequestEntry> reports;
  for (const auto& c : cases) {
    auto report = Report("c", c.shard, "cancelling");
    report.TaskID = c.task;
    report.WorkerID = c.worker;
    reports.push_back(report);
  }
  ASSERT_TRUE(bed_.service.SynchronizeShardStatus(bed_.harness.ctx(), reports));
  for (const auto& c : cases) {
    EXPECT_EQ(Held("db:c:" + std::to_string(c.shard)).Status.value, c.after) << c.shard << " " << c.task;
  }
  EXPECT_EQ(bed_.capture->Count("Status report of a task that no longer synchronizes this shard. Ignoring it"), 4);
  // Shards that do not run hold the synchronization back from "running".
  EXPECT_EQ(bed_.service.CloneState().Incoming.Status.value, "initial-sync");
}

TEST_F(ShardControlTest, TheTotalShardCountIsWrittenOnlyWhileActiveAndWhenItChanges) {
  Incoming("running", {});
  auto& svc = bed_.service;
  const auto& ctx = bed_.harness.ctx();
  // No shard of the twelve is there: the synchronization does not run yet.
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.UpdateIncomingSynchronizationStatus(ctx, {.TotalNumberOfShards = 12})); }),
            (Writes{{"set incoming/state \"initial-sync\"", "set incoming/total-shards-count 12"}}));
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.UpdateIncomingSynchronizationStatus(ctx, {.TotalNumberOfShards = 12})); }),
            Writes{});
  Incoming("inactive", {});
  EXPECT_EQ(WritesOf([&] { ASSERT_TRUE(svc.UpdateIncomingSynchronizationStatus(ctx, {.TotalNumberOfShards = 3})); }),
            Writes{});
}

}  // namespace
}  // namespace vivodareze::services::syncmaster::shard_control_test
