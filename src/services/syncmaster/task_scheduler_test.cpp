#include "services/syncmaster/task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/internal_records.h"
#include "platform/runtime/loop_gauge.h"
#include "platform/runtime/testing/end_on_return.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/task_service.h"
#include "services/syncmaster/testing/agency_writes.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/harness.h"
#include "services/syncmaster/testing/worker_directory.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::Eventually;
using testing::FakeWorker;

constexpr const char* kOtherHost = "HOST-elsewhere";

tasks::TaskData SchedulerShardTask(const std::string& collection, int64_t shard, bool persistent = false) {
  tasks::TaskData t;
  t.Type = tasks::TaskTypeReceiveShard;
  t.Persistent = persistent;
  t.Channels = {"data-" + collection + std::to_string(shard), "control-" + collection + std::to_string(shard)};
  t.Database = "_system";
  t.Collection = collection;
  t.ShardIndex = shard;
  return t;
}

double Unpreferred() { return PackageMetrics().taskAssignedToUnpreferredWorker->Value(); }

// The scheduler's main loop asks for the number of workers once in every
// pass, after the pass's sweep of invalid workers: the count of those calls
// tells a test that a pass has ended.
class PassCountingDirectory : public testing::WorkerDirectory {
 public:
  int WorkerCount() override {
    passes_.fetch_add(1);
    return WorkerDirectory::WorkerCount();
  }
  int Passes() const { return passes_.load(); }

 private:
  std::atomic<int> passes_{0};
};

// A task service with its scheduler on the emulated agency and manual clock;
// workers are fake HTTP peers listed in a worker directory. Shard tasks need
// the local Cluster service running (StartCluster) to find shard leaders.
class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_.Endpoints = client::Endpoint({"https://source-master.example:8629"});
    remote_.Authentication.Client.ClientToken = "c0ffee";
    remote_.Authentication.CACertificate = "-----BEGIN CERTIFICATE-----\nsource\n-----END CERTIFICATE-----\n";
  }

  void TearDown() override {
    if (loop_.joinable()) {
      stopLoop_();
      loop_.join();
    }
    if (clusterThread_.joinable()) {
      stopCluster_();
      clusterThread_.join();
    }
  }

  Result<void> Init(sorveldb::AgencyController* agency = nullptr) {
    return service_.Initialize(
        harness_.ctx(),
        TaskServiceDeps{.logs = logs_.get(),
                        .dbservers = cluster_.get(),
                        .agency = agency != nullptr ? agency : cluster_.get(),
                        .getRemoteMessageQueueConfig =
                            [this](const Context&, const std::string&) -> Result<client::MessageQueueConfig> {
                              return remote_;
                            },
                        .workers = &workers_,
                        .listener = &listener_});
  }

  // Runs the local Cluster service and makes the collection "col" with two
  // shards; answers the leader of shard 0 (its host ID and host name).
  cluster::ServerInfo StartCluster() {
    CancelContext run = WithCancel(harness_.ctx());
    stopCluster_ = run.cancel;
    clusterThread_ = std::thread([this, c = run.ctx, start = std::make_shared<LoopStart>(run.ctx)] {
      (void)cluster_->Run(start->Pass(c), false);
    });
    EXPECT_TRUE(harness_.AdvanceUntil([&] { return cluster_->Mode() == "full"; }));
    auto db = cluster_->Client()->ClientV2()->Database(harness_.ctx(), "_system");
    EXPECT_TRUE(db) << db.error().Text();
    ::vivodareze::quorvex::v2::sorveldb::CreateCollectionProperties props;
    props.NumberOfShards = 2;
    EXPECT_TRUE((*db)->CreateCollection(harness_.ctx(), "col", &props));
    auto leader = std::async(std::launch::async,
                             [&] { return cluster_->GetShardMaster(harness_.ctx(), "_system", "col", 0); });
    EXPECT_TRUE(harness_.AdvanceUntil(
        [&] { return leader.wait_for(milliseconds(0)) == std::future_status::ready; }));
    auto got = leader.get();
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->server : cluster::ServerInfo{};
  }

  void StartScheduler() {
    CancelContext run = WithCancel(harness_.ctx());
    stopLoop_ = run.cancel;
    loop_ = std::thread([this, c = run.ctx, start = std::make_shared<LoopStart>(run.ctx)] {
      service_.RunAssignmentLoop(start->Pass(c));
    });
  }

  std::unique_ptr<FakeWorker> NewWorker() {
    auto w = FakeWorker::Start();
    EXPECT_TRUE(w) << w.error().Text();
    return std::move(*w);
  }
  // The fake worker's endpoint under the host name "localhost".
  static std::string ViaLocalhost(const FakeWorker& w) {
    std::string e = w.Endpoint();
    return e.replace(e.find("127.0.0.1"), 9, "localhost");
  }

  // Stores a task already assigned to the worker, as an earlier leader left it.
  void StoreAssigned(const std::string& id, const std::string& workerID) {
    harness_.AgencySet(taskRegistryKeyTasks.CreateSubKey({id}),
                       R"({"id":")" + id + R"(","task":{"type":"send-shard","channels":{"data":")" + id +
                           R"("}},"assignment":{"worker_id":")" + workerID +
                           R"(","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  }

  std::string Register(const tasks::TaskData& task) {
    auto r = service_.RegisterTask(harness_.ctx(), task);
    EXPECT_TRUE(r) << r.error().Text();
    for (const auto& t : service_.Tasks()) {
      if (t.Task == task) return t.ID;
    }
    ADD_FAILURE() << "task not registered";
    return {};
  }

  // The starts of this task that the worker received.
  static std::vector<testing::WorkerCall> StartsOf(const FakeWorker& w, const std::string& taskID) {
    std::vector<testing::WorkerCall> out;
    for (const auto& c : w.Calls()) {
      if (c.method == "POST" && c.path == "/_api/task" &&
          c.body.find(R"("id":")" + taskID + R"(")") != std::string::npos) {
        out.push_back(c);
      }
    }
    return out;
  }

  std::string WorkerOf(const std::string& taskID) {
    auto t = service_.TasksByID(taskID);
    return t ? t->Assignment.WorkerID : "<gone>";
  }

  // Wakes the scheduler's main loop and waits until the pass it woke has
  // ended, its sweep included: the loop is parked before the wake (so that
  // the wake is counted) and again after it.
  void AwaitFreshPass() {
    ASSERT_TRUE(harness_.AwaitParked());
    const int before = workers_.Passes();
    service_.TriggerUpdate();
    ASSERT_TRUE(harness_.AwaitParked());
    ASSERT_GT(workers_.Passes(), before) << "no pass of the main loop";
  }

  // Advances the manual clock in steps of a second to one second short of
  // `total`, letting the loops react to each step: what is due at `total`
  // (the fallback after 60 s) must not have come yet.
  void AdvanceToJustBefore(Duration total) { AdvanceBy(total - seconds(1)); }
  // Advances the manual clock by `total` in steps of a second, letting the
  // loops react to each step.
  void AdvanceBy(Duration total) { (void)harness_.AdvanceUntil([] { return false; }, total); }

  std::vector<std::string> RecordsWith(const std::string& message) {
    std::vector<std::string> out;
    for (const auto& r : capture_->Records()) {
      if (r.find(testing::MessageField(message)) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  testing::MasterHarness harness_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(capture_);
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  client::MessageQueueConfig remote_;
  PassCountingDirectory workers_;
  struct CountingListener : public taskListenerAPI {
    void TasksCancelledOrStopped() override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
  } listener_;
  taskService service_;
  CancelFunc stopCluster_;
  std::thread clusterThread_;
  CancelFunc stopLoop_;
  std::thread loop_;
};

TEST_F(TaskSchedulerTest, AShardTaskGoesToTheLeastLoadedWorkerOnItsLeadersHostWithTheRemoteQueueConfiguration) {
  const cluster::ServerInfo leader = StartCluster();
  ASSERT_FALSE(leader.HostID.empty());
  ASSERT_EQ(leader.Endpoint.Hostname(), "127.0.0.1");
  auto byHostID = NewWorker(), byHostName = NewWorker(), elsewhere = NewWorker();
  // On the leader's host: one by its host ID, one by its endpoint's host name.
  workers_.Add("by-host-id", ViaLocalhost(*byHostID), leader.HostID);
  workers_.Add("by-host-name", byHostName->Endpoint(), "");
  workers_.Add("elsewhere", ViaLocalhost(*elsewhere), kOtherHost);
  StoreAssigned("L1", "by-host-id");
  StoreAssigned("L2", "by-host-id");
  StoreAssigned("L3", "by-host-name");
  ASSERT_TRUE(Init());
  const double unpreferred = Unpreferred();
  StartScheduler();

  const std::string id = Register(SchedulerShardTask("col", 0));
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return StartsOf(*byHostName, id).size() == 1; }));
  EXPECT_EQ(WorkerOf(id), "by-host-name") << "fewest tasks on the leader's host; elsewhere has fewer still";
  ASSERT_EQ(StartsOf(*byHostName, id).size(), 1u);
  EXPECT_EQ(StartsOf(*byHostID, id).size(), 0u);
  EXPECT_EQ(elsewhere->Calls().size(), 0u);
  EXPECT_EQ(Unpreferred(), unpreferred);

  const testing::WorkerCall call = StartsOf(*byHostName, id).back();
  EXPECT_EQ(call.authorization, "Bearer worker-token");
  client::StartTaskRequest pushed;
  ASSERT_TRUE(client::UnmarshalJSON(call.body, pushed)) << call.body;
  EXPECT_EQ(pushed, (client::StartTaskRequest{.ID = id, .Task = SchedulerShardTask("col", 0), .RemoteMessageQueueConfig = remote_}));
  EXPECT_NE(call.body.find(R"("remote-mq-config":{"endpoints":["https://source-master.example:8629"],)"),
            std::string::npos)
      << call.body;

  auto stored = harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({id}));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("worker_id":"by-host-name")"), std::string::npos) << *stored;
  EXPECT_TRUE(service_.WaitUntilTaskAssigned(harness_.ctx(), id));
  EXPECT_EQ(listener_.calls.load(), 0) << "a shard task's loop does not wait for its placement";
  const std::string leastOccupied = "the task is assigned to the least occupied suitable worker";
  ASSERT_TRUE(Eventually([&] { return capture_->Count(leastOccupied) == 1; }));
  auto assigned = RecordsWith(leastOccupied);
  for (const char* field : {R"("workerID":"by-host-name")", R"("shard":0)", R"("col":"col")",
                            R"("preferredHostName":"127.0.0.1")", R"("type":"receive-shard")"}) {
    EXPECT_NE(assigned[0].find(field), std::string::npos) << field << " in " << assigned[0];
  }
}

TEST_F(TaskSchedulerTest, AnInventoryTaskGoesToTheLeastLoadedWorkerOnAnyHost) {
  auto busy = NewWorker(), bound = NewWorker();
  workers_.Add("busy", busy->Endpoint());
  workers_.Add("bound", ViaLocalhost(*bound), kOtherHost, "PRMR-somewhere");
  StoreAssigned("B1", "busy");
  ASSERT_TRUE(Init());
  StartScheduler();

  tasks::TaskData inventory;
  inventory.Type = tasks::TaskTypeReceiveInventory;
  inventory.Persistent = true;
  inventory.Channels.Data = "inventory";
  const std::string id = Register(inventory);
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return bound->Count("POST", "/_api/task") == 1; }));
  EXPECT_EQ(WorkerOf(id), "bound");
  EXPECT_EQ(bound->Count("POST", "/_api/task"), 1);
  EXPECT_EQ(StartsOf(*busy, id).size(), 0u);
  // The synchronization pass that registered it is woken to go on.
  EXPECT_TRUE(Eventually([&] { return listener_.calls.load() == 1; }));
}

TEST_F(TaskSchedulerTest, WithoutAWorkerOnTheLeadersHostATaskWaitsSixtySecondsForOneWithoutAffinity) {
  StartCluster();
  auto bound = NewWorker(), free = NewWorker();
  workers_.Add("bound", ViaLocalhost(*bound), kOtherHost, "PRMR-somewhere");
  workers_.Add("free", ViaLocalhost(*free), kOtherHost);
  ASSERT_TRUE(Init());
  const double unpreferred = Unpreferred();
  StartScheduler();

  const std::string id = Register(SchedulerShardTask("col", 0));
  AdvanceToJustBefore(seconds(60));
  EXPECT_EQ(WorkerOf(id), "");
  EXPECT_EQ(Unpreferred(), unpreferred) << "no fallback in the first 60 s";
  EXPECT_EQ(free->Calls().size() + bound->Calls().size(), 0u);

  // The first pass after 60 s falls back. Passes come at most 5 s apart;
  // a pass (or the main loop's, which dates the task's loop) that runs while
  // a step of the clock is under way sees the clock up to that step later,
  // so the fallback comes within 60 + 5 s plus a few steps.
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return free->Count("POST", "/_api/task") == 1; }, seconds(20)));
  EXPECT_EQ(WorkerOf(id), "free");
  EXPECT_EQ(free->Count("POST", "/_api/task"), 1);
  EXPECT_EQ(bound->Calls().size(), 0u);
  EXPECT_EQ(Unpreferred(), unpreferred + 1);
  EXPECT_EQ(capture_->Count("No worker is found on preferred host. Forced to schedule on another host"), 1);
  EXPECT_TRUE(Eventually([&] { return capture_->Count("the task is assigned to the only one suitable worker") == 1; }));
}

TEST_F(TaskSchedulerTest, WorkersBoundToOtherDBServersNeverGetATaskAndEveryPassAfterSixtySecondsCountsTheFallback) {
  StartCluster();
  workers_.Add("bound-1", "http://localhost:1", kOtherHost, "PRMR-a");
  workers_.Add("bound-2", "http://localhost:2", kOtherHost, "PRMR-b");
  ASSERT_TRUE(Init());
  const double unpreferred = Unpreferred();
  const std::string allBound =
      "No worker is found on preferred host. All workers can only connect to the specific DB servers";
  StartScheduler();

  const std::string id = Register(SchedulerShardTask("col", 1));
  AdvanceToJustBefore(seconds(60));
  EXPECT_EQ(Unpreferred(), unpreferred);
  EXPECT_EQ(capture_->Count(allBound), 0);

  // A pass comes at least every 5 s of the clock, but under load the loop
  // trails the clock: wait for five passes rather than for a fixed span, then
  // stop the loop so that no pass runs between the two counts.
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return capture_->Count(allBound) >= 5; }, seconds(300)));
  stopLoop_();
  loop_.join();
  const int passes = capture_->Count(allBound);
  EXPECT_EQ(Unpreferred(), unpreferred + passes);
  EXPECT_EQ(WorkerOf(id), "");
  EXPECT_EQ(capture_->Count("failed to assign task"), 0);
}

TEST_F(TaskSchedulerTest, AWorkerThatRefusesTheTaskForSixtySecondsLosesTheAssignment) {
  auto refusing = NewWorker();
  refusing->Answer("POST", "/_api/task", 500, R"({"error":"not now"})");
  workers_.Add("refusing", refusing->Endpoint());
  ASSERT_TRUE(Init());
  StartScheduler();

  tasks::TaskData inventory;
  inventory.Type = tasks::TaskTypeSendInventory;
  inventory.Persistent = true;
  inventory.Channels.Data = "inventory";
  const std::string id = Register(inventory);
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return WorkerOf(id) == "refusing"; }));

  Duration advanced{};
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return capture_->Count("failed to assign task") == 1; }, seconds(90),
                                    seconds(1), &advanced));
  EXPECT_GE(advanced, seconds(59));
  EXPECT_GE(refusing->Count("POST", "/_api/task"), 3) << "retried until the minute is up";
  auto task = service_.TasksByID(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Assignment.WorkerID, "");
  EXPECT_EQ(task->Assignment.Counter, 1) << "the counter stays raised";
  auto stored = harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({id}));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("worker_id":"")"), std::string::npos) << *stored;
  auto failed = RecordsWith("failed to assign task");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("updateRegistry failed: StartTask failed"), std::string::npos) << failed[0];
}

TEST_F(TaskSchedulerTest, ATaskCancelledWhileItsStartIsRetriedIsNotPushedAgain) {
  auto worker = NewWorker();
  worker->Answer("POST", "/_api/task", 503, R"({"error":"starting"})");
  workers_.Add("w", worker->Endpoint());
  ASSERT_TRUE(Init());
  StartScheduler();

  tasks::TaskData inventory;
  inventory.Type = tasks::TaskTypeSendInventory;
  inventory.Channels.Data = "inventory";
  const std::string id = Register(inventory);
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return worker->Count("POST", "/_api/task") == 1; }));

  // The cancellation marks the task and then waits for the worker to stop it.
  worker->Hold("DELETE", "/_api/task/");
  auto cancel = std::async(std::launch::async, [&] { return service_.CancelTask(harness_.ctx(), id); });
  runtime::testing::EndOnReturn end_cancel{cancel, [&] { worker->Release(); }};
  ASSERT_TRUE(Eventually([&] { return worker->Count("DELETE", "/_api/task/" + id) == 1; }));

  const std::string notStarted = "task cancelled while being assigned, not starting it";
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return capture_->Count(notStarted) == 1; }, seconds(10)));
  AdvanceBy(seconds(5));
  EXPECT_EQ(worker->Count("POST", "/_api/task"), 1) << "no start after the cancel mark";
  EXPECT_EQ(capture_->Count("failed to assign task"), 0);

  worker->Release();
  auto cancelled = cancel.get();
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_FALSE(service_.TasksByID(id));
}

TEST_F(TaskSchedulerTest, ACollectionThatNoLongerExistsEndsTheLoopWithAnInfoLineAndTheMainLoopMakesItAgain) {
  StartCluster();
  workers_.Add("w", "http://localhost:1", kOtherHost);
  ASSERT_TRUE(Init());
  StartScheduler();

  const std::string id = Register(SchedulerShardTask("gone", 0));
  const std::string noSuitable = "failed to assign task, could not find suitable worker";
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return capture_->Count(noSuitable) >= 2; }, seconds(10)));
  for (const auto& record : RecordsWith(noSuitable)) {
    EXPECT_NE(record.find(R"("level":"info")"), std::string::npos) << record;
    EXPECT_NE(record.find("cannot find shard master"), std::string::npos) << record;
  }
  EXPECT_EQ(WorkerOf(id), "");
}

TEST_F(TaskSchedulerTest, WithoutWorkersNoTaskLoopIsMadeAndEveryFifthPassWarns) {
  ASSERT_TRUE(Init());
  tasks::TaskData inventory;
  inventory.Type = tasks::TaskTypeSendInventory;
  inventory.Channels.Data = "inventory";
  Register(inventory);
  const size_t others = harness_.clock().PendingTimers();
  StartScheduler();
  const std::string warning = "No workers available to run tasks";
  for (int pass = 1; pass <= 10; ++pass) {
    ASSERT_TRUE(harness_.clock().AwaitTimers(others + 1));
    harness_.clock().Advance(seconds(1));
    ASSERT_TRUE(harness_.clock().AwaitTimers(others + 1)) << "pass " << pass;
    EXPECT_EQ(capture_->Count(warning), pass / 5) << "pass " << pass;
  }
  EXPECT_EQ(capture_->Count("No workers available to assign task to"), 0);
}

TEST_F(TaskSchedulerTest, TasksOfWorkersNoLongerRegisteredAreTakenBackOnceAMinuteHasPassed) {
  auto w1 = NewWorker();
  workers_.Add("w1", w1->Endpoint());
  StoreAssigned("ON-GONE", "gone");
  StoreAssigned("ON-W1", "w1");
  ASSERT_TRUE(Init());
  StartScheduler();
  // The first pass pushes the inherited starts again; w1's start is a call
  // whose deadline is on the manual clock, so the clock waits for its end.
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());
  ASSERT_TRUE(Eventually([&] { return capture_->Count("task start confirmed by its worker") == 1; }));

  const std::string removedLine = "Removed task assignments for non-existing workers";
  harness_.clock().Advance(seconds(60));
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());
  EXPECT_EQ(WorkerOf("ON-GONE"), "gone") << "a sweep only after more than 60 s";
  EXPECT_EQ(capture_->Count(removedLine), 0);

  harness_.clock().Advance(seconds(1));
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());
  EXPECT_EQ(WorkerOf("ON-GONE"), "");
  EXPECT_EQ(WorkerOf("ON-W1"), "w1");
  auto stored = harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({"ON-GONE"}));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("worker_id":"")"), std::string::npos) << *stored;
  auto removed = RecordsWith(removedLine);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].find(R"("unassigned":1)"), std::string::npos) << removed[0];
}

// A sweep whose write failed counts as a sweep: the task stays with the gone
// worker until the next one, a minute after the failed one.
TEST_F(TaskSchedulerTest, ASweepWhoseWriteFailedIsMadeAgainAMinuteLater) {
  testing::FailingAgency agency(*cluster_);
  StoreAssigned("ON-GONE", "gone");
  ASSERT_TRUE(Init(&agency));
  StartScheduler();
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());

  agency.FailWrites(true);
  harness_.clock().Advance(seconds(61));
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());
  EXPECT_EQ(capture_->Count("Failed to unassign tasks from invalid workers"), 1);
  EXPECT_EQ(WorkerOf("ON-GONE"), "gone");

  agency.FailWrites(false);
  const std::string removedLine = "Removed task assignments for non-existing workers";
  harness_.clock().Advance(seconds(60));
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());
  EXPECT_EQ(capture_->Count(removedLine), 0) << "the failed sweep was the last one";
  EXPECT_EQ(WorkerOf("ON-GONE"), "gone");

  harness_.clock().Advance(seconds(1));
  ASSERT_NO_FATAL_FAILURE(AwaitFreshPass());
  EXPECT_EQ(capture_->Count(removedLine), 1);
  EXPECT_EQ(WorkerOf("ON-GONE"), "");
  EXPECT_EQ(capture_->Count("Failed to unassign tasks from invalid workers"), 1);
}

// An earlier leader may have written an assignment and ended before its
// worker took the start: the worker then holds a task it has no runner for.
TEST_F(TaskSchedulerTest, ANewLeadershipPushesTheStartOfEveryTaskItFindsAssignedOnceAndARefusalTakesItBack) {
  auto keeps = NewWorker(), refuses = NewWorker(), other = NewWorker();
  refuses->Answer("POST", "/_api/task", 500, R"({"error":"not now"})");
  workers_.Add("keeps", keeps->Endpoint());
  workers_.Add("refuses", refuses->Endpoint());
  workers_.Add("other", other->Endpoint());
  StoreAssigned("KEPT", "keeps");
  StoreAssigned("LOST", "refuses");
  StoreAssigned("ON-GONE", "gone");
  ASSERT_TRUE(Init());
  StartScheduler();

  ASSERT_TRUE(harness_.AdvanceUntil([&] { return StartsOf(*keeps, "KEPT").size() == 1; }, seconds(5)));
  client::StartTaskRequest pushed;
  ASSERT_TRUE(client::UnmarshalJSON(StartsOf(*keeps, "KEPT")[0].body, pushed));
  EXPECT_EQ(pushed.RemoteMessageQueueConfig, remote_);
  EXPECT_EQ(pushed.Task.Channels.Data, "KEPT");
  EXPECT_EQ(WorkerOf("KEPT"), "keeps");

  // The refusing worker loses its task after the start's minute, as at a
  // first assignment; the counter stays raised, so the task is not placed
  // again (a non-persistent task is removed by the clean-up instead).
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return WorkerOf("LOST").empty(); }, seconds(90)));
  auto lost = service_.TasksByID("LOST");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Assignment.Counter, 1);
  EXPECT_GE(StartsOf(*refuses, "LOST").size(), 2u) << "retried within the minute";
  EXPECT_TRUE(Eventually([&] { return capture_->Count("failed to confirm task start on its worker") == 1; }));

  AdvanceBy(seconds(30));
  EXPECT_EQ(StartsOf(*keeps, "KEPT").size(), 1u) << "pushed once per leadership";
  EXPECT_EQ(WorkerOf("KEPT"), "keeps");
  EXPECT_EQ(other->Calls().size(), 0u) << "a task taken back is not placed elsewhere by the confirmation";
  EXPECT_EQ(capture_->Count("pushing the start of every task assigned before this leadership to its worker again"), 1);
}

TEST(TaskSchedulerBackoff, GrowsByHalfBetweenTenMillisecondsAndFiveSeconds) {
  struct Case {
    Duration previous, next;
  };
  for (const Case& c : {Case{milliseconds(1), milliseconds(10)}, Case{milliseconds(10), milliseconds(15)},
                        Case{milliseconds(15), microseconds(22500)}, Case{std::chrono::nanoseconds(3), milliseconds(10)},
                        Case{std::chrono::nanoseconds(100'000'001), std::chrono::nanoseconds(150'000'001)},
                        Case{seconds(4), seconds(5)}, Case{seconds(3600), seconds(5)}}) {
    EXPECT_EQ(taskSchedulerAssignFailureBackoff(c.previous), c.next) << c.previous.count();
  }
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
