// The receive-inventory task's reader and applier: a fake queue, a fake
// status service, the emulated target and, for the waits, a manual clock.
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/logger.h"
#include "platform/runtime/testing/end_on_return.h"
#include "quorvex/v2/sorveldb/client.h"
#include "tasks/inventory/metrics.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/testing/emulator_cluster.h"
#include "tasks/inventory/testing/fake_master.h"
#include "tasks/inventory/testing/fake_queue.h"
#include "tasks/inventory/testing/waiting.h"
#include "tasks/inventory/testing/fake_status.h"
#include "tasks/inventory/testing/inventory_json.h"

namespace vivodareze::tasks::inventory {
namespace {

using testing::EmulatorCluster;
using testing::EncodeUpdate;
using testing::FakeMaster;
using testing::Eventually;
using testing::FakeQueue;
using testing::FakeStatus;

// SetUp gives the task this name as its data channel and the tests push to the same one; with two
// different names the reader would wait on a channel that gets nothing.
constexpr char kReceiveChannel[] = "data-channel";

// The emulated target, whose inventory reads can be held and made to fail.
class ControlledCluster final : public LocalCluster {
 public:
  explicit ControlledCluster(std::shared_ptr<EmulatorCluster> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<sorveldb::Client> Client() override { return inner_->Client(); }
  Result<int> MaxReplicationFactor(const Context& ctx) override { return inner_->MaxReplicationFactor(ctx); }
  Event PlanVersionChange() override { return inner_->PlanVersionChange(); }
  // The read is counted before it can be held, so AwaitReads returns while the applier is still
  // stuck in here. The lock ends with the block: the emulator's own read runs without it, and
  // Fail, Hold and Reads stay callable meanwhile.
  Result<sorveldb::DatabaseInventory> GetDatabaseInventory(const Context& ctx, const std::string& database) override {
    {
      std::unique_lock lock(mu_);
      ++reads_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      // Looked at after the hold, so what counts is the value when the read is let go, not when it
      // began.
      if (fail_) return Failure(Errorf("inventory of {} unavailable", database));
    }
    return inner_->GetDatabaseInventory(ctx, database);
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    // No notify is needed: the two waits on changed_ look at hold_ and reads_, not at this flag.
    fail_ = fail;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Waits until at least n reads began.
  bool AwaitReads(int n) {
    std::unique_lock lock(mu_);
    // The bound is real time, not the manual clock, so a stuck applier makes this return false
    // instead of hanging the test.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::shared_ptr<EmulatorCluster> inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Grows over the whole test and is not reset; a test that wants a new read takes Reads() first
  // and awaits that number plus one.
  int reads_ = 0;
  bool fail_ = false, hold_ = false;
};

// Builds an announcement from pairs of database name and inventory JSON, keeping their order. The
// version is taken as given, so a test can send one the reader refuses, and an empty list gives a
// ping.
UpdateMessage Update(std::string version, std::vector<std::pair<std::string, std::string>> databases) {
  UpdateMessage m;
  m.MessageVersion = std::move(version);
  for (auto& [name, json] : databases) m.Databases.push_back({name, testing::InventoryFromJSON(json)});
  return m;
}

// Each test gets the real task between fakes: updates come from queue_ or straight from a slot,
// changes go to the emulated target through cluster_, and shard requests go to master_. The task
// waits on clock_, which stands still until a test advances it, so a test first waits for the
// applier or reader to set its timer and then moves the time.
class ReceiveInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto target = EmulatorCluster::Start(3);
    ASSERT_TRUE(target.has_value()) << target.error().Text();
    emulated_ = *target;
    cluster_ = std::make_shared<ControlledCluster>(emulated_);
    auto master = FakeMaster::Start();
    ASSERT_TRUE(master.has_value()) << master.error().Text();
    master_ = std::move(*master);
    queue_ = std::make_shared<FakeQueue>();
    status_ = std::make_shared<FakeStatus>();
    log_ = std::make_shared<log::MemoryWriter>();
    log::LoggerOptions lo;
    // JSON output lets a test look for a field with its value, such as "db":"bad", in the
    // collected text.
    lo.outputs.push_back(log::Output{log::Format::kJSON, false, log_});
    ReceiveInventoryOptions o{
        .cluster = cluster_,
        .masterClient = master_->Client(),
        .minReplicationFactor = 1,
        .maxReplicationFactor = 3,
        .log = log::Logger(lo).WithLevel(log::Level::kDebug),
        .statusAPI = status_,
        .remoteMQ = queue_,
        .clock = &clock_,
    };
    o.task.Type = TaskTypeReceiveInventory;
    o.task.Channels.Data = kReceiveChannel;
    auto task = NewReceiveInventoryWorker(std::move(o));
    ASSERT_TRUE(task.has_value()) << task.error().Text();
    task_ = *task;
  }

  // A database made beforehand spares the test the one-second pause the task takes on its clock
  // after creating one, so the next timer due is that of the retry.
  void CreateDatabase(const std::string& name) {
    auto db = emulated_->Client()->ClientV2()->CreateDatabase(ctx_, name, nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
  }
  // Searches everything logged since SetUp, so it tells that a text was logged, not when or how
  // often.
  bool Logged(std::string_view text) { return log_->Text().find(text) != std::string::npos; }
  // The wait of the applier before its next attempt.
  Duration NextRetryDelay() {
    // The applier sets its timer on another thread. Advancing the clock before that would not
    // shorten the wait that is set afterwards.
    EXPECT_TRUE(clock_.AwaitTimers(1));
    auto due = clock_.NextTimerDue();
    // Without a timer the answer is -1, which equals none of the expected delays, so the caller's
    // comparison fails too.
    return due ? *due - clock_.Now() : Duration{-1};
  }

  // Declared first because ctx_ is built from it and the task keeps a plain pointer to it. Members
  // are destroyed in reverse order, so task_, the last one, goes before the clock and the fakes.
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::shared_ptr<EmulatorCluster> emulated_;
  std::shared_ptr<ControlledCluster> cluster_;
  std::unique_ptr<FakeMaster> master_;
  std::shared_ptr<FakeQueue> queue_;
  std::shared_ptr<FakeStatus> status_;
  std::shared_ptr<log::MemoryWriter> log_;
  std::shared_ptr<receiveInventory> task_;
};

TEST_F(ReceiveInventoryTest, TheReaderCommitsEveryMessageAndSlotsOnlyUpdates) {
  UpdateSlot slot;
  auto update = Update("0.1", {{"shop", R"({"collections":[{"parameters":{"name":"c","numberOfShards":2}}]})"}});
  // A long update comes in chunks; then a ping, a later version and bytes
  // that are no message at all.
  std::vector<std::string> messages = EncodeUpdate(update, 60);
  ASSERT_GT(messages.size(), 1u);
  const size_t chunks = messages.size();
  messages.push_back(EncodeUpdate(Update("0.1", {}))[0]);
  messages.push_back(EncodeUpdate(Update("0.2", {{"other", "{}"}}))[0]);
  messages.push_back("not json");
  for (auto& m : messages) queue_->Push(kReceiveChannel, m);
  // The reader is called on the test's own thread. Closing the topic is what makes the call return
  // once the pushed messages are used up.
  queue_->CloseTopic(kReceiveChannel);

  // The test checks how far the counter rises, so whatever it held before does not matter.
  double received = ReceiveInventoryUpdates().Value();
  ReceiveOutcome outcome = task_->subscribeAndReceive(ctx_, slot);
  EXPECT_FALSE(outcome.mustEnd);
  EXPECT_EQ(Cause(outcome.err), services::mqueue::SubscriptionClosedError);
  // One commit for each chunk, plus the ping, the later version and the undecodable bytes: four
  // chunks would give seven. Messages the reader ignores are committed as well.
  EXPECT_EQ(queue_->Commits(), static_cast<int>(chunks) + 3);
  EXPECT_EQ(ReceiveInventoryUpdates().Value(), received + 2);  // the update and the ping
  EXPECT_TRUE(Logged("Expected message version '0.1', got '0.2'. Ignoring message"));
  EXPECT_TRUE(Logged("Failed to decode HeaderMessage"));
  // The ping came after the update and the slot holds one message, so a slotted ping would have
  // replaced "shop" here.
  auto slotted = slot.TryTake();
  ASSERT_TRUE(slotted.has_value() && *slotted);
  ASSERT_EQ((*slotted)->Databases.size(), 1u);
  EXPECT_EQ((*slotted)->Databases[0].Name, "shop");
  EXPECT_EQ((*slotted)->Databases[0].Inventory.Collections[0].Parameters.NumberOfShards, 2);
  EXPECT_FALSE(slot.TryTake().has_value());
}

TEST_F(ReceiveInventoryTest, APendingUpdateIsRetriedWithGrowingDelaysUntilANewerOneArrives) {
  CreateDatabase("shop");
  cluster_->Fail(true);
  UpdateSlot slot;
  CancelContext run = WithCancel(ctx_);
  // The lambda refers to slot and run, which are therefore declared before the future and outlive
  // it.
  auto applier = std::async(std::launch::async, [&] { task_->processUpdateMessages(run.ctx, slot); });
  // A failed ASSERT returns early, and the destructor of a std::async future waits for its thread.
  // The guard is declared last, so it is destroyed first and cancels the applier before that wait.
  runtime::testing::EndOnReturn end_applier{applier, run.cancel};
  double unprocessed = ReceiveInventoryUpdatesUnprocessed().Value();
  slot.Put(std::make_shared<UpdateMessage>(
      Update("0.1", {{"shop", R"({"collections":[{"parameters":{"name":"c","numberOfShards":2}}]})"}})));

  // Each delay is 1.5 times the one before: 2, 3, 4.5, 6.75, 10.125, 15.1875 and 22.78125 s. The
  // next would be 34.171875 s and is cut to kMaxRetryDelay, 30 s, where it stays.
  const Duration expected[] = {seconds(2), milliseconds(3000), milliseconds(4500), microseconds(6'750'000),
                               microseconds(10'125'000), microseconds(15'187'500), microseconds(22'781'250),
                               seconds(30), seconds(30)};
  for (Duration d : expected) {
    EXPECT_EQ(NextRetryDelay(), d);
    clock_.Advance(d);
  }
  // Nine delays mean nine failed attempts. The last Advance started a tenth, which may or may not
  // be counted by now, hence "at least".
  EXPECT_GE(ReceiveInventoryUpdatesUnprocessed().Value(), unprocessed + 9);
  // The total was reported once: it did not change between attempts.
  EXPECT_EQ(status_->Asked(), std::vector<int64_t>{2});

  // A newer update is taken at once, without waiting out the delay.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // Reads may succeed again only once the tenth attempt has failed and is waiting; otherwise the
  // old update could be applied and raise the processed counter.
  cluster_->Fail(false);
  double processed = ReceiveInventoryUpdatesProcessed().Value();
  // Taken before the Put, so the first read for the new update cannot be missed.
  int reads = cluster_->Reads();
  // No collection is announced, so the total falls from 2 to 0, and a change to zero is reported
  // like any other. "_system" is listed because databases missing from the announcement count as
  // obsolete.
  slot.Put(std::make_shared<UpdateMessage>(Update("0.1", {{"shop", "{}"}, {"_system", "{}"}})));
  ASSERT_TRUE(cluster_->AwaitReads(reads + 1));
  // Polls in real time for about ten seconds. The manual clock is not moved, so success shows that
  // the pending delay was not waited out.
  for (int i = 0; i < 2000 && ReceiveInventoryUpdatesProcessed().Value() == processed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReceiveInventoryUpdatesProcessed().Value(), processed + 1);
  EXPECT_EQ(status_->Asked(), (std::vector<int64_t>{2, 0}));
  run.cancel();
  applier.get();
}

TEST_F(ReceiveInventoryTest, UpdatesArrivingDuringAnApplyLeaveOnlyTheNewest) {
  for (const char* db : {"a", "b", "c", "d"}) CreateDatabase(db);
  cluster_->Fail(true);
  // Set before the applier starts, so its first read is certain to be held.
  cluster_->Hold(true);
  UpdateSlot slot;
  CancelContext run = WithCancel(ctx_);
  auto applier = std::async(std::launch::async, [&] { task_->processUpdateMessages(run.ctx, slot); });
  runtime::testing::EndOnReturn end_applier{applier, run.cancel};
  // Each update gets its own shard count, so the totals in Asked() tell which updates were
  // applied.
  auto update = [](const std::string& db, int shards) {
    return std::make_shared<UpdateMessage>(Update(
        "0.1", {{db, R"({"collections":[{"parameters":{"name":"c","numberOfShards":)" + std::to_string(shards) + "}}]}"}}));
  };
  slot.Put(update("a", 1));
  ASSERT_TRUE(cluster_->AwaitReads(1));
  // The applier is held inside "a" and cannot take anything, so "b" and "c" are replaced in the
  // slot before it looks again. Their totals, 2 and 3, must not show up.
  slot.Put(update("b", 2));
  slot.Put(update("c", 3));
  slot.Put(update("d", 4));
  cluster_->Hold(false);
  // "a" failed; "d" replaced it at once; its failure waits 3 s, since only
  // a fully applied update resets the delay.
  ASSERT_TRUE(Eventually([&] { return status_->Asked().size() == 2; }));
  // Two totals asked means that "d" is being applied, so the timer seen here is the one after its
  // failure and not a 2 s wait after "a".
  EXPECT_EQ(NextRetryDelay(), milliseconds(3000));
  EXPECT_EQ(status_->Asked(), (std::vector<int64_t>{1, 4}));
  run.cancel();
  applier.get();
}

TEST_F(ReceiveInventoryTest, AFailingDatabaseLeavesTheOthersApplied) {
  CreateDatabase("bad");
  auto system = emulated_->GetDatabaseInventory(ctx_, "_system");
  ASSERT_TRUE(system.has_value());
  UpdateMessage m = Update(
      "0.1", {{"bad", R"({"collections":[{"parameters":{"name":"x","numberOfShards":1},"isReady":true,
                                          "indexes":[{"fields":["a"]}]}]})"},
              {"good", R"({"properties":{"name":"good"},
                           "collections":[{"parameters":{"name":"c","type":2,"numberOfShards":1},"isReady":true}]})"}});
  // The target's own inventory is announced back to it, so "_system" brings no differences of its
  // own into the test.
  m.Databases.push_back({"_system", *system});
  UpdateSlot slot;
  CancelContext run = WithCancel(ctx_);
  auto applier = std::async(std::launch::async, [&] { task_->processUpdateMessages(run.ctx, slot); });
  runtime::testing::EndOnReturn end_applier{applier, run.cancel};
  slot.Put(std::make_shared<UpdateMessage>(std::move(m)));
  // "good" is made, then the task pauses a second on its clock.
  EXPECT_TRUE(Eventually([&] {
    auto inv = emulated_->GetDatabaseInventory(ctx_, "good");
    if (inv.has_value() && inv->CollectionByName("c") != nullptr) return true;
    // Twenty steps of 50 ms make up the one-second pause. Small steps give the applier real time
    // to work between them.
    clock_.Advance(milliseconds(50));
    return false;
  }));
  EXPECT_TRUE(Eventually([&] { return Logged("update message not processed"); }));
  EXPECT_TRUE(Logged(R"("db":"bad")"));
  EXPECT_TRUE(Logged("failed to update database"));
  run.cancel();
  applier.get();
}

// The first attempt asks for 2 and is refused, so the second asks again; the third finds the total
// known and stays silent; after CleanUp the fourth asks once more. Asked() lists refused reports
// too, which is why it holds two entries after the second attempt.
TEST_F(ReceiveInventoryTest, AFailedTotalReportIsTriedAgainAndCleanUpForgetsTheTotal) {
  CreateDatabase("shop");
  status_->Fail(true);
  UpdateSlot slot;
  CancelContext run = WithCancel(ctx_);
  auto applier = std::async(std::launch::async, [&] { task_->processUpdateMessages(run.ctx, slot); });
  runtime::testing::EndOnReturn end_applier{applier, run.cancel};
  auto update = std::make_shared<UpdateMessage>(
      Update("0.1", {{"shop", R"({"collections":[{"parameters":{"name":"c","numberOfShards":2}}]})"},
                     {"_system", "{}"}}));
  // Failing reads keep the update pending, so each retry gives another chance to report the total.
  cluster_->Fail(true);
  slot.Put(update);
  EXPECT_EQ(NextRetryDelay(), seconds(2));
  // Changed while the applier waits on its timer, so the second attempt is sure to see it.
  status_->Fail(false);
  clock_.Advance(seconds(2));
  EXPECT_EQ(NextRetryDelay(), seconds(3));
  EXPECT_EQ(status_->Asked(), (std::vector<int64_t>{2, 2}));
  clock_.Advance(seconds(3));
  EXPECT_EQ(NextRetryDelay(), milliseconds(4500));
  EXPECT_EQ(status_->Asked(), (std::vector<int64_t>{2, 2}));
  ASSERT_TRUE(task_->CleanUp(ctx_));
  clock_.Advance(milliseconds(4500));
  EXPECT_EQ(NextRetryDelay(), microseconds(6'750'000));
  EXPECT_EQ(status_->Asked(), (std::vector<int64_t>{2, 2, 2}));
  run.cancel();
  applier.get();
}

// The source announces an unchanged inventory only as a ping, so a shard
// that the masters removed after the update (cancelled by a status report, or
// while a re-created collection asked for it) is asked for again only by the
// update applied again.
TEST_F(ReceiveInventoryTest, ShardsTheMastersLostAfterAnUpdateAreAskedForAgain) {
  CreateDatabase("shop");
  // Atomic because the handler reads it while serving the applier's requests and the test body
  // writes it.
  std::atomic<int> held{2};
  master_->SetHandler([&](const httpclient::testing::TestRequest& r) -> httpclient::testing::TestResponse {
    if (r.method == "GET" && r.Path() == "/_api/sync") {
      // The applier takes the count only from masters that are synchronizing, so the status goes
      // with it.
      return {200, R"({"status":"running","shardsCount":)" + std::to_string(held.load()) + "}"};
    }
    return {200, "{}"};
  });
  auto system = emulated_->GetDatabaseInventory(ctx_, "_system");
  ASSERT_TRUE(system.has_value());
  UpdateMessage m = Update("0.1", {{"shop", R"({"properties":{"name":"shop"},
      "collections":[{"parameters":{"name":"c","type":2,"numberOfShards":2},"isReady":true}]})"}});
  m.Databases.push_back({"_system", *system});
  UpdateSlot slot;
  CancelContext run = WithCancel(ctx_);
  auto applier = std::async(std::launch::async, [&] { task_->processUpdateMessages(run.ctx, slot); });
  runtime::testing::EndOnReturn end_applier{applier, run.cancel};
  // Counts shard requests since the start of the test: 2 after the first apply, 4 after the
  // second.
  auto asked = [&] {
    int n = 0;
    for (const auto& p : master_->Paths("POST")) n += p.starts_with("/_api/sync/database/shop/collection/c/shard/");
    return n;
  };
  // The applier waits for a newer update or its next look at the masters.
  auto parked = [&] {
    // The clock stands still between advances, so the due time can be compared exactly. A failed
    // apply would wait 2 s here and not match.
    return Eventually([&] { return clock_.NextTimerDue() == clock_.Now() + kShardCheckInterval; });
  };
  slot.Put(std::make_shared<UpdateMessage>(std::move(m)));
  ASSERT_TRUE(Eventually([&] { return asked() == 2; }));
  ASSERT_TRUE(parked());
  // As many shards as after the update: nothing is asked.
  clock_.Advance(kShardCheckInterval);
  // Waiting for the next timer shows that the look at the masters is over; checked earlier, the
  // count would still be 2 whatever the applier decided.
  ASSERT_TRUE(parked());
  EXPECT_EQ(asked(), 2);
  // One is gone: the update is applied again and asks for both.
  held = 1;
  clock_.Advance(kShardCheckInterval);
  ASSERT_TRUE(Eventually([&] { return asked() == 4; }));
  ASSERT_TRUE(parked());
  EXPECT_TRUE(Logged("The masters lost shards of the last update; applying it again"));
  // The count after that apply is the new measure: no apply again and again.
  clock_.Advance(kShardCheckInterval);
  // The masters still answer 1, and 1 is not fewer than the 1 noted after the second apply, so
  // nothing more is sent.
  ASSERT_TRUE(parked());
  EXPECT_EQ(asked(), 4);
  run.cancel();
  applier.get();
}

TEST_F(ReceiveInventoryTest, RunAppliesUpdatesUntilStopped) {
  // "shop" does not exist on the target yet, so this run also goes through creating it. The factor
  // 2 lies within the fixture's bounds of 1 and 3 and is left as it is.
  auto shop = R"({"properties":{"name":"shop","replicationFactor":2},
                  "collections":[{"parameters":{"name":"c","type":2,"numberOfShards":2,"replicationFactor":2},
                                  "isReady":true}]})";
  // The target's own "_system" stands for the source's.
  auto system = emulated_->GetDatabaseInventory(ctx_, "_system");
  ASSERT_TRUE(system.has_value());
  for (auto& c : system->Collections) c.IsReady = true;
  UpdateMessage m = Update("0.1", {{"shop", shop}});
  m.Databases.push_back({"_system", *system});
  for (auto& text : EncodeUpdate(m)) queue_->Push(kReceiveChannel, text);

  auto run = std::async(std::launch::async, [&] { return task_->Run(); });
  // Run takes no context from the caller, so the guard ends it through Stop. It passes false
  // because the future is what gets waited for.
  runtime::testing::EndOnReturn end_run{run, [&] { task_->Stop(false); }};
  // The new database is made, then the task pauses a second on its clock:
  // the clock moves on in small steps until the collection is there.
  EXPECT_TRUE(Eventually([&] {
    auto inv = emulated_->GetDatabaseInventory(ctx_, "shop");
    if (inv.has_value() && inv->CollectionByName("c") != nullptr) return true;
    clock_.Advance(milliseconds(50));
    return false;
  }));
  task_->Stop(true);
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  // The update was encoded without a small chunk size and went out as one message, hence one
  // commit.
  EXPECT_EQ(queue_->Commits(), 1);
}

TEST_F(ReceiveInventoryTest, RunEndsWithAnErrorWhenNoSubscriptionCanBeMade) {
  queue_->FailSubscriptions(true);
  auto run = std::async(std::launch::async, [&] { return task_->Run(); });
  runtime::testing::EndOnReturn end_run{run, [&] { task_->Stop(false); }};
  // Step the clock through the subscription's retries until it gives up.
  for (int i = 0; i < 200 && run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    // The clock moves only when the reader is waiting. Steps of 10 s use up kSubscribeTimeout, 180
    // s, in about 18 rounds; the limit of 200 keeps a reader that does not give up from looping
    // forever.
    if (clock_.AwaitTimers(1, std::chrono::milliseconds(100))) clock_.Advance(seconds(10));
  }
  // Checked before get(), which would block without limit if Run had not returned.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  // The prefix shows each layer adding its own context, from the failed subscription up to Run.
  EXPECT_TRUE(result.error().Text().starts_with(
      "runSubscribeAndReceive failed: subscribeAndReceive failed such that task must be ended: subscribe to data "
      "channel failed"))
      << result.error().Text();
}

TEST_F(ReceiveInventoryTest, StoppingWhileSubscribingIsNoFailure) {
  queue_->FailSubscriptions(true);
  auto run = std::async(std::launch::async, [&] { return task_->Run(); });
  runtime::testing::EndOnReturn end_run{run, [&] { task_->Stop(false); }};
  // The reader waits between two refused subscriptions when it is stopped.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // Stop interrupts the pause between attempts, although the clock is not advanced. The reader has
  // a refused subscription behind it, yet Run must report the stop as success.
  task_->Stop(true);
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

}  // namespace
}  // namespace vivodareze::tasks::inventory
