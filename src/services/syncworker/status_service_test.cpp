// Routine status reports are coalesced per shard and sent in batches; final
// reports go at once and replace the queued routine one.
#include "services/syncworker/status_service.h"

#include <thread>

#include <gtest/gtest.h>

#include "client/status_error.h"
#include "platform/json/json.h"
#include "services/syncworker/testing/scripted_master.h"
#include "services/syncworker/testing/worker_bed.h"

namespace vivodareze::services::syncworker {
namespace {

using Entry = client::SynchronizationShardStatusRequestEntry;

// Only the key fields, the state and the message are filled. The tests tell reports apart by the
// message.
Entry Report(std::string remote, std::string db, std::string col, int64_t shard, std::string message) {
  Entry e;
  e.RemoteID = std::move(remote);
  e.Database = std::move(db);
  e.Collection = std::move(col);
  e.ShardIndex = shard;
  e.Status.Status = client::SyncStatus("running");
  e.Status.StatusMessage = std::move(message);
  return e;
}

// A body that does not parse fails the test and gives an empty list, so the caller's checks on the
// entries still run.
std::vector<Entry> Sent(const testing::SeenRequest& r) {
  auto req = json::Unmarshal<client::SynchronizationShardStatusRequest>(r.request.body);
  EXPECT_TRUE(req.has_value()) << r.request.body;
  return req ? req->Entries : std::vector<Entry>{};
}

class StatusServiceTest : public ::testing::Test {
 protected:
  // The wildcard lets every status request succeed unless a test sets its own answer. The client
  // is built on the scripted master's URL, so the reports travel as real requests whose bodies the
  // tests can read back.
  StatusServiceTest() : master_(clock_) {
    master_.On("PUT", "/_api/sync/*", 200, "{}");
    auto c = client::NewVivodaRezeClient({master_.URL()}, false, true, {}, nullptr, {});
    EXPECT_TRUE(c.has_value());
    service_.Initialize(nullptr, *c);
  }
  ~StatusServiceTest() override {
    // Only tests that called RunOnePass have a thread. It must be joined here, before the members
    // it uses are destroyed.
    if (loop_.joinable()) {
      loop_ctx_->Cancel();
      loop_.join();
    }
  }

  // Starts the status loop; its first pass runs at once. Returns when the
  // loop waits for its next pass.
  void RunOnePass() {
    // The loop's context is made from the manual clock, so its 5 s wait ends only when a test
    // advances that clock.
    loop_ctx_.emplace(WithCancel(Context::Background(clock_)));
    loop_ = std::thread([this] { service_.RunStatusLoop(loop_ctx_->ctx()); });
    ASSERT_TRUE(AwaitLoopParked());
  }
  // Polls until the loop waits its 5 s for the next pass.
  bool AwaitLoopParked() { return testing::AwaitNextTimerAt(clock_, clock_.Now() + seconds(5)); }

  ManualClock clock_;
  testing::ScriptedMaster master_;
  StatusService service_;
  std::optional<CancelScope> loop_ctx_;
  std::thread loop_;
};

TEST_F(StatusServiceTest, RoutineReportsAreCoalescedPerShardAndTargetAndSentInOneRequestPerDirection) {
  // It has neither deadline nor cancellation, which is what the service takes as the sign to
  // queue.
  const Context none = Context::Background();  // a routine report
  for (const char* m : {"first", "second", "third"}) {
    ASSERT_TRUE(service_.SendIncomingStatus(none, Report("", "db", "col", 3, m)).has_value());
  }
  ASSERT_TRUE(service_.SendIncomingStatus(none, Report("", "db", "col", 4, "other shard")).has_value());
  // The same shard on the source side, for two targets.
  ASSERT_TRUE(service_.SendOutgoingStatus(none, Report("dc-a", "db", "col", 3, "to a")).has_value());
  ASSERT_TRUE(service_.SendOutgoingStatus(none, Report("dc-b", "db", "col", 3, "to b")).has_value());
  // The path is a prefix here and covers both directions.
  EXPECT_EQ(master_.Count("PUT", "/_api/sync"), 0u) << "routine reports wait for the loop";

  RunOnePass();
  auto incoming = master_.Requests("PUT", "/_api/sync/multiple/status");
  ASSERT_EQ(incoming.size(), 1u);
  auto in = Sent(incoming[0]);
  // Four reports were queued under two keys, "db:col:3" and "db:col:4", so two entries remain.
  ASSERT_EQ(in.size(), 2u);
  std::map<int64_t, std::string> by_shard;
  for (const auto& e : in) by_shard[e.ShardIndex] = e.Status.StatusMessage;
  EXPECT_EQ(by_shard[3], "third");
  EXPECT_EQ(by_shard[4], "other shard");

  auto outgoing = master_.Requests("PUT", "/_api/sync/multiple/outgoing/status");
  ASSERT_EQ(outgoing.size(), 1u);
  std::set<std::string> targets;
  for (const auto& e : Sent(outgoing[0])) targets.insert(e.RemoteID + "=" + e.Status.StatusMessage);
  // The equal shard does not merge the two reports, as the outgoing key starts with the target.
  EXPECT_EQ(targets, (std::set<std::string>{"dc-a=to a", "dc-b=to b"}));

  // The next pass has nothing to send.
  clock_.Advance(seconds(5));
  // The timer now has to be 5 s after the advanced time, which shows that the second pass has run.
  // Without this wait the count below could be read too early.
  ASSERT_TRUE(AwaitLoopParked());
  // Still the two requests of the first pass, one per direction.
  EXPECT_EQ(master_.Count("PUT", "/_api/sync"), 2u);
}

TEST_F(StatusServiceTest, AFinalReportIsSentAtOnceAndDropsTheQueuedRoutineOne) {
  const Context none = Context::Background();
  ASSERT_TRUE(service_.SendIncomingStatus(none, Report("", "db", "col", 1, "routine")).has_value());
  ASSERT_TRUE(service_.SendOutgoingStatus(none, Report("dc-a", "db", "col", 1, "routine")).has_value());
  // Another target's routine report of the same shard stays queued.
  ASSERT_TRUE(service_.SendOutgoingStatus(none, Report("dc-b", "db", "col", 1, "routine b")).has_value());

  // The deadline is what makes the reports final: a context that can end is sent under at once.
  CancelScope final_ctx(WithTimeout(Context::Background(clock_), seconds(30)));
  ASSERT_TRUE(service_.SendIncomingStatus(final_ctx, Report("", "db", "col", 1, "final")).has_value());
  ASSERT_TRUE(service_.SendOutgoingStatus(final_ctx, Report("dc-a", "db", "col", 1, "final")).has_value());
  auto in = master_.Requests("PUT", "/_api/sync/multiple/status");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Sent(in[0]).at(0).Status.StatusMessage, "final");

  RunOnePass();
  // Still one, the final report: the queued entry was erased, so the loop found nothing incoming
  // to send.
  EXPECT_EQ(master_.Count("PUT", "/_api/sync/multiple/status"), 1u) << "the routine report never follows the final one";
  auto out = master_.Requests("PUT", "/_api/sync/multiple/outgoing/status");
  // The first request is the final report for dc-a, sent directly. The second is the loop's batch,
  // which must hold dc-b alone, because only the entry with the final report's own key is dropped.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Sent(out[0]).at(0).Status.StatusMessage, "final");
  auto batch = Sent(out[1]);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].RemoteID, "dc-b");
}

// A final report is sent straight through the client and not by the loop, which would only log the
// failure. The runner therefore gets the master's error with its status code.
TEST_F(StatusServiceTest, AFinalReportThatFailsComesBackToTheRunner) {
  master_.On("PUT", "/_api/sync/multiple/status", 400, R"({"error":true,"code":400,"errorMessage":"unknown shard"})");
  CancelScope final_ctx(WithTimeout(Context::Background(clock_), seconds(30)));
  auto r = service_.SendIncomingStatus(final_ctx, Report("", "db", "col", 1, "final"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 400));
}

}  // namespace
}  // namespace vivodareze::services::syncworker
