// The leader-election cell against the cluster emulator's agency.
#include <gtest/gtest.h>

#include <thread>

#include "agencykit/election/election.h"
#include "cluster-emulator/cluster.h"
#include "quorvex/agency/connection.h"
#include "quorvex/codec.h"
#include "quorvex/http/connection.h"

namespace vivodareze::agencykit::election {
namespace agency = quorvex::agency;
namespace {

// Gives each test a cluster of its own and a client logged in as root. Cells built with clock_ see
// time move through Advance, so expiry can be tested without sleeping. The order of the members
// matters: agency_ is declared after cluster_, so the fixture lets go of the client before the
// cluster goes away.
class ElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions options;
    options.root_password = "pw";
    auto c = emulator::Cluster::Start(options);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    cluster_ = std::move(*c);
    quorvex::http::ConnectionConfig config;
    config.Endpoints = cluster_->endpoints().agents;
    auto conn = agency::NewAgencyConnection(config);
    ASSERT_TRUE(conn.has_value());
    // The login applies to the connection returned here, so the agency client below must be built
    // on authed and not on *conn.
    auto authed = (*conn)->SetAuthentication(quorvex::BasicAuthentication("root", "pw"));
    ASSERT_TRUE(authed.has_value());
    agency_ = agency::NewAgency(*authed);
  }

  // The cell as stored: "data@ttl", or "" when there is none.
  std::string Stored() {
    // The members stay raw JSON, so a text keeps its quotes: a cell led by A shows as "A"@ttl with
    // the quotes included, which is why the expected strings escape them.
    std::map<std::string, record::RawJSON> value;
    auto r = agency_->ReadKey(ctx_, kKey, quorvex::TargetOf(&value));
    // Only a missing key gives the empty text. Another failure gives a text starting with "error:
    // ", so a failed read cannot satisfy a check that the cell is gone.
    if (!r) return agency::IsKeyNotFound(r.error()) ? "" : "error: " + r.error().Text();
    return value["data"].text + "@" + value["ttl"].text;
  }
  // Cut to whole seconds, the unit of the stored lifetime, so that Now() + 4 can be compared with
  // it as text.
  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); }

  const agency::Key kKey{"sorveldb", "vivodareze", "leadership"};
  Context ctx_ = Context::Background();
  ManualClock clock_;
  std::unique_ptr<emulator::Cluster> cluster_;
  std::shared_ptr<agency::Agency> agency_;
};

// Runs on one timeline in which each step needs the state left by the step before. In seconds from
// the start: A leads at 0 and renews at 2, B still follows at 5.9 and takes over at 7.9, and the
// restarted B renews at 8.9.
TEST_F(ElectionTest, LeadFollowRenewTakeOverAdopt) {
  const Duration ttl = std::chrono::seconds(4);
  // Both cells use the same key and the same clock, so they act as two masters competing for one
  // value.
  LeaderElectionCell a(kKey, ttl, clock_), b(kKey, ttl, clock_);

  auto read = a.Read(ctx_, *agency_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "") << "no cell yet";

  auto first = a.Update(ctx_, *agency_, "A");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->leader, "A");
  EXPECT_TRUE(first->leading);
  EXPECT_EQ(first->delay, ttl / 2);
  EXPECT_EQ(Stored(), fmt::format("\"A\"@{}", Now() + 4));

  auto follower = b.Update(ctx_, *agency_, "B");
  ASSERT_TRUE(follower.has_value());
  EXPECT_EQ(follower->leader, "A");
  EXPECT_FALSE(follower->leading);
  // No time has passed since A wrote the cell, so the follower is told to wait the whole lifetime.
  EXPECT_EQ(follower->delay, std::chrono::seconds(4));
  EXPECT_EQ(Stored(), fmt::format("\"A\"@{}", Now() + 4)) << "the follower writes nothing";

  // The leader renews every half lifetime.
  clock_.Advance(ttl / 2);
  auto renew = a.Update(ctx_, *agency_, "A");
  ASSERT_TRUE(renew.has_value());
  EXPECT_TRUE(renew->leading);
  EXPECT_EQ(Stored(), fmt::format("\"A\"@{}", Now() + 4));
  // Of the 4 s written by the renewal about 0.1 s is left, less than the shortest wait, so the
  // delay below is raised to 500 ms.
  clock_.Advance(std::chrono::milliseconds(3900));
  auto still = b.Update(ctx_, *agency_, "B");
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->leading);
  EXPECT_EQ(still->delay, std::chrono::milliseconds(500)) << "at least 500 ms";

  // The leader stops renewing: the follower takes over.
  clock_.Advance(std::chrono::seconds(2));
  // 5.9 s have passed since A's last renewal, more than the 4 s lifetime, so B may replace the
  // cell.
  auto takeover = b.Update(ctx_, *agency_, "B");
  ASSERT_TRUE(takeover.has_value()) << takeover.error().Text();
  EXPECT_TRUE(takeover->leading);
  EXPECT_EQ(Stored(), fmt::format("\"B\"@{}", Now() + 4));
  // A was leading at its last pass and learns of the loss from this one, which finds B's unexpired
  // cell.
  auto old = a.Update(ctx_, *agency_, "A");
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->leading);
  EXPECT_EQ(old->leader, "B");

  // A restarted B whose cell is still valid adopts it and renews.
  LeaderElectionCell restarted(kKey, ttl, clock_);
  // The extra second makes the renewal visible: the stored expiry must move on by one second to
  // equal Now() + 4, so an adoption without a write would fail the check.
  clock_.Advance(std::chrono::seconds(1));
  // This object has never led. It recognizes the cell as its own because the stored value equals
  // the "B" passed in.
  auto adopt = restarted.Update(ctx_, *agency_, "B");
  ASSERT_TRUE(adopt.has_value()) << adopt.error().Text();
  EXPECT_TRUE(adopt->leading);
  EXPECT_EQ(Stored(), fmt::format("\"B\"@{}", Now() + 4));

  // Resigning: a follower writes nothing; the leader deletes the cell; the
  // old B, whose cell changed hands, resigns without error.
  ASSERT_TRUE(a.Resign(ctx_, *agency_).has_value());
  EXPECT_NE(Stored(), "");
  ASSERT_TRUE(restarted.Resign(ctx_, *agency_).has_value());
  EXPECT_EQ(Stored(), "");
  // b has made no pass since its takeover, so it still believes it leads, and its Resign meets a
  // cell that is already gone. The flag must be cleared all the same.
  EXPECT_TRUE(b.leading());
  EXPECT_TRUE(b.Resign(ctx_, *agency_).has_value());
  EXPECT_FALSE(b.leading());
}

// Shows that the outcome of a guarded write depends on the value the condition was built from: the
// same cell object yields a passing condition for "A" and a failing one for "B".
TEST_F(ElectionTest, LeaderConditionFencesWrites) {
  LeaderElectionCell a(kKey, std::chrono::seconds(30), clock_);
  ASSERT_TRUE(a.Update(ctx_, *agency_, "A").has_value());
  auto conditions = a.GetLeaderCondition("A");
  // The single condition covers the data member and leaves out the lifetime, so a renewal between
  // building a transaction and sending it does not make the leader's write fail.
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(conditions.begin()->first, "/sorveldb/vivodareze/leadership/data");
  for (const auto& [who, ok] : std::vector<std::pair<std::string, bool>>{{"A", true}, {"B", false}}) {
    agency::Transaction t("c", {});
    t.AddKey(agency::NewKeySet(agency::Key{"x"}, quorvex::BodyOf(1), Duration(0)));
    for (const auto& [k, c] : a.GetLeaderCondition(who)) ASSERT_TRUE(t.AddConditionByFullKey(k, c).has_value());
    EXPECT_EQ(agency_->WriteTransaction(ctx_, t).has_value(), ok) << who;
  }
}

TEST_F(ElectionTest, TwoCellsRacingElectExactlyOneLeader) {
  // Real clocks here: the loser of the race sleeps 500 ms and re-reads.
  LeaderElectionCell a(kKey, std::chrono::seconds(30)), b(kKey, std::chrono::seconds(30));
  // Each result is written by one thread and read after both joins, so no lock is needed.
  Result<UpdateResult> ra, rb;
  std::thread ta([&] { ra = a.Update(ctx_, *agency_, "A"); });
  std::thread tb([&] { rb = b.Update(ctx_, *agency_, "B"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.has_value()) << ra.error().Text();
  ASSERT_TRUE(rb.has_value()) << rb.error().Text();
  // Two different flags mean that exactly one cell leads; the next check makes sure that the loser
  // names the winner and not itself.
  EXPECT_NE(ra->leading, rb->leading);
  EXPECT_EQ(ra->leader, rb->leader);
}

}  // namespace
}  // namespace vivodareze::agencykit::election
