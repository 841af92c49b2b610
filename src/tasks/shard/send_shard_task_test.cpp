#include "tasks/shard/send_shard_task.h"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/testing/eventually.h"
#include "tasks/shard/restorer.h"
#include "tasks/shard/testing/scripted_queue.h"
#include "tasks/shard/testing/shard_task_fakes.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;
using testing::FakeRegisterer;
using testing::RecordingMachine;
using testing::RecordingStatus;
using testing::ScriptedQueue;
using namespace std::chrono_literals;

std::string ShellControlText(int64_t counter, std::string_view version = "0.3") {
  return fmt::format(R"({{"version":"{}","ts":"2026-01-02T03:04:05Z","counter":{},"sender":"recv","sender-state":0,)"
                     R"("command":2001}})",
                     version, counter);
}

client::SynchronizationStatus ShellStatus(std::string message, Duration delay = 0s) {
  client::SynchronizationStatus s;
  s.Status = client::SyncStatusRunning;
  s.StatusMessage = std::move(message);
  s.Delay = delay;
  return s;
}

// A send-shard task around a recording machine, on a manual clock.
struct SendShell {
  SendShell() {
    config.TaskID = "task-7";
    config.TaskData.Type = tasks::TaskTypeSendShard;
    config.TaskData.Channels = {"data-7", "ctl-7"};
    config.TaskData.TargetID = "target-cluster";
    config.TaskData.Database = "shop";
    config.TaskData.Collection = "orders";
    config.TaskData.ShardIndex = 2;
    ShardTaskDeps deps{status, registerer, queue, &clock};
    task = std::make_shared<sendShard>(config, deps, machine);
  }
  ~SendShell() {
    task->Stop(false);
    if (run.valid()) run.wait();
  }
  void Start() {
    run = std::async(std::launch::async, [this] { return task->Run(); });
  }
  bool Ended() { return run.wait_for(20s) == std::future_status::ready; }

  ManualClock clock;
  ShardTaskConfig config;
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  std::shared_ptr<FakeRegisterer> registerer = std::make_shared<FakeRegisterer>();
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  std::shared_ptr<RecordingMachine> machine = std::make_shared<RecordingMachine>();
  std::shared_ptr<sendShard> task;
  std::future<Result<void>> run;
};

TEST(SendShardTask, RunsTheMachineWithItsLoopMonitorsAndWatcher) {
  SendShell shell;
  shell.Start();
  ASSERT_TRUE(Eventually([&] { return shell.machine->Running() && shell.queue->Subscriptions() == 1; }));
  auto reg = shell.registerer->Last();
  ASSERT_NE(reg.collections, nullptr) << "the sender asks for collection notices";

  shell.queue->Push("ctl-7", ShellControlText(1));
  shell.queue->Push("ctl-7", ShellControlText(2));
  ASSERT_TRUE(Eventually([&] { return shell.machine->Processed() == std::vector<int64_t>{1, 2}; }));

  services::cluster::InventoryMonitorShardData shard;
  shard.serverID = "DBS-1";
  shard.shardID = "s100";
  shard.shardIndex = 2;
  ASSERT_TRUE(reg.shards->Send(Context::Background(), shard));
  ASSERT_TRUE(Eventually([&] { return shell.machine->Events().size() == 1; }));

  // A changed ID, then a same ID (nothing), then a collection gone for too long.
  ASSERT_TRUE(reg.collections->Send(Context::Background(), {"c1", "c2", Time{}}));
  ASSERT_TRUE(Eventually([&] { return shell.machine->Events().size() == 2; }));
  ASSERT_TRUE(reg.collections->Send(Context::Background(), {"c1", "c1", Time{}}));
  ASSERT_TRUE(reg.collections->Send(Context::Background(), {"c1", "", shell.clock.Now()}));
  ASSERT_TRUE(Eventually([&] { return shell.machine->Events().size() == 3; }));
  EXPECT_EQ(shell.machine->Events(), (std::vector<std::string>{"shard 2 s100 on DBS-1 (no client)",
                                                               "collection id c1 -> c2", "collection not found"}));

  shell.task->Stop(true);
  ASSERT_TRUE(shell.Ended());
  EXPECT_TRUE(shell.run.get());
  EXPECT_FALSE(shell.machine->Running());
  EXPECT_EQ(shell.registerer->Unregistrations(), 1);
}

TEST(SendShardTask, StatusLoopQueuesChangesAndRepeatsOnceAMinute) {
  SendShell shell;
  shell.machine->SetStatus(ShellStatus("initial-sync", 100s));
  shell.Start();
  ASSERT_TRUE(Eventually([&] { return shell.machine->Running(); }));
  // The notifier wakes the loop: the first status goes out at once.
  shell.machine->SetStatus(ShellStatus("initial-sync", 100s));
  ASSERT_TRUE(Eventually([&] { return shell.status->Count() == 1; }));
  auto first = shell.status->Entries().front();
  EXPECT_TRUE(first.outgoing);
  EXPECT_TRUE(first.queued);
  EXPECT_EQ(first.entry.RemoteID, "target-cluster");
  EXPECT_EQ(first.entry.Database, "shop");
  EXPECT_EQ(first.entry.Collection, "orders");
  EXPECT_EQ(first.entry.ShardIndex, 2);

  // Within 10 %: not sent, neither on the notice nor on the 30 s wake-up.
  shell.machine->SetStatus(ShellStatus("initial-sync", 105s));
  shell.clock.Advance(30s);
  ASSERT_TRUE(shell.clock.AwaitTimers(2));
  EXPECT_EQ(shell.status->Count(), 1u);
  // A change goes out at once.
  shell.machine->SetStatus(ShellStatus("running", 105s));
  ASSERT_TRUE(Eventually([&] { return shell.status->Count() == 2; }));
  // Unchanged: again only a minute after the last send.
  shell.clock.Advance(30s);
  ASSERT_TRUE(shell.clock.AwaitTimers(2));
  EXPECT_EQ(shell.status->Count(), 2u);
  shell.clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return shell.status->Count() == 3; }));
  EXPECT_EQ(shell.status->Entries().back().entry.Status.StatusMessage, "running");
}

TEST(SendShardTask, StopWaitsNotForARunThatFailedToRegister) {
  SendShell shell;
  // The shard is registered already, by another task of this worker.
  ASSERT_TRUE(shell.registerer->Register("send-shard", "shop", "orders", 2, true));
  shell.Start();
  ASSERT_TRUE(shell.Ended());
  Result<void> r = shell.run.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("already registered"), std::string::npos);
  shell.task->Stop(true);  // returns at once
  // The other task's registration is left alone, and nothing ran.
  EXPECT_TRUE(shell.registerer->Registered());
  EXPECT_EQ(shell.registerer->Unregistrations(), 0);
  EXPECT_EQ(shell.queue->Connections(), 0);
}

TEST(SendShardTask, EndsWithoutErrorWhenTheMachineFinishes) {
  SendShell shell;
  shell.Start();
  ASSERT_TRUE(Eventually([&] { return shell.machine->Running() && shell.queue->Subscriptions() == 1; }));
  shell.machine->Finish();
  ASSERT_TRUE(shell.Ended());
  EXPECT_TRUE(shell.run.get());
  EXPECT_FALSE(shell.registerer->Registered());
  shell.task->Stop(true);
}

TEST(SendShardTask, AWrongVersionEndsTheTaskWithTheLoopsError) {
  SendShell shell;
  shell.queue->Push("ctl-7", ShellControlText(1, "0.4"));
  shell.Start();
  ASSERT_TRUE(shell.Ended());
  Result<void> r = shell.run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "runSubscribeAndReceive failed: subscribeAndReceive failed such that task must be ended: invalid message "
            "version 0.4");
  EXPECT_EQ(shell.machine->Events(), std::vector<std::string>{"state 9999: invalid message version 0.4"});
  EXPECT_FALSE(shell.machine->Running());
  EXPECT_TRUE(shell.queue->Commits().empty());
  EXPECT_FALSE(shell.registerer->Registered());
}

TEST(SendShardTask, CleanUpSendsTheFinalStatusAndRenewalGoesToTheQueue) {
  SendShell shell;
  shell.machine->SetStatus(ShellStatus("cancelled"));
  CancelScope call(WithTimeout(Context::Background(), 5s));
  ASSERT_TRUE(shell.task->CleanUp(call.ctx()));
  auto sent = shell.status->Entries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].outgoing);
  EXPECT_FALSE(sent[0].queued) << "the final status is sent at once";
  EXPECT_EQ(sent[0].entry.RemoteID, "target-cluster");
  EXPECT_EQ(sent[0].entry.Status.StatusMessage, "cancelled");

  ASSERT_TRUE(shell.task->RenewTokens(call.ctx()));
  shell.queue->SetRenewError(New("token refused"));
  auto renewed = shell.task->RenewTokens(call.ctx());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().Text(), "token refused");
  EXPECT_EQ(shell.queue->Renewals(), 2);
}

TEST(SendShardTask, RootContextCarriesNoRootUserExclusion) {
  SendShell shell;
  shell.config.ExcludeRootUserSync = true;
  auto task = std::make_shared<sendShard>(shell.config, ShardTaskDeps{shell.status, shell.registerer, shell.queue,
                                                                      &shell.clock},
                                          shell.machine);
  EXPECT_FALSE(IsRootUserExcludedContext(task->RootContext()));
}

}  // namespace
}  // namespace vivodareze::tasks::shard
