// The registration loop and the master-endpoint loop on their own, on the
// manual clock: when they call the masters and what they make of the answers.
#include <thread>

#include <gtest/gtest.h>

#include "services/syncworker/sync_worker.h"
#include "services/syncworker/testing/worker_bed.h"

namespace vivodareze::services::syncworker {

// Lets a test run a single loop of a worker, on a context of the test's choosing, in place of the
// whole worker.
class SyncWorkerTestPeer {
 public:
  static Result<void> Wire(SyncWorker& w) { return w.wire(); }
  static Result<void> RunRegistrationLoop(SyncWorker& w, const Context& ctx) { return w.runRegistrationLoop(ctx); }
  static Result<void> RunEndpointsLoop(SyncWorker& w, const Context& ctx) {
    return w.runSynchronizeMasterEndpointsLoop(ctx);
  }
};

namespace {

using testing::RegistrationAnswer;
using testing::WorkerBed;

// One loop of a wired worker on a thread of its own.
class LoopRun {
 public:
  LoopRun(WorkerBed& bed, std::function<Result<void>(SyncWorker&, const Context&)> loop)
      : bed_(bed), worker_(bed.Make()), ctx_(WithCancel(Context::Background(bed.clock))) {
    // Wiring comes before the thread, since the loop uses the worker as soon as the thread runs.
    // The thread itself starts in the body, when every member it touches, done_ and result_
    // included, has been constructed.
    EXPECT_TRUE(SyncWorkerTestPeer::Wire(*worker_).has_value());
    thread_ = std::thread([this, loop] {
      // Await reads result_ only after done_ has fired, so the result must be stored before the
      // event.
      result_ = loop(*worker_, ctx_.ctx());
      done_.Fire();
    });
  }
  // A test may leave the loop running, even after a failed ASSERT, so the destructor has to end
  // it. Cancelling alone may not do: a wait that has its own context, as the unregistration has,
  // ends only when the manual clock moves. Hence the clock goes on by 1 s for each 5 ms of real
  // time without a result.
  ~LoopRun() {
    ctx_.Cancel();
    while (!done_.Fired()) {
      bed_.clock.Advance(seconds(1));
      (void)testing::WaitFor(done_, std::chrono::milliseconds(5));
    }
    // Destroying a std::thread that is still joinable terminates the process, and the loop uses
    // the other members until it returns.
    thread_.join();
  }
  void Cancel() { ctx_.Cancel(); }
  // The loop's result once it returned within the limit of real time.
  std::optional<Result<void>> Await(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // An empty optional means that the loop is still running. A loop that returned gives a filled
    // one, which may itself hold an error, so the tests check two levels.
    if (!testing::WaitFor(done_, limit)) return std::nullopt;
    return result_;
  }
  SyncWorker& worker() { return *worker_; }

 private:
  WorkerBed& bed_;
  std::shared_ptr<SyncWorker> worker_;
  CancelScope ctx_;
  std::optional<Result<void>> result_;
  Event done_;
  std::thread thread_;
};

Result<void> Registration(SyncWorker& w, const Context& ctx) { return SyncWorkerTestPeer::RunRegistrationLoop(w, ctx); }

// Three registrations on the manual clock: a valid one at t0, an invalid one at t0 + 20 s and a
// valid one at t0 + 21 s. The invalid answer must neither end the loop nor replace the stored
// registration.
TEST(RegistrationLoopTest, RenewsAtAThirdOfTheLeaseAndASecondAfterAFailure) {
  WorkerBed bed;
  // Second answer invalid (server ID 0), every later one valid again.
  std::atomic<int> calls{0};
  bed.master.On("PUT", "/_api/worker", [&](const testing::TestRequest&, const Event&) {
    int n = ++calls;
    int64_t server_id = n == 2 ? 0 : testing::kServerID;
    return testing::TestResponse{200, RegistrationAnswer(testing::kWorkerID, server_id, seconds(60))};
  });
  LoopRun run(bed, Registration);
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  Time t0 = bed.master.Requests("PUT", "/_api/worker")[0].at;

  // The clock has not moved since the request, so the wait of 60 s / 3 ends at t0 + 20 s. Waiting
  // for the timer before advancing makes sure that the loop is already asleep and the advance
  // wakes it.
  ASSERT_TRUE(bed.AwaitNextTimerAt(t0 + seconds(20))) << "renewal at a third of 60 s";
  bed.clock.Advance(seconds(20));
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 2));
  ASSERT_TRUE(bed.AwaitLog("RegisterWorker returned invalid registration"));
  // The clock stands at t0 + 20 s and the loop keeps its preset delay of 1 s when registerWorker
  // fails.
  ASSERT_TRUE(bed.AwaitNextTimerAt(t0 + seconds(21))) << "a failed registration is retried after 1 s";
  bed.clock.Advance(seconds(1));
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 3));
  EXPECT_EQ(bed.master.Requests("PUT", "/_api/worker")[2].at, t0 + seconds(21));

  // The registration carries the worker's own endpoint, host and token.
  auto body = bed.master.Requests("PUT", "/_api/worker")[0].request.body;
  auto req = json::Unmarshal<client::WorkerRegistrationRequest>(body);
  ASSERT_TRUE(req.has_value()) << body;
  EXPECT_EQ(req->Endpoint, "http://127.0.0.1:9");
  // The length is kRegistrationTokenLength.
  EXPECT_EQ(req->Token.size(), 20u);
  EXPECT_EQ(req->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(bed.LogText().find(req->Token), std::string::npos) << "the token is never logged";

  run.Cancel();
  auto r = run.Await();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  // The first answer stored the worker ID, so the cancelled loop has something to unregister, and
  // one accepted call ends the retry.
  EXPECT_EQ(bed.master.Count("DELETE", std::string("/_api/worker/") + testing::kWorkerID), 1u);
}

// The first answer fixes server ID 7 for the run. The second carries 8 under the same worker ID,
// which is enough for checkRegistration to report a change.
TEST(RegistrationLoopTest, AnotherServerIDEndsTheLoopWithoutUnregistering) {
  WorkerBed bed;
  std::atomic<int> calls{0};
  bed.master.On("PUT", "/_api/worker", [&](const testing::TestRequest&, const Event&) {
    int n = ++calls;
    return testing::TestResponse{200, RegistrationAnswer(testing::kWorkerID, n == 1 ? 7 : 8, seconds(3))};
  });
  LoopRun run(bed, Registration);
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  Time t0 = bed.master.Requests("PUT", "/_api/worker")[0].at;
  // A lease of 3 s gives a renewal after 1 s, which is also the shortest delay registerWorker
  // answers.
  ASSERT_TRUE(bed.AwaitNextTimerAt(t0 + seconds(1)));
  bed.clock.Advance(seconds(1));

  auto r = run.Await();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(Is(r->error(), ErrRegistrationHasChanged));
  EXPECT_EQ(r->error().Text(), "Registration returned by master has changed");
  std::string log = bed.LogText();
  EXPECT_NE(log.find("RegisterWorker returned changed registration data"), std::string::npos);
  EXPECT_NE(log.find("new-serverID"), std::string::npos);
  EXPECT_NE(log.find("Registration changed, stopping worker"), std::string::npos);
  // The loop returns the error directly. Only the way out through a finished context reaches the
  // unregistration.
  EXPECT_EQ(bed.master.Count("DELETE", "/_api/worker/"), 0u);
}

TEST(RegistrationLoopTest, NotFoundToUnregisterIsNotRetried) {
  WorkerBed bed;
  bed.master.On("DELETE", "/_api/worker/*", 404, R"({"error":true,"code":404,"errorMessage":"unknown worker"})");
  LoopRun run(bed, Registration);
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  // The renewal timer shows that the answer was processed and the worker ID stored. A cancel
  // before that could end the loop without any ID, and then no DELETE would be sent.
  ASSERT_TRUE(bed.AwaitNextTimerAt(bed.master.Requests("PUT", "/_api/worker")[0].at + seconds(20)));
  run.Cancel();
  // No clock advance: a 404 ends the unregistration at once.
  auto r = run.Await();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  // The retried function turns a 404 into success, so there is no second attempt.
  EXPECT_EQ(bed.master.Count("DELETE", "/_api/worker/"), 1u);
  EXPECT_NE(bed.LogText().find("UnregisterWorker failed because of NotFound"), std::string::npos);
}

TEST(RegistrationLoopTest, AStopWhileRegisteringEndsAtOnceWithoutUnregistering) {
  WorkerBed bed;
  // With 503 to every attempt no registration is accepted, the worker ID stays empty and the loop
  // skips the unregistration at its end.
  bed.master.On("PUT", "/_api/worker", 503, R"({"error":true,"code":503,"errorMessage":"no leader"})");
  LoopRun run(bed, Registration);
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  run.Cancel();
  // The clock stands still: the registration's retry does not outlast the run.
  auto r = run.Await();
  ASSERT_TRUE(r.has_value());
  // Being stopped is not an error: the failed registration is logged, the following wait sees the
  // finished context and the loop returns Ok.
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(bed.master.Count("DELETE", "/_api/worker/"), 0u);
}

TEST(MasterEndpointsLoopTest, SlowsDownWhileNothingChangesAndSpeedsUpOnAChange) {
  WorkerBed bed;
  const std::string same = "{\"endpoints\":[\"" + bed.master.URL() + "\"]}";
  std::atomic<bool> change{false};
  bed.master.On("GET", "/_api/endpoints", [&](const testing::TestRequest&, const Event&) {
    // The exchange takes the flag back in the same step, so only one answer carries the other
    // endpoint list.
    if (change.exchange(false)) return testing::TestResponse{200, R"({"endpoints":["http://127.0.0.1:3"]})"};
    return testing::TestResponse{200, same};
  });
  LoopRun run(bed, [](SyncWorker& w, const Context& ctx) { return SyncWorkerTestPeer::RunEndpointsLoop(w, ctx); });

  // 250 ms, then 1.5 times longer each time, up to 15 s.
  std::vector<Duration> expected;
  // The waits run 250 ms, 375 ms, 562.5 ms and so on. The eleventh is about 14.4 s and the last
  // three are cut to 15 s, so the test also sees the delay stay at its limit.
  for (int64_t d = 250'000'000; expected.size() < 14; d = static_cast<int64_t>(static_cast<double>(d) * 1.5)) {
    expected.push_back(Duration(std::min<int64_t>(d, 15'000'000'000)));
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(bed.master.AwaitCount("GET", "/_api/endpoints", i + 1));
    Time at = bed.master.Requests("GET", "/_api/endpoints")[i].at;
    ASSERT_TRUE(bed.AwaitNextTimerAt(at + expected[i])) << "wait " << i;
    // Set before the clock advances, because the advance releases the very request that has to see
    // the change, the fifteenth.
    if (i + 1 == expected.size()) change = true;
    bed.clock.Advance(expected[i]);
  }
  ASSERT_TRUE(bed.master.AwaitCount("GET", "/_api/endpoints", expected.size() + 1));
  ASSERT_TRUE(bed.AwaitLog("Master endpoints changed"));
  Time at = bed.master.Requests("GET", "/_api/endpoints").back().at;
  // The change came after a wait of 15 s, so a timer 250 ms ahead shows that the delay was reset
  // and not merely shortened.
  EXPECT_TRUE(bed.AwaitNextTimerAt(at + milliseconds(250)));
  // This loop never registers the worker, so it has no ID.
  EXPECT_EQ(run.worker().getWorkerID(), "");
}

}  // namespace
}  // namespace vivodareze::services::syncworker
