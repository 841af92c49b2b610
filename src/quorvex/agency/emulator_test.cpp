// The agency client against the cluster emulator's agents and coordinators.
#include <gtest/gtest.h>

#include "cluster-emulator/cluster.h"
#include "quorvex/agency/agency.h"
#include "quorvex/agency/connection.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::agency {
namespace {

// Gives each test a cluster of its own, started in SetUp, so keys written by one test are not seen
// by another.
class AgencyEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions options;
    // Must match the password that Through logs in with.
    options.root_password = "pw";
    auto c = emulator::Cluster::Start(options);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    cluster_ = std::move(*c);
  }

  // The flag has to fit the endpoints: agents are reached through the agency connection,
  // coordinators through the plain HTTP one. Both end up behind the same Agency interface.
  std::shared_ptr<Agency> Through(std::vector<std::string> endpoints, bool agents) {
    http::ConnectionConfig config;
    config.Endpoints = std::move(endpoints);
    auto conn = agents ? NewAgencyConnection(config) : http::NewConnection(config);
    EXPECT_TRUE(conn.has_value());
    auto authed = (*conn)->SetAuthentication(BasicAuthentication("root", "pw"));
    EXPECT_TRUE(authed.has_value());
    return NewAgency(*authed);
  }

  std::unique_ptr<emulator::Cluster> cluster_;
};

TEST_F(AgencyEmulatorTest, FailedPreconditionIsReportedAs412) {
  for (bool agents : {true, false}) {
    SCOPED_TRACE(agents ? "agents" : "coordinators");
    auto eps = cluster_->endpoints();
    auto agency = Through(agents ? eps.agents : eps.coordinators, agents);
    // Both passes share one cluster, so each needs its own key. With a common key the first write
    // of the second pass would already find a value and fail.
    Key key{"vz-test", agents ? "agents" : "coordinators"};
    Context ctx = Context::Background();
    ASSERT_TRUE(agency->WriteKeyIfEmpty(ctx, key, BodyOf(std::string("first")), Duration(0)).has_value());
    auto again = agency->WriteKeyIfEmpty(ctx, key, BodyOf(std::string("second")), Duration(0));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(IsPreconditionFailed(again.error())) << again.error().Text();

    Transaction t("client-1", {});
    t.AddKey(NewKeySet(key, BodyOf(std::string("third")), Duration(0)));
    // The stored value is "first", so this comparison fails and the transaction must be refused as
    // a whole.
    ASSERT_TRUE(t.AddCondition(key, NewConditionIfEqual(BodyOf(std::string("not-first")))).has_value());
    auto cond = agency->WriteTransaction(ctx, t);
    ASSERT_FALSE(cond.has_value());
    EXPECT_TRUE(IsPreconditionFailed(cond.error()));

    std::string value;
    // Reads the key back to show that neither the second nor the third value was stored by the
    // refused writes.
    ASSERT_TRUE(agency->ReadKey(ctx, key, TargetOf(&value)).has_value());
    EXPECT_EQ(value, "first");
  }
}

TEST_F(AgencyEmulatorTest, AKeyWithATimeToLiveDisappears) {
  auto agency = Through(cluster_->endpoints().agents, true);
  Context ctx = Context::Background();
  Key key{"vz-test", "ttl"};
  ASSERT_TRUE(agency->WriteKey(ctx, key, BodyOf(42), seconds(5)).has_value());
  // Reading before the clock moves proves that the key was there, so the later miss comes from its
  // expiry and not from a failed write.
  int value = 0;
  ASSERT_TRUE(agency->ReadKey(ctx, key, TargetOf(&value)).has_value());
  EXPECT_EQ(value, 42);

  // One second past the five the key was given; the emulator's clock is stepped, so the test does
  // not wait.
  cluster_->StepClock(seconds(6));
  auto gone = agency->ReadKey(ctx, key, TargetOf(&value));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsKeyNotFound(gone.error())) << gone.error().Text();
}

}  // namespace
}  // namespace vivodareze::quorvex::agency
