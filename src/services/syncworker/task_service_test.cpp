// The worker's task service with fake runners against a scripted master on
// the manual clock.
#include "services/syncworker/task_service.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "client/status_error.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/direct/local.h"
#include "services/syncworker/metrics.h"
#include "services/syncworker/testing/fake_runner.h"
#include "services/syncworker/testing/scripted_master.h"
#include "services/syncworker/testing/worker_bed.h"

namespace vivodareze::services::syncworker {
namespace {

using testing::FakeRunner;

// The defaults describe one and the same piece of work, so two calls that differ only in ID are
// duplicates to the service. Tests that want several tasks side by side vary a channel, as in "d-"
// + id.
client::StartTaskRequest Task(std::string id, tasks::TaskType type, std::string data = "data-ch",
                              std::string control = "control-ch", std::string db = "db", std::string col = "col",
                              int64_t shard = 1) {
  client::StartTaskRequest r;
  r.ID = std::move(id);
  r.Task.Type = std::move(type);
  r.Task.Channels.Data = std::move(data);
  r.Task.Channels.Control = std::move(control);
  r.Task.Database = std::move(db);
  r.Task.Collection = std::move(col);
  r.Task.ShardIndex = shard;
  r.RemoteMessageQueueConfig.Endpoints = {"http://127.0.0.1:2"};
  return r;
}

// {"tasks":[{"id":..,"assignment":{"worker_id":..}}, ...]}
std::string TaskList(const std::vector<std::pair<std::string, std::string>>& assigned) {
  // Each entry is listed as a send-shard task whatever was started under that ID. This does no
  // harm, because the validation loop reads only the ID and the assigned worker from the list.
  client::TasksResponse list;
  for (const auto& [id, worker] : assigned) {
    client::TaskInfo t;
    t.ID = id;
    t.Task.Type = tasks::TaskTypeSendShard;
    t.Assignment.WorkerID = worker;
    list.Tasks.push_back(t);
  }
  return *json::Marshal(list);
}

// The gauge comes from Metrics() and not from the fixture, so tests compare it with a reading
// taken at their start instead of with zero.
double IncrementalSyncGauge() { return Metrics().task_phase->WithLabelValues({kPhaseIncrementalSync}).Value(); }

// Runs a real TaskService on a manual clock, with an in-memory queue, fake runners and a scripted
// master around it. Timers move only when a test advances clock_, while the waits for threads use
// real time. A test that needs the loop calls StartValidation, waits until it is parked, then
// steps the clock.
class TaskServiceTest : public ::testing::Test {
 protected:
  // The 2 is the limit of tasks admitted to the initial sync at one time, which
  // InitialSyncAdmissionIsABoundedSet fills with "a" and "b".
  TaskServiceTest() : master_(clock_), service_(2, clock_) {
    // With this empty list a validation pass stops each task that runs here. Tests that keep tasks
    // through a pass therefore script their own list for the same path.
    master_.On("GET", "/_api/task", 200, R"({"tasks":[]})");
    // Reports of ended tasks succeed at the first attempt, so no retry has to wait on a clock that
    // stands still.
    master_.On("PUT", "/_api/task/*", 200, "{}");
    auto c = client::NewVivodaRezeClient({master_.URL()}, false, true, {}, nullptr, {});
    EXPECT_TRUE(c.has_value());
    local_mq_ = *services::mqueue::direct::NewDirectMessageQueueLocal(services::mqueue::direct::MemoryConfig{33'554'432, 10}, nullptr);
    service_.Initialize(TaskServiceSetup{
        .LogService = logs_.get(),
        .PublisherLog = services::mqueue::util::NewNullPublisherLog(),
        .MasterClient = *c,
        .Status = nullptr,
        .Callbacks =
            TaskServiceCallbacks{
                .getWorkerID = [] { return std::string("w1"); },
                .getServerID = [this] { return server_id_.load(); },
                .getCluster = [] { return Result<std::shared_ptr<cluster::Cluster>>(nullptr); },
                .getLocalMQ = [this] { return Result<std::shared_ptr<services::mqueue::MessageQueue>>(local_mq_); },
                .createRemoteMQ =
                    [this](const Context&, const client::Endpoint& endpoints, const tasks::TLSAuthentication&) {
                      // Keeps the endpoints for a later comparison and hands out the local queue,
                      // so no test connects to the address in the request.
                      remote_endpoints_ = endpoints;
                      return Result<std::shared_ptr<services::mqueue::MessageQueue>>(local_mq_);
                    },
                .getReplicationFactorLimits = [] { return std::pair<int64_t, int64_t>{1, 3}; },
                .getExcludeRootUserSync = [] { return true; },
            },
        .MessageTimeout = seconds(3600),
        .Runners = runners_.Factory([this](FakeRunner& r) {
          // Both flags are read when a runner is made, so a test has to set them before its
          // StartTask call.
          if (release_on_exit_) {
            // This call enters the service from a runner that is ending, possibly while the
            // shutdown waits for it. The ID is copied into the closure.
            r.on_exit = [this, id = r.inputs.TaskID] { service_.RemoveTaskFromInitialSyncQueue(id); };
          }
          if (exit_once_all_told_) {
            // A runner whose way out takes as long as its peers' (a call
            // that ends only when the cluster answers, say).
            r.on_exit = [this] {
              // The limit is 500 rounds of 10 ms, about 5 s of real time. A runner that still sees
              // an untold peer after that counts as a late exit.
              for (int i = 0; i < 500; ++i) {
                auto all = runners_.All();
                if (std::ranges::all_of(all, [](const auto& x) { return x->stopped.load(); })) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              late_exits_.fetch_add(1);
            };
          }
        }),
    });
  }
  // Tests that fail an ASSERT return early with the loop still running. Stopping it here joins the
  // thread before the members it uses are destroyed; destroying a joinable std::thread would end
  // the process.
  ~TaskServiceTest() override { StopValidation(); }

  // The context lives on the manual clock, like the service. The result is stored before the event
  // fires, and the event is not reset, so a test starts the loop once.
  void StartValidation() {
    validation_ctx_.emplace(WithCancel(Context::Background(clock_)));
    validation_ = std::thread([this] {
      validation_result_ = service_.RunTaskValidation(validation_ctx_->ctx());
      validation_done_.Fire();
    });
  }
  // May be called again: after the join the thread is no longer joinable and the stored result is
  // returned, which lets a test stop the loop before the destructor does. The result is empty if
  // the loop was never started.
  std::optional<Result<void>> StopValidation() {
    if (!validation_.joinable()) return validation_result_;
    validation_ctx_->Cancel();
    // Reports a hanging loop as a test failure after 20 s, because the join below has no time
    // limit of its own.
    if (!testing::WaitFor(validation_done_, std::chrono::seconds(20))) ADD_FAILURE() << "validation loop did not end";
    validation_.join();
    return validation_result_;
  }
  // Waits until the validation loop waits for its next pass, due `delay` from now.
  bool AwaitValidationParked(Duration delay = seconds(10)) {
    // The due time is absolute, so call this before advancing the clock. A step taken too early
    // would be missed by a loop that sets its timer afterwards. The default fits a pass that went
    // well; after a failed one the loop waits only 5 s.
    return testing::AwaitNextTimerAt(clock_, clock_.Now() + delay);
  }

  // Comes first because master_ and service_ are built from it, and members are destroyed in
  // reverse order.
  ManualClock clock_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  // Its initializer reads log_, so it has to stay below that member. Writing to memory lets a test
  // search the log text.
  std::shared_ptr<logging::Service> logs_ = [this] {
    logging::Environment env;
    env.stderr_writer = log_;
    return *logging::NewService("debug", logging::LoggerOutputOptions{.Stderr = true}, env);
  }();
  testing::ScriptedMaster master_;
  std::shared_ptr<services::mqueue::direct::DirectLocalMQ> local_mq_;
  // The getServerID callback reads this at call time, so a test can change it between starts. Zero
  // makes StartTask refuse.
  std::atomic<int64_t> server_id_{7};
  client::Endpoint remote_endpoints_;
  bool release_on_exit_ = false;
  bool exit_once_all_told_ = false;
  std::atomic<int> late_exits_{0};
  testing::FakeRunners runners_;
  // Stands below the clock, master, queue and runners it works with, so it is destroyed before
  // them.
  TaskService service_;
  std::optional<CancelScope> validation_ctx_;
  std::thread validation_;
  std::optional<Result<void>> validation_result_;
  Event validation_done_;
};

// Checks the wiring per type: the senders publish on the data channel, the shard receiver on the
// control channel, and the inventory receiver gets no publisher. Only the inventory sender does
// without a remote queue.
TEST_F(TaskServiceTest, EachTaskTypeGetsWhatItsRunnerNeeds) {
  struct Case {
    tasks::TaskType type;
    std::string publisher_topic;  // empty: none
    bool remote;
  };
  for (const Case& c : std::vector<Case>{{tasks::TaskTypeSendInventory, "data-ch", false},
                                         {tasks::TaskTypeReceiveInventory, "", true},
                                         {tasks::TaskTypeSendShard, "data-ch", true},
                                         {tasks::TaskTypeReceiveShard, "control-ch", true}}) {
    // The earlier runners are still running, so each case gets its own ID and collection to keep
    // it from being refused as a duplicate.
    std::string id = "t-" + c.type.String();
    ASSERT_TRUE(service_.StartTask(Context::Background(), Task(id, c.type, "data-ch", "control-ch", "db",
                                                               "col" + c.type.String())));
    auto r = runners_.For(id);
    ASSERT_NE(r, nullptr);
    // A runner without a publisher reads as an empty topic, which is how the table writes "none".
    EXPECT_EQ(r->inputs.Publisher ? r->inputs.Publisher->Topic() : "", c.publisher_topic) << id;
    EXPECT_EQ(r->inputs.RemoteMQ != nullptr, c.remote) << id;
    EXPECT_EQ(r->inputs.ServerID, 7);
    EXPECT_TRUE(r->inputs.ExcludeRootUserSync);
    EXPECT_EQ(r->inputs.TaskController.get(), &service_);
    // The callback offers the limits 1 and 3, but only the inventory receiver is given them; for
    // the other types the field keeps its 0.
    EXPECT_EQ(r->inputs.MinReplicationFactor, c.type == tasks::TaskTypeReceiveInventory ? 1 : 0);
    ASSERT_TRUE(testing::WaitFor(r->started, std::chrono::seconds(20))) << id;
  }
  EXPECT_EQ(remote_endpoints_, (client::Endpoint{"http://127.0.0.1:2"}));
}

// Three cases use the ID "t1" in turn. That works because a refused start leaves nothing behind,
// which the checks after the loop confirm.
TEST_F(TaskServiceTest, StartTaskRefusals) {
  struct Case {
    std::string name;
    client::StartTaskRequest request;
    int64_t server_id;
    std::string error;
    int status;  // 0: no status error
  };
  std::vector<Case> cases = {
      {"no ID", Task("", tasks::TaskTypeSendShard), 7, "missing ID: bad request", 400},
      {"unknown type", Task("t1", tasks::TaskType("copy-all")), 7, "unknown task type 'copy-all': bad request", 400},
      {"not registered", Task("t1", tasks::TaskTypeSendShard), 0, "serverID == 0", 0},
      {"no data channel", Task("t1", tasks::TaskTypeSendShard, ""), 7,
       "NewLocalPublisher failed: topic cannot be empty", 0},
  };
  for (const auto& c : cases) {
    // Set before each start, since 0 in the "not registered" case would otherwise carry over and
    // hide the next case's own error.
    server_id_ = c.server_id;
    auto r = service_.StartTask(Context::Background(), c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    if (c.status) {
      EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), c.status)) << c.name;
    }
  }
  EXPECT_TRUE(service_.TaskIDs().empty());
  // The refusals come before a runner is made, in contrast to the duplicate test, where the
  // refused starts have made theirs.
  EXPECT_TRUE(runners_.All().empty());

  auto unknown = service_.StopTask(Context::Background(), "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "task 'nope' not found: not found");
}

// Covers two kinds of repetition: the same ID again succeeds without effect, while the same work
// under a new ID is refused with 412.
TEST_F(TaskServiceTest, ATaskRunsOnceAndTheSameWorkCannotRunTwice) {
  ASSERT_TRUE(service_.StartTask(Context::Background(), Task("t1", tasks::TaskTypeSendShard)));
  ASSERT_TRUE(service_.StartTask(Context::Background(), Task("t1", tasks::TaskTypeSendShard))) << "same ID: ignored";
  auto dup = service_.StartTask(Context::Background(), Task("t2", tasks::TaskTypeSendShard));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(dup.error(), 412));
  EXPECT_EQ(dup.error().Text(), "Duplicate task data: precondition failed");
  EXPECT_EQ(service_.TaskIDs(), std::vector<std::string>{"t1"});
  auto made = runners_.All();
  // Three calls made three runners, so the check for duplicates comes after the runner is made.
  // What counts is that only the first one is started.
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(testing::WaitFor(made[0]->started, std::chrono::seconds(20)));
  EXPECT_FALSE(made[1]->started.Fired());
  EXPECT_FALSE(made[2]->started.Fired());

  // Concurrent starts of one shard's work under different IDs: one wins.
  std::atomic<int> ok{0}, refused{0};
  // Eight threads start the same work under the IDs c0 to c7. If the check and the insert were not
  // one step, two of them could both succeed.
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&, i] {
      // Type, channels and shard differ from those of "t1", which still runs, so the starters
      // compete only with each other.
      auto task = Task("c" + std::to_string(i), tasks::TaskTypeReceiveShard, "d9", "c9", "db", "col", 9);
      auto r = service_.StartTask(Context::Background(), task);
      (r ? ok : refused)++;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// Only a failure sets the error flag. A cancellation counts as an ordinary end even when
// ErrCanceled is wrapped in a message, and a false flag is left out of the body.
TEST_F(TaskServiceTest, EndedTasksAreCleanedUpAndReportedWithTheirErrorFlag) {
  struct Case {
    std::string id;
    Result<void> result;
    std::string body;
  };
  std::vector<Case> cases = {
      {"done", Ok(), "{}"},
      {"failed", Failure(New("shard vanished")), R"({"error":true})"},
      {"cancelled", Failure(WithMessage(ErrCanceled, "stopped")), "{}"},
  };
  // All three are listed as assigned here because the pass that reports one task goes on to
  // compare the list, and could otherwise stop the next task just started.
  master_.On("GET", "/_api/task", 200, TaskList({{"done", "w1"}, {"failed", "w1"}, {"cancelled", "w1"}}));
  StartValidation();
  for (const auto& c : cases) {
    ASSERT_TRUE(service_.StartTask(Context::Background(), Task(c.id, tasks::TaskTypeSendShard, "d-" + c.id)));
    auto r = runners_.For(c.id);
    ASSERT_TRUE(testing::WaitFor(r->started, std::chrono::seconds(20)));
    r->Finish(c.result);
    // The validation loop wakes at once, without a clock step.
    ASSERT_TRUE(master_.AwaitCount("PUT", "/_api/task/" + c.id + "/completed", 1)) << c.id;
    EXPECT_EQ(master_.Requests("PUT", "/_api/task/" + c.id + "/completed")[0].request.body, c.body) << c.id;
    // The clean-up comes before the report within an attempt, so its count is settled once the
    // master has seen the PUT.
    EXPECT_EQ(r->cleanups.load(), 1) << c.id;
  }
  // The master sees the PUT before the task leaves the table. Waiting for the end of the pass
  // keeps the next check from finding the last task still there.
  ASSERT_TRUE(AwaitValidationParked(seconds(10)));
  EXPECT_TRUE(service_.TaskIDs().empty());
}

// A new leader pushes the start of every task it finds assigned; one that
// crosses the report of the task's end must not run the task again.
TEST_F(TaskServiceTest, AStartOfANonPersistentTaskWhoseEndWasReportedIsRefused) {
  master_.On("GET", "/_api/task", 200, TaskList({{"shard", "w1"}, {"inventory", "w1"}}));
  auto inventory = Task("inventory", tasks::TaskTypeSendInventory, "d-inventory");
  // Persistence is the one difference that matters here: both tasks fail and are reported alike,
  // but only the end of the other one is remembered.
  inventory.Task.Persistent = true;
  StartValidation();
  ASSERT_TRUE(service_.StartTask(Context::Background(), Task("shard", tasks::TaskTypeSendShard, "d-shard")));
  ASSERT_TRUE(service_.StartTask(Context::Background(), inventory));
  for (const char* id : {"shard", "inventory"}) {
    auto r = runners_.For(id);
    ASSERT_TRUE(testing::WaitFor(r->started, std::chrono::seconds(20)));
    r->Finish(Failure(New("lost its shard")));
    ASSERT_TRUE(master_.AwaitCount("PUT", std::string("/_api/task/") + id + "/completed", 1)) << id;
  }
  ASSERT_TRUE(AwaitValidationParked(seconds(10)));
  ASSERT_TRUE(service_.TaskIDs().empty());

  // Nothing runs under this ID or on this work any more, so the refusal can come only from the
  // remembered end.
  auto again = service_.StartTask(Context::Background(), Task("shard", tasks::TaskTypeSendShard, "d-shard"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(again.error(), 412));
  EXPECT_EQ(again.error().Text(), "task 'shard' has ended here: precondition failed");
  // A failed persistent task only lost its worker and may come back here.
  ASSERT_TRUE(service_.StartTask(Context::Background(), inventory));
  EXPECT_EQ(service_.TaskIDs(), std::vector<std::string>{"inventory"});
}

// Covers both reasons to stop a task: "moved" is listed for another worker and "gone" is not
// listed at all. "mine" has to survive the same passes.
TEST_F(TaskServiceTest, ValidationStopsTasksTheMasterNoLongerAssignsHere) {
  for (const char* id : {"mine", "moved", "gone"}) {
    ASSERT_TRUE(service_.StartTask(Context::Background(), Task(id, tasks::TaskTypeSendShard, std::string("d-") + id)));
  }
  auto conn = local_mq_->Connect();
  // Publishing makes the topic exist, so that its absence at the end of the test shows a deletion.
  ASSERT_TRUE(conn->Publish("d-gone", services::mqueue::MakeBytes("{}")).has_value());
  master_.On("GET", "/_api/task", 200, TaskList({{"mine", "w1"}, {"moved", "w2"}}));
  StartValidation();
  ASSERT_TRUE(AwaitValidationParked());
  // The loop waits before its first pass, so the list is not compared until this step.
  clock_.Advance(seconds(10));

  // The stopped runners end, and their ends are not the master's business:
  // "moved" runs on w2 under the same ID, and a final report or an end from
  // here would stop or cancel it there. Two more passes would report them.
  for (const char* id : {"moved", "gone"}) {
    ASSERT_TRUE(testing::WaitFor(runners_.For(id)->returned, std::chrono::seconds(20))) << id;
  }
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(AwaitValidationParked());
    clock_.Advance(seconds(10));
  }
  ASSERT_TRUE(AwaitValidationParked());
  EXPECT_EQ(master_.Count("PUT", "/_api/task/moved/completed"), 0u);
  EXPECT_EQ(master_.Count("PUT", "/_api/task/gone/completed"), 0u);
  // CleanUp runs only on the way to a report, so a withdrawn task must not reach it either.
  EXPECT_EQ(runners_.For("moved")->cleanups.load(), 0);
  EXPECT_EQ(runners_.For("gone")->cleanups.load(), 0);
  EXPECT_FALSE(runners_.For("mine")->stopped.load());
  EXPECT_EQ(service_.TaskIDs(), std::vector<std::string>{"mine"});
  // A task given back to this worker later runs here again.
  ASSERT_TRUE(service_.StartTask(Context::Background(), Task("moved", tasks::TaskTypeSendShard, "d-moved")));
  // A stopped task's topics are deleted with it.
  auto fetch = local_mq_->GetDirectMQMessages(Context::Background(), "d-gone", Duration::zero());
  ASSERT_FALSE(fetch.has_value());
  EXPECT_TRUE(Is(fetch.error(), services::mqueue::direct::NoSuchChannelError));
}

TEST_F(TaskServiceTest, ATaskAssignedHereWithoutARunnerForMoreThan300sEndsTheLoop) {
  // "elsewhere" belongs to w2 and has no runner here either, but it must not be counted as
  // missing.
  master_.On("GET", "/_api/task", 200, TaskList({{"lost", "w1"}, {"elsewhere", "w2"}}));
  StartValidation();
  Time start = clock_.Now();
  while (!validation_done_.Fired()) {
    // Bounds the test in clock time, so a loop that never gives up fails here instead of being
    // stepped forever.
    ASSERT_LT(clock_.Now() - start, seconds(400));
    // The last pass ends the loop without setting a timer, so a failed wait is fine if the loop is
    // done.
    ASSERT_TRUE(AwaitValidationParked() || validation_done_.Fired());
    if (validation_done_.Fired()) break;
    clock_.Advance(seconds(10));
    // Each pass fetches the list once: 30 s after the start there must have been three requests.
    // This ties each clock step to one pass.
    ASSERT_TRUE(master_.AwaitCount("GET", "/_api/task", static_cast<size_t>((clock_.Now() - start) / seconds(10))));
  }
  auto r = StopValidation();
  // The outer value says that the loop has ended, the inner one that it ended with an error.
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().Text(), "Task 'lost' is assigned to me, but I have no worker for it");
  // First seen at the pass after 10 s; more than 300 s later is the pass at 320 s.
  EXPECT_EQ(master_.Requests("GET", "/_api/task").back().at, start + seconds(320));
}

TEST_F(TaskServiceTest, InitialSyncAdmissionIsABoundedSet) {
  double gauge = IncrementalSyncGauge();
  EXPECT_TRUE(service_.AddTaskToInitialSyncQueue("a"));
  EXPECT_TRUE(service_.AddTaskToInitialSyncQueue("b"));
  EXPECT_FALSE(service_.AddTaskToInitialSyncQueue("c")) << "limit 2";
  // The set is full at this point, so this also shows that membership is checked before the limit.
  // The gauge stays at two above its start.
  EXPECT_TRUE(service_.AddTaskToInitialSyncQueue("a")) << "an admitted task asks again";
  EXPECT_EQ(IncrementalSyncGauge() - gauge, 2);
  service_.RemoveTaskFromInitialSyncQueue("c");
  EXPECT_EQ(IncrementalSyncGauge() - gauge, 2) << "never admitted: nothing changes";
  service_.RemoveTaskFromInitialSyncQueue("a");
  EXPECT_EQ(IncrementalSyncGauge() - gauge, 1);
  EXPECT_TRUE(service_.AddTaskToInitialSyncQueue("c")) << "re-asked after a place came free";
  service_.RemoveTaskFromInitialSyncQueue("b");
  service_.RemoveTaskFromInitialSyncQueue("c");
  // Leaves the gauge as it was found, so the two removals counted once each.
  EXPECT_EQ(IncrementalSyncGauge(), gauge);
}

// Would hang if the shutdown held the service's lock while waiting, because each runner calls
// RemoveTaskFromInitialSyncQueue before it returns.
TEST_F(TaskServiceTest, ShutdownWaitsForRunnersThatReleaseTheirPlaceOnTheWayOut) {
  release_on_exit_ = true;
  double gauge = IncrementalSyncGauge();
  for (int i = 0; i < 2; ++i) {
    std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(service_.StartTask(Context::Background(), Task(id, tasks::TaskTypeReceiveShard, "d" + id, "c" + id)));
    // The two tasks take both places, so the gauge returns to its start only if both runners give
    // theirs back.
    ASSERT_TRUE(service_.AddTaskToInitialSyncQueue(id));
  }
  StartValidation();
  ASSERT_TRUE(AwaitValidationParked());
  auto r = StopValidation();
  ASSERT_TRUE(r.has_value()) << "shutdown deadlocked";
  EXPECT_TRUE(r->has_value());
  for (const auto& runner : runners_.All()) EXPECT_TRUE(runner->returned.Fired());
  EXPECT_EQ(IncrementalSyncGauge(), gauge);
  EXPECT_EQ(master_.Count("PUT", "/_api/task/"), 0u) << "stopped runners are not reported";
  // The service stays closed after its loop has ended; a task accepted now would have no loop to
  // report or stop it.
  EXPECT_FALSE(service_.StartTask(Context::Background(), Task("late", tasks::TaskTypeSendShard)).has_value());
}

// A stop is as long as the slowest runner's, not the sum of all: every
// runner is told before the shutdown waits for any.
TEST_F(TaskServiceTest, ShutdownTellsEveryRunnerBeforeWaitingForAny) {
  exit_once_all_told_ = true;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(service_.StartTask(Context::Background(), Task(id, tasks::TaskTypeSendShard, std::string("d-") + id)));
    // All three must be running before the stop, so that each one really waits for its peers on
    // the way out.
    ASSERT_TRUE(testing::WaitFor(runners_.For(id)->started, std::chrono::seconds(20)));
  }
  StartValidation();
  ASSERT_TRUE(AwaitValidationParked());
  auto r = StopValidation();
  ASSERT_TRUE(r.has_value());
  // If the shutdown waited for "a" before telling "b", the runner of "a" would use up its 5 s and
  // be counted.
  EXPECT_EQ(late_exits_.load(), 0) << "a runner waited for a peer that was not told to stop yet";
}

// Both tasks are persistent and listed as assigned here, so they differ only in how they end: one
// by StopTask, the other by its runner returning.
TEST_F(TaskServiceTest, PersistentTasksAreReportedOnlyWhenTheyEndByThemselves) {
  master_.On("GET", "/_api/task", 200, TaskList({{"stopped", "w1"}, {"ended", "w1"}}));
  for (const char* id : {"stopped", "ended"}) {
    auto t = Task(id, tasks::TaskTypeReceiveShard, std::string("d-") + id, std::string("c-") + id);
    t.Task.Persistent = true;
    ASSERT_TRUE(service_.StartTask(Context::Background(), t));
  }
  StartValidation();
  ASSERT_TRUE(service_.StopTask(Context::Background(), "stopped"));
  ASSERT_TRUE(testing::WaitFor(runners_.For("stopped")->returned, std::chrono::seconds(20)));
  runners_.For("ended")->Finish(Ok());
  ASSERT_TRUE(master_.AwaitCount("PUT", "/_api/task/ended/completed", 1));
  EXPECT_NE(log_->Text().find("Persistent task has ended. This is a bug"), std::string::npos);
  EXPECT_EQ(master_.Count("PUT", "/_api/task/stopped/"), 0u);
}

TEST_F(TaskServiceTest, TokensOfEveryRunnerAreRenewedAtOnceAndEvery300s) {
  ASSERT_TRUE(service_.StartTask(Context::Background(), Task("a", tasks::TaskTypeSendShard, "da")));
  ASSERT_TRUE(service_.StartTask(Context::Background(), Task("b", tasks::TaskTypeSendShard, "db")));
  CancelScope ctx(WithCancel(Context::Background(clock_)));
  std::thread loop([&] { service_.RunRenewTokens(ctx); });
  // The timer is set after a round of renewals, so seeing it proves that the first round is over.
  // A due time of 300 s also shows that the round succeeded, since a failed one is retried after
  // 60 s.
  ASSERT_TRUE(testing::AwaitNextTimerAt(clock_, clock_.Now() + seconds(300)));
  EXPECT_EQ(runners_.For("a")->renewals.load(), 1);
  EXPECT_EQ(runners_.For("b")->renewals.load(), 1);
  clock_.Advance(seconds(300));
  ASSERT_TRUE(testing::AwaitNextTimerAt(clock_, clock_.Now() + seconds(300)));
  EXPECT_EQ(runners_.For("a")->renewals.load(), 2);
  ctx.Cancel();
  loop.join();
}

TEST_F(TaskServiceTest, ValidateAsksTheMasterWhetherTheTaskIsStillHere) {
  master_.On("GET", "/_api/task/id/here", 200, R"({"id":"here","assignment":{"worker_id":"w1"}})");
  master_.On("GET", "/_api/task/id/moved", 200, R"({"id":"moved","assignment":{"worker_id":"w2"}})");
  // The limit of 120 s counts on the manual clock, so it cannot run out during this test.
  CancelScope ctx(WithTimeout(Context::Background(clock_), seconds(120)));
  EXPECT_TRUE(service_.Validate(ctx, "here").has_value());
  // Both refusals end at once, without retrying (the clock never moves).
  auto moved = service_.Validate(ctx, "moved");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(), "permanent error: task moved no longer assigned to me");
  // No answer is scripted for this ID, and the master replies with 404. The single request counted
  // below shows that this was taken as final.
  auto gone = service_.Validate(ctx, "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(gone.error(), 404));
  EXPECT_EQ(master_.Count("GET", "/_api/task/id/gone"), 1u);
}

}  // namespace
}  // namespace vivodareze::services::syncworker
