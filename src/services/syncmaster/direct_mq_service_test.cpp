/*
 * Tests the token service against an emulated agency with a clock that is moved by hand, so
 * lifetimes of hours take no real time. The tests issue tokens, advance the clock and then compare
 * three views: what the service accepts, what the agency stores and what the storage metrics
 * counted. Where the removal loop is needed, it runs on its own thread and is cancelled and joined
 * when the test ends. One test works on the token list alone, without a service.
 */
#include "services/syncmaster/direct_mq_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/status_error.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

constexpr Duration kTTL = hours(6);

using testing::Eventually;

// A token service on the emulated agency, without leadership fence.
class DirectMQServiceTest : public ::testing::Test {
 protected:
  // The master, task and worker services are not supplied, so GetDirectMQTopicEndpoint, which
  // calls them, cannot be used with this fixture.
  Result<void> Init() {
    return service_.Initialize(
        harness_.ctx(), DirectMQServiceDeps{.logs = logs_.get(), .tokenTTL = kTTL, .agency = cluster_.get()});
  }
  // Reads the agency directly, past the service's memory, and is empty when the token has no
  // record.
  std::optional<std::string> Stored(const std::string& token) {
    return harness_.AgencyJSON(directMQTokensKeyTokens.CreateSubKey({token}));
  }
  // The counters belong to the whole package and keep their values from one test to the next, so
  // tests compare with a value read beforehand.
  double Count(const std::string& op, const std::string& result, const std::string& kind) {
    return PackageMetrics().directMQStorage->WithLabelValues({op, result, kind}).Value();
  }

  // cluster_ is built from harness_ and logs_, so both must be declared before it; service_ comes
  // last and is therefore destroyed first.
  testing::MasterHarness harness_;
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  directMQService service_;
};

TEST_F(DirectMQServiceTest, AnEmptyAgencyGetsItsStructureVersionAndATokenIsValidUpToItsExpiryInstant) {
  const double empty = Count("load", "success", "empty");
  ASSERT_TRUE(Init());
  EXPECT_EQ(Count("load", "success", "empty"), empty + 1);
  // The value is compared as JSON, so the quotes are part of it.
  EXPECT_EQ(harness_.AgencyJSON(directMQTokensKeyStructureVersion), R"("0.2")");

  auto t = service_.CreateDirectMQToken(harness_.ctx());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->TokenTTL, kTTL);
  ASSERT_EQ(t->Token.size(), 64u);
  EXPECT_EQ(t->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(Stored(t->Token));
  EXPECT_TRUE(service_.IsDirectMQTokenValid(t->Token));
  EXPECT_FALSE(service_.IsDirectMQTokenValid(std::string(64, '0')));

  harness_.clock().Advance(kTTL);
  EXPECT_TRUE(service_.IsDirectMQTokenValid(t->Token)) << "valid at exactly its expiry";
  // A single tick of the clock past the expiry must be enough, so the stored timestamp may not
  // round the expiry to a coarser unit.
  harness_.clock().Advance(Duration(1));
  EXPECT_FALSE(service_.IsDirectMQTokenValid(t->Token));
}

// The parent is issued at 0:00 and ends at 6:00. The child is cloned at 5:50 with 10 minutes left,
// and its renewal moves its end to 11:50. At 6:01 the parent is refused and the child still
// accepted; no removal loop runs here, which would take the child away with its parent.
TEST_F(DirectMQServiceTest, ClonesExpireWithTheirParentAndRenewalsTakeTheWholeTTL) {
  ASSERT_TRUE(Init());
  auto parent = service_.CreateDirectMQToken(harness_.ctx());
  ASSERT_TRUE(parent);
  harness_.clock().Advance(kTTL - minutes(10));
  auto child = service_.CloneDirectMQToken(harness_.ctx(), parent->Token);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(child->TokenTTL, minutes(10));
  EXPECT_NE(Stored(child->Token)->find(R"("parent-token":")" + parent->Token + "\""), std::string::npos);

  auto renewed = service_.RenewDirectMQToken(harness_.ctx(), child->Token);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->Token, child->Token);
  harness_.clock().Advance(minutes(11));
  EXPECT_FALSE(service_.IsDirectMQTokenValid(parent->Token));
  EXPECT_TRUE(service_.IsDirectMQTokenValid(child->Token)) << "renewed past its parent's end";

  // The expired parent is still in the list because nothing has removed it, hence 400 here and 404
  // for the token below that was never issued.
  auto expiredParent = service_.CloneDirectMQToken(harness_.ctx(), parent->Token);
  EXPECT_TRUE(!expiredParent && client::IsStatusErrorWithCode(expiredParent.error(), 400));
  EXPECT_EQ(expiredParent.error().Text(), "parent token is expired: bad request");
  auto expiredRenewal = service_.RenewDirectMQToken(harness_.ctx(), parent->Token);
  EXPECT_TRUE(!expiredRenewal && client::IsStatusErrorWithCode(expiredRenewal.error(), 400));
  auto unknown = service_.RenewDirectMQToken(harness_.ctx(), std::string(64, '1'));
  EXPECT_TRUE(!unknown && client::IsStatusErrorWithCode(unknown.error(), 404));
  auto unknownParent = service_.CloneDirectMQToken(harness_.ctx(), std::string(64, '1'));
  EXPECT_TRUE(!unknownParent && client::IsStatusErrorWithCode(unknownParent.error(), 404));
}

// All four tokens are issued at 0:00 and end at 6:00; at 5:00 all but the parent are renewed until
// 11:00. At 6:00:01 only the parent has expired, yet the child goes because its parent is gone and
// the grandchild because the child is. The other token has no parent and stays.
TEST_F(DirectMQServiceTest, OnePassRemovesAnExpiredParentWithItsRenewedDescendantsInOneWrite) {
  ASSERT_TRUE(Init());
  auto parent = service_.CreateDirectMQToken(harness_.ctx());
  ASSERT_TRUE(parent);
  auto child = service_.CloneDirectMQToken(harness_.ctx(), parent->Token);
  ASSERT_TRUE(child);
  auto grandchild = service_.CloneDirectMQToken(harness_.ctx(), child->Token);
  ASSERT_TRUE(grandchild);
  auto other = service_.CreateDirectMQToken(harness_.ctx());
  ASSERT_TRUE(other);
  harness_.clock().Advance(hours(5));
  ASSERT_TRUE(service_.RenewDirectMQToken(harness_.ctx(), child->Token));
  ASSERT_TRUE(service_.RenewDirectMQToken(harness_.ctx(), grandchild->Token));
  ASSERT_TRUE(service_.RenewDirectMQToken(harness_.ctx(), other->Token));
  harness_.clock().Advance(hours(1) + seconds(1));  // the parent has run out

  // Read before the thread starts, as the first pass could otherwise be counted already.
  const double deletes = Count("delete", "success", "");
  CancelContext run = WithCancel(harness_.ctx());
  std::thread loop([&] { service_.RemoveExpiredTokenLoop(run.ctx); });
  // Also runs when an ASSERT returns early: destroying a thread that is still joinable ends the
  // process. The cancel must come before the join, since the loop returns only once its context is
  // done.
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  // Memory follows the agency write, so once the child is refused both are done.
  ASSERT_TRUE(Eventually([&] { return !service_.IsDirectMQTokenValid(child->Token); }));
  EXPECT_FALSE(Stored(parent->Token));
  EXPECT_FALSE(Stored(child->Token));
  EXPECT_FALSE(Stored(grandchild->Token));
  EXPECT_TRUE(Stored(other->Token));
  EXPECT_EQ(Count("delete", "success", ""), deletes + 1) << "one agency write";
  EXPECT_FALSE(service_.IsDirectMQTokenValid(grandchild->Token));
  EXPECT_TRUE(service_.IsDirectMQTokenValid(other->Token));
}

TEST(DirectMQTokenListTest, TheLoopWakesAtTheEarliestExpiry) {
  const Time now = Time(seconds(1'700'000'000));
  DirectMQTokenList list;
  EXPECT_EQ(list.GetMinExpirationDuration(kTTL, now), kTTL);
  list.Tokens["a"] = {"", record::Timestamp::FromTime(now + minutes(7))};
  list.Tokens["b"] = {"", record::Timestamp::FromTime(now + minutes(3))};
  EXPECT_EQ(list.GetMinExpirationDuration(kTTL, now), minutes(3));
  // Token b ran out 2 minutes before this instant, and the answer is 0 rather than a negative
  // wait.
  EXPECT_EQ(list.GetMinExpirationDuration(kTTL, now + minutes(5)), Duration(0));
}

TEST_F(DirectMQServiceTest, WithoutTokensTheLoopWaitsOneTTL) {
  ASSERT_TRUE(Init());
  // Other timers may already be pending on this clock, so the test waits for one more than there
  // were.
  const size_t timers = harness_.clock().PendingTimers();
  CancelContext run = WithCancel(harness_.ctx());
  std::thread loop([&] { service_.RemoveExpiredTokenLoop(run.ctx); });
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  // Returns once the loop has set its timer, that is, when it is parked. The clock has not moved
  // since, so the time left until the timer is the whole wait.
  ASSERT_TRUE(harness_.clock().AwaitTimers(timers + 1));
  EXPECT_EQ(*harness_.clock().NextTimerDue() - harness_.clock().Now(), kTTL);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
