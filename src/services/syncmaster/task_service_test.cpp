/*
 * Drives a taskService against an emulated agency, a fake worker and a clock that the tests
 * advance by hand. A test first stores entries as JSON, then calls Init, which loads them into the
 * registry, and only then makes its calls. Results are checked on both sides: in the registry
 * through the queries, and in the agency through the stored JSON or the count of writes. Calls
 * that block on the clock run on a second thread while the test thread moves time on.
 */
#include "services/syncmaster/task_service.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "client/client_rest.h"
#include "client/status_error.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/harness.h"
#include "services/syncmaster/testing/worker_directory.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::FakeWorker;
using testing::WorkerDirectory;

using testing::Eventually;

// Counts the notifications of the service. The counter is atomic because the clean-up loop runs on
// a thread of its own while the test may read it.
class CountingListener : public taskListenerAPI {
 public:
  void TasksCancelledOrStopped() override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// Two calls with the same shard give equal data, which is what RegisterTask compares. The stored
// entry "OLD" below spells out the data of shard 7, so a change of these fields must be made there
// too.
tasks::TaskData ShardTask(int64_t shard, bool persistent = false) {
  tasks::TaskData t;
  t.Type = tasks::TaskTypeReceiveShard;
  t.Persistent = persistent;
  t.Channels = {"data-" + std::to_string(shard), "control-" + std::to_string(shard)};
  t.Database = "db";
  t.Collection = "col";
  t.ShardIndex = shard;
  return t;
}

// A task service on the emulated agency, with no leadership fence (the
// local Cluster service carries no condition): the fence is tested with the
// master's leadership.
class TaskServiceTest : public ::testing::Test {
 protected:
  // Only "w1" leads to the fake worker; entries assigned to other names, such as "gone", have no
  // worker behind them. The service is not initialized here, because each test must store its
  // entries before the registry is loaded.
  void SetUp() override {
    auto w = FakeWorker::Start();
    ASSERT_TRUE(w) << w.error().Text();
    worker_ = std::move(*w);
    workers_.Add("w1", worker_->Endpoint());
  }

  // The same cluster object serves as agency and as source of the database servers.
  Result<void> Init() {
    return service_.Initialize(harness_.ctx(), TaskServiceDeps{.logs = logs_.get(),
                                                               .dbservers = cluster_.get(),
                                                               .agency = cluster_.get(),
                                                               .workers = &workers_,
                                                               .listener = &listener_});
  }

  // Stores an entry in the agency, as an earlier leader left it.
  void StoreEntry(const std::string& json) {
    // The key is the text between the first "id":" (six characters) and the next quote. For
    // {"id":"T1",... the match is at 1, the rest starts at 7 with T1", and the key ends in T1. The
    // JSON must therefore be written without a space after the colon, and the task's own id must
    // come before any other.
    auto id = json.substr(json.find(R"("id":")") + 6);
    harness_.AgencySet(taskRegistryKeyTasks.CreateSubKey({id.substr(0, id.find('"'))}), json);
  }

  // Tasks "DONE0" on: once assigned, now without a worker, not persistent,
  // so that the first clean-up pass removes each.
  void StoreDone(int n) {
    // The counter of 1 beside an empty worker_id is what tells a task that once had a worker from
    // one still waiting for its first.
    for (int i = 0; i < n; ++i) {
      const std::string id = "DONE" + std::to_string(i);
      StoreEntry(R"({"id":")" + id + R"(","task":{"type":"send-shard","channels":{"data":")" + id +
                 R"("}},"assignment":{"worker_id":"","created_at":"2024-01-02T03:04:05Z","counter":1},)"
                 R"("cancelled":false})");
    }
  }

  // Uses EXPECT, since ASSERT cannot leave a function that returns a value; an empty registry
  // gives a default TaskInfo instead of a read past the end.
  client::TaskInfo Only() {
    auto all = service_.Tasks();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? client::TaskInfo{} : all.front();
  }

  // The counter is not reset here, so tests read it before a step and compare the difference.
  double Saves() { return PackageMetrics().taskStorage->WithLabelValues({"save", "success", ""}).Value(); }

  // The order of the members matters: the cluster is built from the harness and the log service.
  // Destruction runs in reverse, so the service goes first, before the cluster, the workers and
  // the listener to which it was given pointers.
  testing::MasterHarness harness_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(capture_);
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  std::unique_ptr<FakeWorker> worker_;
  WorkerDirectory workers_;
  CountingListener listener_;
  taskService service_;
};

TEST_F(TaskServiceTest, AnEmptyAgencyGivesAnEmptyRegistryAndItsStructureVersion) {
  // Taken before Init, so that the last check sees just the one load labelled "empty".
  const double empty = PackageMetrics().taskStorage->WithLabelValues({"load", "success", "empty"}).Value();
  ASSERT_TRUE(Init());
  EXPECT_TRUE(service_.Tasks().empty());
  EXPECT_EQ(service_.MessageTimeout(), hours(1));
  EXPECT_EQ(harness_.AgencyJSON(taskRegistryKeyStructureVersion), R"("0.1")");
  EXPECT_EQ(PackageMetrics().taskStorage->WithLabelValues({"load", "success", "empty"}).Value(), empty + 1);
}

TEST_F(TaskServiceTest, AnOlderStructureVersionIsRewrittenAndItsTasksKept) {
  // The stored time-out is 120 s in nanoseconds, which lies below the lower bound of 300 s.
  harness_.AgencySet(taskRegistryKey, R"({"structureVersion":"0.0","messageTimeout":120000000000})");
  StoreEntry(R"({"id":"T1","task":{"type":"send-inventory","channels":{"data":"inv"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  ASSERT_TRUE(Init());
  EXPECT_EQ(harness_.AgencyJSON(taskRegistryKeyStructureVersion), R"("0.1")");
  EXPECT_EQ(Only().ID, "T1");
  // Loading applies the bounds as well: the stored 120 s come out as 300 s.
  EXPECT_EQ(service_.MessageTimeout(), seconds(300));
  EXPECT_TRUE(service_.IsTopicInUse("inv"));
}

TEST_F(TaskServiceTest, RegisteringEqualDataTwiceKeepsOneEntryAndRevivesACancelledOne) {
  // Equal to ShardTask(7), but cancelled and with an assignment whose counter is 2, so that the
  // test can see what a revival keeps.
  StoreEntry(R"({"id":"OLD","task":{"type":"receive-shard","channels":{"data":"data-7","control":"control-7"},)"
             R"("database":"db","collection":"col","shardIndex":7},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":2},"cancelled":true})");
  ASSERT_TRUE(Init());

  auto answer = service_.RegisterTask(harness_.ctx(), ShardTask(7));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "") << "callers find their task with the predicates";
  // The entry is taken up, not replaced: id, worker and counter stay as they were and only the
  // cancelled flag changes.
  client::TaskInfo revived = Only();
  EXPECT_EQ(revived.ID, "OLD");
  EXPECT_EQ(revived.Assignment.WorkerID, "w1");
  EXPECT_EQ(revived.Assignment.Counter, 2);
  EXPECT_NE(harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({"OLD"}))->find(R"("cancelled":false)"),
            std::string::npos);

  // The second call finds the entry of the first, so shard 8 has one task, with a generated id of
  // 16 characters and no worker yet.
  ASSERT_TRUE(service_.RegisterTask(harness_.ctx(), ShardTask(8)));
  ASSERT_TRUE(service_.RegisterTask(harness_.ctx(), ShardTask(8)));
  auto eight = service_.Tasks({TaskPredicates.ByShardIndex(8)});
  ASSERT_EQ(eight.size(), 1u);
  EXPECT_EQ(eight.front().ID.size(), 16u);
  EXPECT_FALSE(eight.front().IsAssigned());
  EXPECT_TRUE(harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({eight.front().ID})));

  // The answer is the empty string, which is no task's id, so waiting on it ends with 404 instead
  // of blocking.
  auto waited = service_.WaitUntilTaskAssigned(harness_.ctx(), *answer);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(client::IsStatusErrorWithCode(waited.error(), 404));
  EXPECT_TRUE(service_.WaitUntilTaskAssigned(harness_.ctx(), "OLD")) << "it has a worker";
}

TEST_F(TaskServiceTest, CancellingStopsTheTaskOnItsWorkerAndRemovesIt) {
  // Four cases follow: a worker that stops the task, a worker that is not in the directory, no
  // worker at all, and a worker that answers it does not have the task. Each must end with the
  // task removed.
  StoreEntry(R"({"id":"ON-W1","task":{"type":"send-shard","channels":{"data":"a"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  StoreEntry(R"({"id":"ON-GONE","task":{"type":"send-shard","channels":{"data":"b"}},)"
             R"("assignment":{"worker_id":"gone","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  StoreEntry(R"({"id":"NO-WORKER","task":{"type":"send-shard","channels":{"data":"c"}},)"
             R"("assignment":{"worker_id":"","created_at":"0001-01-01T00:00:00Z"},"cancelled":false})");
  StoreEntry(R"({"id":"NOT-ON-W1","task":{"type":"send-shard","channels":{"data":"d"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  worker_->Answer("DELETE", "/_api/task/NOT-ON-W1", 404, R"({"error":"no such task"})");
  ASSERT_TRUE(Init());

  for (const std::string id : {"ON-W1", "ON-GONE", "NO-WORKER", "NOT-ON-W1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(service_.CancelTask(harness_.ctx(), id));
    EXPECT_FALSE(service_.TasksByID(id));
    EXPECT_FALSE(harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({id})));
  }
  // The 404 for NOT-ON-W1 counts as stopped: it is asked once, not retried, and the removal goes
  // on.
  EXPECT_EQ(worker_->Count("DELETE", "/_api/task/ON-W1"), 1);
  EXPECT_EQ(worker_->Count("DELETE", "/_api/task/NOT-ON-W1"), 1);
  EXPECT_EQ(worker_->Calls().size(), 2u) << "no call for a task without a worker or a worker that is gone";
  EXPECT_EQ(worker_->Calls().front().authorization, "Bearer worker-token");
  EXPECT_EQ(capture_->Count("Task not found on worker"), 1);
  // One notification for each of the four cancelled tasks.
  EXPECT_EQ(listener_.calls.load(), 4);
  EXPECT_FALSE(service_.IsTopicInUse("a"));

  auto unknown = service_.CancelTask(harness_.ctx(), "nope");
  EXPECT_TRUE(!unknown && client::IsStatusErrorWithCode(unknown.error(), 404));
  EXPECT_EQ(unknown.error().Text(), "unknown task with id 'nope': not found");
  auto empty = service_.CancelTask(harness_.ctx(), "");
  EXPECT_TRUE(!empty && client::IsStatusErrorWithCode(empty.error(), 400));
}

TEST_F(TaskServiceTest, ATaskItsWorkerCannotStopStaysCancelledUntilTheCleanupTakesItFiveMinutesLater) {
  StoreEntry(R"({"id":"STUCK","task":{"type":"send-shard","channels":{"data":"s"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  // A 500, unlike a 404, does not show that the task has stopped, so the service keeps asking.
  worker_->Answer("DELETE", "/_api/task/STUCK", 500, R"({"error":"busy"})");
  ASSERT_TRUE(Init());

  // CancelTask waits on the harness clock between its attempts and would block this thread, so it
  // runs on another one. The loop below gives it 20 ms of real time for each second of clock time
  // and stops advancing at 200 s.
  auto cancel = std::async(std::launch::async, [&] { return service_.CancelTask(harness_.ctx(), "STUCK"); });
  Duration advanced{0};
  while (cancel.wait_for(milliseconds(20)) != std::future_status::ready && advanced < seconds(200)) {
    harness_.clock().Advance(seconds(1));
    advanced += seconds(1);
  }
  auto r = cancel.get();
  ASSERT_FALSE(r);
  // The bound is 100 s rather than 120 s because the two threads do not move in step.
  EXPECT_GE(advanced, seconds(100)) << "the worker is asked for up to 120 s";
  EXPECT_EQ(capture_->Count("Failed to cancel task in worker"), 1);
  // The failed cancel leaves the entry in the registry, and its topic stays taken as long as the
  // worker may still use it.
  ASSERT_TRUE(service_.TasksByID("STUCK"));
  EXPECT_TRUE(service_.IsTopicInUse("s"));

  // Timers of the cluster client's own, which the loop's come on top of.
  const size_t others = harness_.clock().PendingTimers();
  // The loop gets a context of its own, so that it can be ended without cancelling the harness.
  CancelContext run = WithCancel(harness_.ctx());
  std::thread cleanup([&] { service_.RunCleanupLoop(run.ctx); });
  // Runs on every way out, a failed ASSERT included; destroying a thread that was not joined would
  // end the process. It is declared after the thread so that it runs before the thread's
  // destructor.
  Defer stop([&] {
    run.cancel();
    cleanup.join();
  });
  // The first pass stamps the task; it goes only once 5 minutes have passed.
  ASSERT_TRUE(harness_.clock().AwaitTimers(others + 1));
  // One more timer than before means the loop has finished its pass and is pausing, so the stamp
  // is set. At 299 s the task is still one second too young.
  harness_.clock().Advance(seconds(299));
  ASSERT_TRUE(harness_.clock().AwaitTimers(others + 1));
  EXPECT_TRUE(service_.TasksByID("STUCK"));
  // Makes 305 s in all, past the 300 s limit; the 6 s also exceed the loop's longest pause of 5 s,
  // so another pass is sure to come due.
  harness_.clock().Advance(seconds(6));
  ASSERT_TRUE(Eventually([&] { return !service_.TasksByID("STUCK"); }));
  EXPECT_FALSE(harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({"STUCK"})));
}

TEST_F(TaskServiceTest, OneCleanupPassRemovesEveryTaskItSelectedMoreThanItRunsAtOnce) {
  // More of them than the pass removes at once.
  constexpr int kTasks = 40;
  StoreDone(kTasks);
  // Has a worker and is not cancelled, so the pass must leave it alone.
  StoreEntry(R"({"id":"KEEP","task":{"type":"send-shard","channels":{"data":"keep"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  ASSERT_TRUE(Init());
  ASSERT_EQ(service_.Tasks().size(), size_t{kTasks + 1});

  CancelContext run = WithCancel(harness_.ctx());
  std::thread cleanup([&] { service_.RunCleanupLoop(run.ctx); });
  Defer stop([&] {
    run.cancel();
    cleanup.join();
  });
  // The test does not advance the clock, so the removals cannot depend on a pause of the loop
  // running out.
  ASSERT_TRUE(Eventually([&] { return service_.Tasks().size() == 1; }));
  EXPECT_TRUE(service_.TasksByID("KEEP"));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({"DONE" + std::to_string(i)}))) << i;
  }
  EXPECT_EQ(capture_->Count("Failed to cleanup task"), 0);
}

TEST_F(TaskServiceTest, RemovalsUnderWayWhenTheLeadershipEndsStopWithinTenSecondsOfAGoneAgency) {
  // Each removal retries its write for up to 120 s while the agency is gone;
  // a stopping process must not wait for that.
  constexpr int kTasks = 40;
  StoreDone(kTasks);
  ASSERT_TRUE(Init());
  // The agents are killed only after Init, which needs them to load the registry.
  for (const auto& server : harness_.emulator().servers()) {
    if (server.role == emulator::Role::kAgent) {
      ASSERT_TRUE(harness_.emulator().Kill(server.id));
    }
  }
  // Adds up both kinds of failure, since a write to a gone agency may be counted under either.
  auto failedWrites = [] {
    double n = 0;
    for (const char* kind : {"writekey", "client"}) {
      n += PackageMetrics().taskStorage->WithLabelValues({"save", "failure", kind}).Value();
    }
    return n;
  };
  const double before = failedWrites();

  CancelContext run = WithCancel(harness_.ctx());
  auto cleanup = std::async(std::launch::async, [&] { service_.RunCleanupLoop(run.ctx); });
  // Waits for a first failed write, so that the cancellation meets removals already busy with
  // their retries and not a loop that has yet to start one.
  ASSERT_TRUE(Eventually([&] { return failedWrites() > before; }));
  run.cancel();
  // Ten steps of one second are the whole grace; the clock then stands still, and the wait below
  // is real time for the threads to finish.
  for (int i = 0; i < 10; ++i) harness_.clock().Advance(seconds(1));
  EXPECT_EQ(cleanup.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "removals went on after the grace";
  run.cancel();
  // Unblock a loop that went on (the test failed): its retries end at 120 s.
  while (cleanup.wait_for(milliseconds(20)) != std::future_status::ready) harness_.clock().Advance(seconds(5));
  // A change reaches memory only after its write succeeded, so all 40 tasks are still registered.
  EXPECT_EQ(service_.Tasks().size(), size_t{kTasks});
}

TEST_F(TaskServiceTest, CompletionRemovesATaskButOnlyUnassignsAFailedPersistentOne) {
  // P and N fail and Q succeeds. P and Q are persistent and N is not, so only P meets both
  // conditions for being kept.
  StoreEntry(R"({"id":"P","task":{"type":"send-inventory","persistent":true,"channels":{"data":"p"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":3},"cancelled":false})");
  StoreEntry(R"({"id":"N","task":{"type":"send-shard","channels":{"data":"n"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  StoreEntry(R"({"id":"Q","task":{"type":"send-inventory","persistent":true,"channels":{"data":"q"}},)"
             R"("assignment":{"worker_id":"w1","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  ASSERT_TRUE(Init());

  ASSERT_TRUE(service_.TaskCompleted(harness_.ctx(), "P", {.Error = true}));
  auto p = service_.TasksByID("P");
  ASSERT_TRUE(p);
  // Worker and time are cleared, but the counter stays at 3: it records that the task has been
  // assigned before.
  EXPECT_EQ(p->Assignment, (client::TaskAssignment{"", {}, 3}));
  // The agency answers members sorted by name.
  EXPECT_NE(harness_.AgencyJSON(taskRegistryKeyTasks.CreateSubKey({"P"}))->find(
                R"("assignment":{"counter":3,"created_at":"0001-01-01T00:00:00Z","worker_id":""})"),
            std::string::npos);
  // With its worker gone the kept task counts as waiting again, so it can be given to another
  // worker.
  EXPECT_TRUE(TaskPredicates.NeedsAssignment(TaskRegistryEntry{.Task = p->Task, .Assignment = p->Assignment}));

  ASSERT_TRUE(service_.TaskCompleted(harness_.ctx(), "N", {.Error = true}));
  EXPECT_FALSE(service_.TasksByID("N"));
  ASSERT_TRUE(service_.TaskCompleted(harness_.ctx(), "Q", {.Error = false}));
  EXPECT_FALSE(service_.TasksByID("Q"));
  EXPECT_EQ(listener_.calls.load(), 3);

  // Completing an unknown task succeeds, but neither writes to the agency nor notifies the
  // listener.
  const double saves = Saves();
  ASSERT_TRUE(service_.TaskCompleted(harness_.ctx(), "unknown", {}));
  EXPECT_EQ(Saves(), saves);
  EXPECT_EQ(listener_.calls.load(), 3);
}

TEST_F(TaskServiceTest, TheMessageTimeoutIsKeptWithinItsBoundsAndAnUnchangedOneIsNotWritten) {
  ASSERT_TRUE(Init());
  // 60 s is raised to the lower bound of 300 s, 0 stands for the default of one hour, and 450 s
  // lies within the bounds and is kept.
  for (auto [wanted, stored] : std::vector<std::pair<Duration, Duration>>{
           {seconds(60), seconds(300)}, {seconds(0), seconds(3600)}, {seconds(450), seconds(450)}}) {
    ASSERT_TRUE(service_.SetMessageTimeout(harness_.ctx(), wanted));
    EXPECT_EQ(service_.MessageTimeout(), stored);
    EXPECT_EQ(harness_.AgencyJSON(taskRegistryKeyMessageTimeout), std::to_string(stored.count()));
  }
  // The last round stored 450 s, so setting it again changes nothing and must not cost a write.
  const double saves = Saves();
  ASSERT_TRUE(service_.SetMessageTimeout(harness_.ctx(), seconds(450)));
  EXPECT_EQ(Saves(), saves);
}

TEST_F(TaskServiceTest, AWorkersTasksAreTakenBackInOneWrite) {
  // A and B belong to w1 and C to w2.
  for (const std::string id : {"A", "B", "C"}) {
    StoreEntry(R"({"id":")" + id + R"(","task":{"type":"send-shard","channels":{"data":")" + id +
               R"("}},"assignment":{"worker_id":")" + (id == "C" ? "w2" : "w1") +
               R"(","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  }
  ASSERT_TRUE(Init());
  const double saves = Saves();
  ASSERT_TRUE(service_.RemoveTaskAssignmentsTo(harness_.ctx(), "w1"));
  // Two entries change, yet the counter rises by one, because both go into the same write.
  EXPECT_EQ(Saves(), saves + 1);
  EXPECT_TRUE(service_.Tasks({TaskPredicates.ByWorker("w1")}).empty());
  EXPECT_EQ(service_.Tasks({TaskPredicates.ByWorker("w2")}).size(), 1u);
  auto empty = service_.RemoveTaskAssignmentsTo(harness_.ctx(), "");
  EXPECT_TRUE(!empty && client::IsStatusErrorWithCode(empty.error(), 400));
}

TEST_F(TaskServiceTest, TheCleanupLoopSlowsDownWhileItFindsNothing) {
  ASSERT_TRUE(Init());
  // Timers of the cluster client's own, which the loop's come on top of.
  const size_t others = harness_.clock().PendingTimers();
  CancelContext run = WithCancel(harness_.ctx());
  std::thread cleanup([&] { service_.RunCleanupLoop(run.ctx); });
  Defer stop([&] {
    run.cancel();
    cleanup.join();
  });
  // Waits until the loop pauses, reads how long the pause is, and advances by exactly that much so
  // the next pass starts. It takes the earliest timer of the clock, so it relies on the loop's
  // timer being due before those of the cluster client.
  auto nextDelay = [&] {
    EXPECT_TRUE(harness_.clock().AwaitTimers(others + 1));
    Duration d = *harness_.clock().NextTimerDue() - harness_.clock().Now();
    harness_.clock().Advance(d);
    return d;
  };
  // Each empty pass makes the pause half as long again: 100, 150, 225 ms.
  EXPECT_EQ(nextDelay(), milliseconds(100));
  EXPECT_EQ(nextDelay(), milliseconds(150));
  EXPECT_EQ(nextDelay(), milliseconds(225));
  // These eight run from 337.5 ms up to about 3.8 s and then the limit: the next value, about 5.8
  // s, is cut to 5 s. The two checks below show that it stays there.
  for (int i = 0; i < 8; ++i) (void)nextDelay();
  EXPECT_EQ(nextDelay(), seconds(5));
  EXPECT_EQ(nextDelay(), seconds(5));
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
