// Agency writes against the cluster emulator's agency.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/sorveldb/agency_write.h"
#include "cluster-emulator/cluster.h"
#include "quorvex/agency/connection.h"
#include "quorvex/codec.h"
#include "quorvex/http/connection.h"

namespace vivodareze::sorveldb {
namespace agency = quorvex::agency;
namespace {

// Stands in for a sync master. Tests set client and conditions directly: a null client makes
// Agency fail, and precondition_failures counts how often WriteTransaction reported a lost
// precondition.
class Controller : public AgencyController {
 public:
  Result<std::shared_ptr<agency::Agency>> Agency(const Context&) override {
    if (!client) return Failure(New("no agency"));
    return client;
  }
  std::string GetAgencyClientID() override { return "master-1"; }
  agency::ConditionsMap GetConditions() override { return conditions; }
  void PreconditionFailed() override { ++precondition_failures; }

  std::shared_ptr<agency::Agency> client;
  agency::ConditionsMap conditions;
  int precondition_failures = 0;
};

// Starts an emulated cluster where "lead/data" holds "me" and gives the controller a condition
// asking for just that value. Writes through WriteTransaction pass until a test changes the stored
// value or the condition.
class AgencyWriteTest : public ::testing::Test {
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
    auto authed = (*conn)->SetAuthentication(quorvex::BasicAuthentication("root", "pw"));
    ASSERT_TRUE(authed.has_value());
    controller_.client = agency::NewAgency(*authed);
    ASSERT_TRUE(controller_.client
                    ->WriteKey(ctx_, agency::Key{"lead", "data"}, quorvex::BodyOf(std::string("me")), Duration(0))
                    .has_value());
    // Conditions are keyed by the full path with a leading slash, so Key{"lead", "data"} is
    // "/lead/data" here.
    controller_.conditions = {
        {"/lead/data", agency::NewConditionIfEqual(quorvex::BodyOf(std::string("me")))}};
  }

  // Reads one counter; the labels must come in the order op, result, kind, as the vector declares
  // them.
  double Count(const std::vector<std::string>& labels) { return metrics_->WithLabelValues(labels).Value(); }

  Context ctx_ = Context::Background();
  std::unique_ptr<emulator::Cluster> cluster_;
  Controller controller_;
  std::shared_ptr<prom::CounterVec> metrics_ = std::make_shared<prom::CounterVec>(
      std::vector<std::string>{"op", "result", "kind"});
};

// Walks one metrics vector through a successful save, a fenced save, a missing client and a call
// without notifier. Both notifiers share the vector, and the op label keeps their counts apart.
TEST_F(AgencyWriteTest, WriteTransactionCountsAndFencesTable) {
  AgencySaveNotify save(metrics_, "cannot save");
  KeyChanges keys{agency::NewKeySet(agency::Key{"reg", "a"}, quorvex::BodyOf(1), Duration(0))};
  ASSERT_TRUE(WriteTransaction(ctx_, keys, controller_, &save, log::Logger()).has_value());
  EXPECT_EQ(Count({"save", "success", ""}), 1);
  int value = 0;
  ASSERT_TRUE(controller_.client->ReadKey(ctx_, agency::Key{"reg", "a"}, quorvex::TargetOf(&value)).has_value());
  EXPECT_EQ(value, 1);

  // Another master took the lead: the fence fails the write.
  ASSERT_TRUE(controller_.client
                  ->WriteKey(ctx_, agency::Key{"lead", "data"}, quorvex::BodyOf(std::string("other")), Duration(0))
                  .has_value());
  // The change of leader above went through the plain client, which carries no condition, so it
  // succeeded. The same keys sent through the controller now ask for "me", find "other" and fail.
  auto fenced = WriteTransaction(ctx_, keys, controller_, &save, log::Logger());
  ASSERT_FALSE(fenced.has_value());
  EXPECT_TRUE(fenced.error().Text().starts_with("WriteTransaction failed: ")) << fenced.error().Text();
  EXPECT_EQ(controller_.precondition_failures, 1);
  EXPECT_EQ(Count({"save", "failure", "writekey"}), 1);

  AgencyDeleteNotify del(metrics_, "cannot delete");
  auto client = controller_.client;
  // Taking the client away makes the write stop before a transaction is built, so only the
  // "client" kind may grow and "deletekeys" stays at 0.
  controller_.client = nullptr;
  auto no_client = WriteTransaction(ctx_, keys, controller_, &del, log::Logger());
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(no_client.error().Text(), "Agency get failed: no agency");
  EXPECT_EQ(Count({"delete", "failure", "client"}), 1);
  EXPECT_EQ(Count({"delete", "failure", "deletekeys"}), 0);
  EXPECT_EQ(del.NotifyWriteAgency(New("x")), "cannot delete");
  EXPECT_EQ(del.NotifyWriteAgency(Error()), "");
  EXPECT_EQ(Count({"delete", "success", ""}), 1);
  // Without a notifier nothing is counted.
  controller_.client = client;
  // The client is back but "lead/data" still holds "other", so the write fails on the fence again.
  // The save count staying at 1 shows that a null notifier leaves the metrics alone.
  EXPECT_FALSE(WriteTransaction(ctx_, keys, controller_, nullptr, log::Logger()).has_value());
  EXPECT_EQ(Count({"save", "failure", "writekey"}), 1);
}

// Checks the three ways a retried update can end: not called for lack of keys, stopped by a
// precondition, or repeated until it succeeds.
TEST_F(AgencyWriteTest, UpdateAgencyRetryStopsAtThePreconditionFailure) {
  std::atomic<int> calls{0};
  UpdateFunc write = [&](const Context& ctx, const KeyChanges& keys) -> Result<void> {
    ++calls;
    return WriteTransaction(ctx, keys, controller_, nullptr, log::Logger());
  };
  EXPECT_TRUE(UpdateAgencyRetry(ctx_, {}, write).has_value());
  EXPECT_EQ(calls, 0) << "no key changes, no call";

  KeyChanges keys{agency::NewKeySet(agency::Key{"reg", "b"}, quorvex::BodyOf(2), Duration(0))};
  ASSERT_TRUE(UpdateAgencyRetry(ctx_, keys, write).has_value());
  EXPECT_EQ(calls, 1);

  // The store still holds "me", so asking for "gone" fails each time. One more call takes the
  // counter from 1 to 2; a retry would show as 3 or more.
  controller_.conditions = {{"/lead/data", agency::NewConditionIfEqual(quorvex::BodyOf(std::string("gone")))}};
  auto r = UpdateAgencyRetry(ctx_, keys, write);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, 2) << "a precondition failure is not retried";
  EXPECT_TRUE(r.error().Text().starts_with("RetryWithContext timeout `2m0s`: permanent error: WriteTransaction failed"))
      << r.error().Text();

  // Other failures are retried until one succeeds.
  int failures = 2;
  UpdateFunc flaky = [&](const Context&, const KeyChanges&) -> Result<void> {
    // Traced from 2: the first call sees 2 and fails, the second sees 1 and fails, the third sees
    // 0 and succeeds. The decrement runs each time, so the variable ends at -1, which proves
    // exactly three calls.
    if (failures-- > 0) return Failure(New("agency busy"));
    return Ok();
  };
  EXPECT_TRUE(UpdateAgencyRetry(ctx_, keys, flaky, std::chrono::seconds(30)).has_value());
  EXPECT_EQ(failures, -1);
}

}  // namespace
}  // namespace vivodareze::sorveldb
