// The send-inventory task against an emulated source, a fake queue, a fake of
// the worker's masters and a manual clock.
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/logger.h"
#include "platform/runtime/testing/end_on_return.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/inventory/metrics.h"
#include "tasks/inventory/send_inventory.h"
#include "tasks/inventory/testing/emulator_cluster.h"
#include "tasks/inventory/testing/fake_master.h"
#include "tasks/inventory/testing/fake_queue.h"
#include "tasks/inventory/testing/waiting.h"

namespace vivodareze::tasks::inventory {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using testing::DecodeUpdate;
using testing::EmulatorCluster;
using testing::FakeMaster;
using testing::Eventually;
using testing::FakeController;
using testing::FakeQueue;

constexpr char kSendChannel[] = "inventory-data";

// The emulated source, whose collections can be reported not ready. Its
// replication state and tick are left out: the emulator stamps them with the
// time of each read, which would make every inventory a new one.
class SourceCluster final : public LocalCluster {
 public:
  explicit SourceCluster(std::shared_ptr<EmulatorCluster> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<sorveldb::Client> Client() override { return inner_->Client(); }
  Result<int> MaxReplicationFactor(const Context& ctx) override { return inner_->MaxReplicationFactor(ctx); }
  Event PlanVersionChange() override { return inner_->PlanVersionChange(); }
  Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) override {
    auto inv = inner_->GetDatabaseInventory(ctx, database);
    if (!inv) return inv;
    // Both fields are overwritten before the task hashes the inventory, so two reads of an
    // unchanged source give equal hashes and a ping becomes possible.
    inv->State = sorveldb::ReplicationState{};
    inv->Tick.clear();
    if (!ready) {
      for (auto& c : inv->Collections) c.IsReady = false;
    }
    return inv;
  }
  // Atomic because the cadence test changes it while Run reads it on another thread.
  std::atomic<bool> ready{true};

 private:
  std::shared_ptr<EmulatorCluster> inner_;
};

// A status of the masters: one outgoing synchronization of `count` shards,
// one of which is in the given state.
std::string MastersStatus(int64_t count, std::string_view shard_status = "running") {
  // Doubled braces are literal ones for fmt; only the two single pairs are filled in. The count is
  // independent of the one shard listed, so a test can report one shard too few without listing
  // the others.
  return fmt::format(R"({{"status":"running","outgoing":[{{"id":"t","endpoint":[],"status":"running",)"
                     R"("shards":[{{"database":"shop","collection":"c","shardIndex":0,"status":"{}"}}],)"
                     R"("shardsCount":{}}}]}})",
                     shard_status, count);
}

// Wires a task to fakes and a manual clock but does not start it: tests either call runOnce
// directly or start Run themselves. SetMasters can change the masters' answer at any point in a
// test.
class SendInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto source = EmulatorCluster::Start(3);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    emulated_ = *source;
    cluster_ = std::make_shared<SourceCluster>(emulated_);
    auto db = emulated_->Client()->ClientV2()->CreateDatabase(ctx_, "shop", nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ::vivodareze::quorvex::v2::sorveldb::CreateCollectionProperties props;
    props.NumberOfShards = 3;
    ASSERT_TRUE((*db)->CreateCollection(ctx_, "c", &props).has_value());
    auto master = FakeMaster::Start();
    ASSERT_TRUE(master.has_value()) << master.error().Text();
    master_ = std::move(*master);
    // By default the masters report a settled status with 0 shards, which differs from what the
    // inventory expects. Tests that want a ping must first set the matching count.
    SetMasters(200, MastersStatus(0));
    queue_ = std::make_shared<FakeQueue>();
    auto publisher = services::mqueue::util::NewPublisher(queue_, kSendChannel, nullptr, clock_);
    ASSERT_TRUE(publisher.has_value()) << publisher.error().Text();
    // The writer is kept so that Count can search the JSON lines. The level is debug because the
    // line about a plan change is logged at that level.
    log_ = std::make_shared<log::MemoryWriter>();
    log::LoggerOptions lo;
    lo.outputs.push_back(log::Output{log::Format::kJSON, false, log_});
    SendInventoryOptions o{.cluster = cluster_,
                           .masterClient = master_->Client(),
                           .dataPublisher = *publisher,
                           .controller = &controller_,
                           .log = log::Logger(lo).WithLevel(log::Level::kDebug),
                           .clock = &clock_};
    o.task.Type = TaskTypeSendInventory;
    o.task.Channels.Data = kSendChannel;
    auto task = NewSendInventoryWorker(std::move(o));
    ASSERT_TRUE(task.has_value()) << task.error().Text();
    task_ = *task;
  }

  void SetMasters(int status, std::string body) {
    // Status and body are captured by value, since the handler answers requests after this call
    // has returned.
    master_->SetHandler([status, body](const TestRequest&) { return TestResponse{status, body}; });
  }
  // What was published, in order: true for a ping.
  std::vector<bool> Pings() {
    std::vector<bool> out;
    for (const auto& text : queue_->Published(kSendChannel)) {
      auto m = DecodeUpdate(text);
      EXPECT_TRUE(m.has_value()) << m.error().Text();
      // A message that cannot be decoded fails the test and is entered as false, so the positions
      // still match the order of publishing.
      out.push_back(m.has_value() && m->IsPing());
    }
    return out;
  }
  int64_t Expected() {
    // Builds a message without publishing it, so the task's last hash stays as it was and calling
    // this does not affect the next run.
    auto m = task_->createUpdateMessage(ctx_);
    EXPECT_TRUE(m.has_value());
    return sendInventory::getInventoriesReadiness(m->Databases).expected;
  }
  int Count(std::string_view text) {
    int n = 0;
    // Counts matching lines, not occurrences: a line that holds the text twice adds one.
    for (const auto& line : log_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // The pause of the loop after its n-th run.
  Duration PauseAfterRun(int n) {
    // A run logs one of these two lines before the loop sets its timer, so n is the total of runs
    // so far, failed ones included. Waiting for the log line first and then for the timer makes
    // the due time belong to that run. A result of -1 means no timer was found.
    EXPECT_TRUE(Eventually([&] { return Count("\"Sent update message\"") + Count("\"Failed to run once\"") >= n; }));
    EXPECT_TRUE(clock_.AwaitTimers(1));
    auto due = clock_.NextTimerDue();
    return due ? *due - clock_.Now() : Duration{-1};
  }

  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::shared_ptr<EmulatorCluster> emulated_;
  std::shared_ptr<SourceCluster> cluster_;
  std::unique_ptr<FakeMaster> master_;
  std::shared_ptr<FakeQueue> queue_;
  FakeController controller_;
  std::shared_ptr<log::MemoryWriter> log_;
  // Declared last and so destroyed first, while the clock and the controller it refers to still
  // exist.
  std::shared_ptr<sendInventory> task_;
};

TEST_F(SendInventoryTest, FullInventoryFirstThenPingsWhileNothingChanged) {
  const int64_t expected = Expected();
  // More than the three shards of "c", so collections the test did not create are counted too.
  ASSERT_GT(expected, 3);
  double sent = SendInventoryUpdates().Value();

  RunOnceOutcome first = task_->runOnce(ctx_);
  EXPECT_FALSE(first.err) << first.err.Text();
  EXPECT_FALSE(first.retrySoon);  // every collection is ready
  auto full = DecodeUpdate(queue_->Published(kSendChannel).at(0));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->MessageVersion, "0.1");
  bool has_shop = false;
  for (const auto& db : full->Databases) has_shop |= db.Name == "shop";
  EXPECT_TRUE(has_shop);
  EXPECT_EQ(Count(R"("same-hash":false)"), 1);

  // The inventory does not change between these steps, so the hash repeats each time and the
  // masters' answer alone decides between ping and full message.
  struct Step {
    const char* name;
    std::string masters;
    bool ping;
  } steps[] = {
      {"settled with the expected count", MastersStatus(expected), true},
      {"settled with fewer shards", MastersStatus(expected - 1), false},
      {"not settled, whatever the count", MastersStatus(expected - 1, "initial-sync"), true},
      {"a failed shard still counts as settled", MastersStatus(expected, "failed"), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    SetMasters(200, step.masters);
    size_t before = queue_->Published(kSendChannel).size();
    RunOnceOutcome r = task_->runOnce(ctx_);
    EXPECT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(queue_->Published(kSendChannel).size(), before + 1);
    EXPECT_EQ(Pings().back(), step.ping);
  }
  // Only the second step has a settled status with a wrong count. The third has the same wrong
  // count but is not settled, so it is not compared.
  EXPECT_EQ(Count("different number of tasks"), 1);
  EXPECT_EQ(Count(R"("ping":true,"plan-version":0,"same-hash":true)"), 3);
  // The first run and the four steps: pings count as updates too.
  EXPECT_EQ(SendInventoryUpdates().Value(), sent + 5);
}

TEST_F(SendInventoryTest, FailuresAfterTheMessageWasBuilt) {
  // This run stores the hash. Without it the next run would not ask the masters at all and their
  // failure would go unnoticed.
  ASSERT_FALSE(task_->runOnce(ctx_).err);
  // The masters' status cannot be read: nothing is sent, retry soon.
  SetMasters(500, R"({"error":"down"})");
  RunOnceOutcome r = task_->runOnce(ctx_);
  EXPECT_TRUE(r.retrySoon);
  EXPECT_TRUE(r.err.Text().starts_with("getActualNumberOfTasks failed")) << r.err.Text();
  EXPECT_EQ(queue_->Published(kSendChannel).size(), 1u);

  // A failed publish of a full message makes the next run send it in full.
  emulated_->Client()->ClientV2()->CreateDatabase(ctx_, "more", nullptr).value();
  // The new database changes both the hash and the expected count. The masters are set to the new
  // count now so that the last run of this test can be a ping.
  SetMasters(200, MastersStatus(Expected()));
  queue_->FailPublishing(true);
  r = task_->runOnce(ctx_);
  EXPECT_TRUE(r.retrySoon);
  EXPECT_TRUE(r.err.Text().starts_with("failed to publish message")) << r.err.Text();
  queue_->FailPublishing(false);
  ASSERT_FALSE(task_->runOnce(ctx_).err);
  // The failed message is not in the list: the two entries are the very first message and the full
  // one sent after the failure. The failed publish had cleared the hash, so that run could not be
  // a ping.
  EXPECT_EQ(Pings(), (std::vector<bool>{false, false}));
  ASSERT_FALSE(task_->runOnce(ctx_).err);
  EXPECT_EQ(Pings(), (std::vector<bool>{false, false, true}));
}

TEST_F(SendInventoryTest, CadenceFollowsReadinessTheTimeOutAndPlanChanges) {
  SetMasters(200, MastersStatus(Expected()));
  // A quarter of 3600 s is 900 s, longer than the 300 s for a ready source, so the time-out does
  // not shape the first two pauses.
  controller_.timeout = seconds(3600);
  cluster_->ready = false;
  auto run = std::async(std::launch::async, [&] { return task_->Run(); });
  // The future of std::async waits for its thread when destroyed, so Run must be told to stop on
  // every way out, including an early return from a failed ASSERT.
  runtime::testing::EndOnReturn end_run{run, [&] { task_->Stop(false); }};
  int runs = 0;
  EXPECT_EQ(PauseAfterRun(++runs), seconds(5));  // not ready
  // Set before the clock moves, because moving it starts the next run, which must already see the
  // new value. The time-out below is changed in the same order.
  cluster_->ready = true;
  clock_.Advance(seconds(5));
  EXPECT_EQ(PauseAfterRun(++runs), seconds(300));  // ready
  controller_.timeout = seconds(300);
  clock_.Advance(seconds(300));
  EXPECT_EQ(PauseAfterRun(++runs), seconds(75));  // a quarter of the time-out

  // A plan change cuts the wait short; the run follows a second later.
  emulated_->FirePlanVersionChange();
  ASSERT_TRUE(Eventually([&] { return Count("'inventory changed' callback received") == 1; }));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // The 75 s timer has been stopped by now, so the one found is the one-second delay before the
  // run.
  EXPECT_EQ(*clock_.NextTimerDue() - clock_.Now(), seconds(1));
  clock_.Advance(seconds(1));
  EXPECT_EQ(PauseAfterRun(++runs), seconds(75));
  // Readiness is part of the inventory: the first ready one goes out whole.
  EXPECT_EQ(Pings(), (std::vector<bool>{false, false, true, true}));

  // Masters that keep failing are asked less and less often.
  SetMasters(500, R"({"error":"down"})");
  // Each value doubles the one before. The next doubling would be 5,333,333,328 ns, which is over
  // the limit, so 5 s is expected from there on.
  for (Duration d : {Duration(333'333'333), Duration(666'666'666), Duration(1'333'333'332), Duration(2'666'666'664),
                     Duration(seconds(5)), Duration(seconds(5))}) {
    clock_.Advance(*clock_.NextTimerDue() - clock_.Now());
    EXPECT_EQ(PauseAfterRun(++runs), d);
  }
  // Stop returns once the loop has ended, and the future then yields the result of Run, which is
  // no error in spite of the failed runs.
  task_->Stop(true);
  EXPECT_TRUE(run.get().has_value());
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
