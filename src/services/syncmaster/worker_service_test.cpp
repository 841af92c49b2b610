/*
 * Runs the worker service against an emulated agency, a fake worker that answers its calls, and a
 * clock the tests advance themselves. The fixture owns these together with a recording task
 * service and listener, and the tests read the effects from the stored registry, the worker's call
 * counts, the log and the metrics. A test first seeds the agency or sets the worker's answers
 * where it needs to, then initializes the service, then registers workers. Concurrent cases are
 * brought to a known point first, by holding the worker's role answer or by waiting until a loop
 * is parked, and move on from there.
 */
#include "services/syncmaster/worker_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "client/status_error.h"
#include "platform/runtime/loop_gauge.h"
#include "platform/runtime/testing/end_on_return.h"
#include "services/cluster/config.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::FakeWorker;

using testing::Eventually;

// Task service for the tests: it notes the ID of each worker whose tasks are taken back, in call
// order and with repeats, so that a test can tell which worker was unregistered and whether an
// unregistration got that far.
class RecordingTasks : public workerTaskAPI {
 public:
  // Comes back as the MessageTimeout of a registration's answer; the first test expects these 900
  // s there.
  Duration MessageTimeout() const override { return seconds(900); }
  Result<void> RemoveTaskAssignmentsTo(const Context&, const std::string& workerID) override {
    {
      std::lock_guard lock(mu_);
      unassigned_.push_back(workerID);
    }
    // Runs after mu_ is released, since the hook calls back into the worker service. The hook
    // itself is not guarded by mu_: set or clear it while no other thread can be in this method.
    if (meanwhile) meanwhile();
    return Ok();
  }
  // Runs inside RemoveTaskAssignmentsTo: what happens while tasks are taken back.
  std::function<void()> meanwhile;
  std::vector<std::string> Unassigned() {
    std::lock_guard lock(mu_);
    return unassigned_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> unassigned_;
};

// Counts how often the service reports a change of its workers. The counter is atomic because a
// registration may be finished on another thread than the test's.
class CountingListener : public workerListenerAPI {
 public:
  void WorkerRegisteredOrUnregistered() override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// A worker service on the emulated agency, without leadership fence.
class WorkerServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use worker_ without
  // checking it.
  void SetUp() override {
    auto w = FakeWorker::Start();
    ASSERT_TRUE(w) << w.error().Text();
    worker_ = std::move(*w);
  }

  // Not part of SetUp, because some tests must first store a registry in the agency or change the
  // worker's role answer. The service gets plain pointers to the fixture's members.
  Result<void> Init() {
    return service_.Initialize(harness_.ctx(), WorkerServiceDeps{.certValidFor = hours(17520),
                                                                 .logs = logs_.get(),
                                                                 .agency = cluster_.get(),
                                                                 .tasks = &tasks_,
                                                                 .listener = &listener_});
  }
  // The endpoint is the same on every call, so the token decides what happens: a repeated token is
  // a renewal, a new one makes a new registration and expires the old one.
  Result<client::WorkerRegistrationResponse> Register(const std::string& token, const std::string& host = "host-1") {
    return service_.RegisterWorker(harness_.ctx(), worker_->Endpoint(), token, host, "");
  }
  // The counter belongs to the package's metrics, not to the fixture's service, so compare it with
  // an earlier reading and not with a fixed number.
  double Saves() { return PackageMetrics().workerStorage->WithLabelValues({"save", "success", ""}).Value(); }

  testing::MasterHarness harness_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(capture_);
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  std::unique_ptr<FakeWorker> worker_;
  RecordingTasks tasks_;
  CountingListener listener_;
  // Declared last and so destroyed first: its destructor waits for role checks under way, and the
  // worker, agency, tasks and listener it uses must still exist then.
  workerService service_;
};

TEST_F(WorkerServiceTest, ARenewalKeepsTheRegistrationAndWritesNothing) {
  ASSERT_TRUE(Init());
  auto first = Register("token-1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Registration.ID.size(), 20u);
  EXPECT_GT(first->Registration.ServerID, 0);
  EXPECT_EQ(first->MessageTimeout, seconds(900));
  EXPECT_EQ(first->ExpiresDuration, seconds(60));
  EXPECT_EQ(worker_->Count("GET", "/_api/role"), 1);
  auto stored = harness_.AgencyJSON(workerRegistryKey);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("structureVersion":"0.2")"), std::string::npos);
  EXPECT_NE(stored->find(R"("token":"token-1")"), std::string::npos);
  EXPECT_EQ(listener_.calls.load(), 1);

  const double saves = Saves();
  const double updates = PackageMetrics().workerRegistration->WithLabelValues({"update", "success"}).Value();
  // Half of the 60 s lease is gone. The renewal must answer with 60 s again, not with the 30 s
  // that were left.
  harness_.clock().Advance(seconds(30));
  auto again = Register("token-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Registration.ID, first->Registration.ID);
  EXPECT_EQ(again->Registration.ServerID, first->Registration.ServerID);
  EXPECT_EQ(again->ExpiresDuration, seconds(60));
  EXPECT_EQ(Saves(), saves);
  EXPECT_EQ(PackageMetrics().workerRegistration->WithLabelValues({"update", "success"}).Value(), updates + 1);
  EXPECT_EQ(worker_->Count("GET", "/_api/role"), 1) << "a renewal asks no role";
}

TEST_F(WorkerServiceTest, AWorkerThatSaysItIsAMasterIsRefusedAtOnce) {
  worker_->Answer("GET", "/_api/role", 200, R"({"role":"master"})");
  ASSERT_TRUE(Init());
  auto r = Register("token-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 400));
  EXPECT_NE(r.error().Text().find("unexpected role"), std::string::npos) << r.error().Text();
  // One call: a wrong role is a final answer and is not retried, unlike a worker that does not
  // answer.
  EXPECT_EQ(worker_->Count("GET", "/_api/role"), 1);
  EXPECT_TRUE(service_.GetWorkers().empty());
  // The check comes before the write, so a refused worker leaves no registry in the agency at all.
  EXPECT_FALSE(harness_.AgencyJSON(workerRegistryKey));

  auto noEndpoint = service_.RegisterWorker(harness_.ctx(), "", "t", "", "");
  EXPECT_TRUE(!noEndpoint && client::IsStatusErrorWithCode(noEndpoint.error(), 400));
}

TEST_F(WorkerServiceTest, ReadersAreNotHeldUpByTheRoleCheckOfARegisteringWorker) {
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Register("token-1"));
  worker_->Hold("GET", "/_api/role");
  auto second = std::async(std::launch::async, [&] {
    // The added slash makes this another endpoint to the registry while the calls still reach the
    // same fake worker. With the same endpoint, token-2 would expire the first registration, and
    // one worker would be left at the end instead of two.
    return service_.RegisterWorker(harness_.ctx(), worker_->Endpoint() + "/", "token-2", "host-2", "");
  });
  // A failed ASSERT returns from the test, and a future from std::async waits in its destructor
  // for its thread. Releasing the worker lets that thread end.
  runtime::testing::EndOnReturn end_register{second, [&] { worker_->Release(); }};
  // The first role call was that of token-1, so the second is the held one: from here on the check
  // is known to be under way.
  ASSERT_TRUE(Eventually([&] { return worker_->Count("GET", "/_api/role") == 2; }));
  // The held role check ends only at the release below, or after the fake
  // worker's 30 s: reads that waited for it would not return within 10 s,
  // however busy the machine.
  auto reads = std::async(std::launch::async,
                          [&] { return std::pair{service_.GetWorkers().size(), service_.WorkerCount()}; });
  // Kept before the release, which would also let blocked reads through and hide that they had
  // waited.
  const bool returned = reads.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Comes before the assertion because reads is destroyed before end_register: on an early return,
  // its destructor would wait for the blocked reads before the guard could release the worker.
  worker_->Release();
  ASSERT_TRUE(returned) << "the reads waited for the role check of a registering worker";
  const auto [workers, count] = reads.get();
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(count, 1);
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(service_.GetWorkers().size(), 2u) << "the registration applies to the registry as it is by then";
}

TEST_F(WorkerServiceTest, TheRoleCheckOfAWorkerThatNeverAnswersEndsAfterSixtySecondsWithItsLastAttempt) {
  ASSERT_TRUE(Init());
  worker_->Hold("GET", "/_api/role");
  auto registered = std::async(std::launch::async, [&] { return Register("token-1"); });
  runtime::testing::EndOnReturn end_register{registered, [&] { worker_->Release(); }};
  ASSERT_TRUE(Eventually([&] { return worker_->Count("GET", "/_api/role") == 1; }));
  // The first attempt ends after 30 s; the second starts after a pause and
  // would run its own 30 s beyond the minute.
  for (int i = 0; i < 60; ++i) {
    // Small steps, each with a little real time after it, let the check notice the end of its
    // first attempt and begin the second at about the right fake time. One jump of 60 s could pass
    // both the 30 s attempt and the whole minute at once.
    harness_.clock().Advance(seconds(1));
    (void)registered.wait_for(milliseconds(20));
  }
  // The first attempt takes seconds 0 to 30, and the second begins after the pause and is cut off
  // at 60, so there is no third.
  EXPECT_EQ(worker_->Count("GET", "/_api/role"), 2);
  const bool ended = registered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  worker_->Release();
  ASSERT_TRUE(ended) << "the role check went on after 60 s";
  auto r = registered.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("retry failed"), std::string::npos) << r.error().Text();
  // One record, although two attempts failed.
  EXPECT_EQ(capture_->Count("Role callback to worker failed. Check network"), 1);
  EXPECT_TRUE(service_.GetWorkers().empty());
}

TEST_F(WorkerServiceTest, ARegistrationIsAnsweredWhenItsCheckEndsAndNoCallerWaitsMeanwhile) {
  ASSERT_TRUE(Init());
  worker_->Hold("GET", "/_api/role");
  // Shared with the callback, so that an answer arriving after a failed ASSERT has left the test
  // still finds its promise.
  auto answered = std::make_shared<std::promise<Result<client::WorkerRegistrationResponse>>>();
  auto answer = answered->get_future();
  service_.RegisterWorkerAsync(harness_.ctx(), worker_->Endpoint(), "token-1", "host-1", "",
                               [answered](auto r) { answered->set_value(std::move(r)); });
  // Back here while the worker holds its answer.
  ASSERT_TRUE(Eventually([&] { return worker_->Count("GET", "/_api/role") == 1; }));
  EXPECT_EQ(answer.wait_for(milliseconds(0)), std::future_status::timeout);
  worker_->Release();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(service_.GetWorkers().size(), 1u);
  EXPECT_TRUE(harness_.AgencyJSON(workerRegistryKey));

  // A service that goes ends the checks under way: their callers are
  // answered, not left waiting.
  auto going = std::make_unique<workerService>();
  ASSERT_TRUE(going->Initialize(harness_.ctx(), WorkerServiceDeps{.certValidFor = hours(1),
                                                                  .logs = logs_.get(),
                                                                  .agency = cluster_.get(),
                                                                  .tasks = &tasks_,
                                                                  .listener = &listener_}));
  worker_->Hold("GET", "/_api/role");
  auto ended = std::make_shared<std::promise<Result<client::WorkerRegistrationResponse>>>();
  auto end = ended->get_future();
  going->RegisterWorkerAsync(harness_.ctx(), worker_->Endpoint() + "/", "token-2", "host-2", "",
                             [ended](auto r) { ended->set_value(std::move(r)); });
  ASSERT_TRUE(Eventually([&] { return worker_->Count("GET", "/_api/role") == 2; }));
  // Destroyed while the worker still holds its answer, so the registration can end only through
  // the service's own cancellation. The destructor returns after the callers have their answers,
  // which is why the wait below is 0 ms.
  going.reset();
  worker_->Release();
  ASSERT_EQ(end.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_FALSE(end.get());
}

TEST_F(WorkerServiceTest, ANewTokenForAKnownEndpointExpiresTheOldRegistrationWhichTheLoopRemoves) {
  ASSERT_TRUE(Init());
  auto old = Register("token-1");
  ASSERT_TRUE(old);
  // Same endpoint, other token: the role is checked again, a new ID is given, and the old
  // registration stays in the registry with its lease ended.
  auto renewed = Register("token-2");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->Registration.ID, old->Registration.ID);
  EXPECT_EQ(capture_->Count("found expired workers"), 1);
  EXPECT_EQ(service_.WorkerCount(), 2) << "expired, but not removed yet";
  EXPECT_EQ(service_.WorkerIDs(), std::vector<std::string>{renewed->Registration.ID});
  auto refused = service_.WorkerClient(harness_.ctx(), old->Registration.ID);
  EXPECT_TRUE(!refused && client::IsStatusErrorWithCode(refused.error(), 404));

  CancelContext run = WithCancel(harness_.ctx());
  std::thread loop([&, start = LoopStart(run.ctx)] { service_.RunWorkerExpirationLoop(start.Pass(run.ctx)); });
  // Declared after the thread, so it runs before the thread's destructor, which would terminate
  // the program if the thread were still joinable. The cancel must precede the join, or the loop
  // would not end.
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  // The first pass runs at once: no clock movement is needed.
  ASSERT_TRUE(harness_.AwaitParked());
  ASSERT_EQ(service_.WorkerCount(), 1);
  EXPECT_EQ(tasks_.Unassigned(), std::vector<std::string>{old->Registration.ID});
  EXPECT_EQ(harness_.AgencyJSON(workerRegistryKey)->find(old->Registration.ID), std::string::npos);

  // A lease that runs out goes the same way.
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return service_.WorkerCount() == 0; }, seconds(300), seconds(10)));
  EXPECT_EQ(tasks_.Unassigned().back(), renewed->Registration.ID);
}

TEST_F(WorkerServiceTest, AWorkerThatRenewsWhileTheExpiryLoopRemovesItStaysRegistered) {
  ASSERT_TRUE(Init());
  auto first = Register("token-1");
  ASSERT_TRUE(first);
  const std::string id = first->Registration.ID;
  // One second past the 60 s lease: the worker is gone from GetWorkers, but nothing has removed it
  // from the registry yet.
  harness_.clock().Advance(seconds(61));
  ASSERT_TRUE(service_.GetWorkers().empty());

  // The renewal arrives after the loop saw the lease over.
  tasks_.meanwhile = [&] { ASSERT_TRUE(Register("token-1")); };
  // With expired set, the lease is looked at again after the tasks are taken back. The call
  // succeeds although the worker stays.
  ASSERT_TRUE(service_.UnregisterWorker(harness_.ctx(), id, true));
  // Cleared so that the unregistrations below do not renew the worker once more.
  tasks_.meanwhile = {};
  ASSERT_EQ(service_.WorkerIDs(), std::vector<std::string>{id});
  EXPECT_NE(harness_.AgencyJSON(workerRegistryKey)->find(id), std::string::npos);
  auto again = Register("token-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Registration.ID, id) << "the worker would see a changed registration and end";

  // A lease renewed before the loop gets to it is not touched at all, while
  // a worker's own unregistration needs no lease check.
  const auto unassigned = tasks_.Unassigned().size();
  ASSERT_TRUE(service_.UnregisterWorker(harness_.ctx(), id, true));
  EXPECT_EQ(tasks_.Unassigned().size(), unassigned);
  ASSERT_TRUE(service_.UnregisterWorker(harness_.ctx(), id, false));
  EXPECT_TRUE(service_.WorkerIDs().empty());
}

TEST_F(WorkerServiceTest, ANewLeaderGivesEveryLoadedWorkerSeventySeconds) {
  // Stored before Init, which loads it. The records carry no lease end, and A lacks the
  // serverNewID that B has, so loading has to supply both.
  harness_.AgencySet(workerRegistryKey,
                     R"({"structureVersion":"0.1","workers":{)"
                     R"("A":{"id":"A","endpoint":"http://10.0.0.1:8629","token":"ta","serverID":17},)"
                     R"("B":{"id":"B","endpoint":"http://10.0.0.2:8629","token":"tb","serverID":18,"serverNewID":"18","host":"h2"}}})");
  ASSERT_TRUE(Init());
  EXPECT_EQ(service_.GetWorkers().size(), 2u);
  auto a = service_.RegisteredWorker("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ServerID, 17) << "the decimal ID is filled from the number";
  // A lease still counts at exactly its 70th second and is over at the 71st.
  harness_.clock().Advance(seconds(70));
  EXPECT_EQ(service_.GetWorkers().size(), 2u);
  harness_.clock().Advance(seconds(1));
  EXPECT_TRUE(service_.GetWorkers().empty());
  // Expired workers remain in the registry until they are unregistered. WorkerCount includes them,
  // while GetWorkers leaves them out.
  EXPECT_EQ(service_.WorkerCount(), 2);
  EXPECT_EQ(service_.RegisteredWorkers(true).size(), 2u);
}

TEST_F(WorkerServiceTest, UnregisteringAnUnknownWorkerStillTakesItsTasksBack) {
  ASSERT_TRUE(Init());
  // The tasks are taken back before the registry is searched, so the call has had its effect even
  // though it answers 404.
  auto r = service_.UnregisterWorker(harness_.ctx(), "nobody", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 404));
  EXPECT_EQ(tasks_.Unassigned(), std::vector<std::string>{"nobody"});
  auto empty = service_.UnregisterWorker(harness_.ctx(), "", false);
  EXPECT_TRUE(!empty && client::IsStatusErrorWithCode(empty.error(), 400));
}

TEST_F(WorkerServiceTest, AChangedClusterSecretIsPushedToEveryWorkerUntilAllTookIt) {
  auto other = FakeWorker::Start();
  ASSERT_TRUE(other);
  (*other)->Answer("PUT", "/_api/worker/configure", 503, R"({"error":"busy"})");
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Register("token-1"));
  ASSERT_TRUE(service_.RegisterWorker(harness_.ctx(), (*other)->Endpoint(), "token-2", "host-2", ""));

  cluster::MasterConfig config({.JWTSecret = "old-secret"});
  CancelContext run = WithCancel(harness_.ctx());
  std::thread loop([&, start = LoopStart(run.ctx)] { service_.RunConfigurationLoop(start.Pass(run.ctx), config); });
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  // The loop must have seen the old secret before it changes; a change made earlier could be taken
  // for the starting value and not be pushed.
  ASSERT_TRUE(harness_.AwaitParked()) << "the loop waits for a change";
  config.SetJWTSecret("new-secret");
  ASSERT_TRUE(Eventually([&] { return (*other)->Count("PUT", "/_api/worker/configure") == 1; }));
  // The whole push is repeated a second later, the worker that took it included.
  (*other)->Answer("PUT", "/_api/worker/configure", 200);
  // The retry waits on the fake clock, so the worker's new answer is in place before it is sent.
  // The count may pass 2 while the clock is being advanced, hence the lower bound.
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return (*other)->Count("PUT", "/_api/worker/configure") >= 2; }));
  // Every pass pushes to both workers, so each got as many pushes as passes ran.
  ASSERT_TRUE(Eventually([&] {
    // The two pushes of a pass need not arrive together, so the counts are polled until they
    // agree.
    const int pushed = worker_->Count("PUT", "/_api/worker/configure");
    return pushed >= 2 && pushed == (*other)->Count("PUT", "/_api/worker/configure");
  }));
  EXPECT_NE(worker_->Calls().back().body.find(R"("secret":"new-secret")"), std::string::npos);
  // The push is authorized with the token the worker registered with, not with the cluster secret
  // it carries.
  EXPECT_EQ(worker_->Calls().back().authorization, "Bearer token-1");
}

TEST_F(WorkerServiceTest, AnEmptyClusterSecretIsNotPushed) {
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Register("token-1"));
  cluster::MasterConfig config({.JWTSecret = "old-secret"});
  CancelContext run = WithCancel(harness_.ctx());
  std::thread loop([&, start = LoopStart(run.ctx)] { service_.RunConfigurationLoop(start.Pass(run.ctx), config); });
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  ASSERT_TRUE(harness_.AwaitParked()) << "the loop waits for a change";
  const std::string skipped = "the cluster JWT secret is empty; it is not pushed to the workers";
  config.SetJWTSecret("");
  // The log record is the sign that the loop has dealt with the empty secret; without it, the zero
  // count below could merely mean that the loop had not run yet.
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return capture_->Count(skipped) >= 1; }));
  EXPECT_EQ(worker_->Count("PUT", "/_api/worker/configure"), 0);
  // Not retried: the next push is that of the next change, and no push ever
  // carries the empty secret.
  config.SetJWTSecret("next-secret");
  ASSERT_TRUE(harness_.AdvanceUntil([&] { return worker_->Count("PUT", "/_api/worker/configure") >= 1; }));
  for (const auto& call : worker_->Calls()) {
    // The calls also hold the GET of the role check, which carries no secret.
    if (call.method != "PUT") continue;
    EXPECT_NE(call.body.find(R"("secret":"next-secret")"), std::string::npos) << call.body;
  }
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
