/*
 * Runs the send-shard task around a scripted state machine, with the queue, registerer, status
 * store and clock of a shared test bed. Each test prepares the bed, starts the task or calls it
 * directly, and then reads what reached those parts: events and messages at the machine, entries
 * at the status store, registrations and queue calls. Effects that come some time after a call are
 * awaited with Eventually, and time in the status test moves only when the test advances the
 * clock.
 */
#include "tasks/shard/send_shard_task.h"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/testing/eventually.h"
#include "tasks/shard/restorer.h"
#include "tasks/shard/testing/shard_task_bed.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;
using namespace std::chrono_literals;

// The sync status is fixed to running, so that tests vary just the message and the delay, the two
// values on which the status loop's decision to send is tried.
client::SynchronizationStatus ShellStatus(std::string message, Duration delay = 0s) {
  client::SynchronizationStatus s;
  s.Status = client::SyncStatusRunning;
  s.StatusMessage = std::move(message);
  s.Delay = delay;
  return s;
}

struct SendShell : testing::ShardTaskBed {
  SendShell() : ShardTaskBed(/*sender=*/true) {}
};

TEST(SendShardTask, RunsTheMachineWithItsLoopMonitorsAndWatcher) {
  SendShell shell;
  shell.Start();
  // Both conditions are awaited together because the machine's run and the queue subscription may
  // come up in either order.
  ASSERT_TRUE(Eventually([&] { return shell.machine->Running() && shell.queue->Subscriptions() == 1; }));
  auto reg = shell.registerer->Last();
  ASSERT_NE(reg.collections, nullptr) << "the sender asks for collection notices";

  shell.queue->Push("ctl-7", testing::ControlPingText(1));
  shell.queue->Push("ctl-7", testing::ControlPingText(2));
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
  // The notice with equal IDs leaves nothing to wait for. It is checked through the next one: had
  // it caused an event, the exact list compared below would hold an extra entry before "collection
  // not found".
  ASSERT_TRUE(reg.collections->Send(Context::Background(), {"c1", "c1", Time{}}));
  ASSERT_TRUE(reg.collections->Send(Context::Background(), {"c1", "", shell.clock.Now()}));
  ASSERT_TRUE(Eventually([&] { return shell.machine->Events().size() == 3; }));
  EXPECT_EQ(shell.machine->Events(), (std::vector<std::string>{"shard 2 s100 on DBS-1 (no client)",
                                                               "collection id c1 -> c2", "collection not found"}));

  shell.task->Stop(true);
  ASSERT_TRUE(shell.Ended());
  EXPECT_TRUE(shell.Outcome());
  EXPECT_FALSE(shell.machine->Running());
  // Exactly one unregistration: the stopped task gives its registration back, and does so once.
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
  // The delay went from 100 s to 105 s, a change of 5 %, and only 30 s have passed since the first
  // send, so neither the change nor the age of the last status calls for another.
  shell.clock.Advance(30s);
  ASSERT_TRUE(shell.clock.AwaitTimers(2));
  EXPECT_EQ(shell.status->Count(), 1u);
  // A change goes out at once.
  shell.machine->SetStatus(ShellStatus("running", 105s));
  ASSERT_TRUE(Eventually([&] { return shell.status->Count() == 2; }));
  // Unchanged: again only a minute after the last send.
  shell.clock.Advance(30s);
  // The clock now stands at 60 s. That is a minute after the first send but only 30 s after the
  // second, made at 30 s, so the count must stay at 2. At 90 s the repeat is due.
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
  Result<void> r = shell.Outcome();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("already registered"), std::string::npos);
  shell.task->Stop(true);  // returns at once
  // The other task's registration is left alone, and nothing ran.
  EXPECT_TRUE(shell.registerer->Registered());
  // A run that failed to register must not unregister on its way out, or it would remove the entry
  // of the task that does own the shard.
  EXPECT_EQ(shell.registerer->Unregistrations(), 0);
  // Registration comes before the queue is contacted, so a refused one leaves no connection
  // behind.
  EXPECT_EQ(shell.queue->Connections(), 0);
}

TEST(SendShardTask, EndsWithoutErrorWhenTheMachineFinishes) {
  SendShell shell;
  shell.Start();
  ASSERT_TRUE(Eventually([&] { return shell.machine->Running() && shell.queue->Subscriptions() == 1; }));
  shell.machine->Finish();
  ASSERT_TRUE(shell.Ended());
  EXPECT_TRUE(shell.Outcome());
  EXPECT_FALSE(shell.registerer->Registered());
  // Stopping a task that has already ended by itself must return as well, not wait for a run that
  // is over.
  shell.task->Stop(true);
}

TEST(SendShardTask, AWrongVersionEndsTheTaskWithTheLoopsError) {
  SendShell shell;
  // Pushed before the start, so the bad message is already waiting when the task first reads.
  shell.queue->Push("ctl-7", testing::ControlPingText(1, "0.4"));
  shell.Start();
  ASSERT_TRUE(shell.Ended());
  Result<void> r = shell.Outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "runSubscribeAndReceive failed: subscribeAndReceive failed such that task must be ended: invalid message "
            "version 0.4");
  // The loop reports its error to the machine as a state change with a reason before the task
  // ends, so the status can name the cause.
  EXPECT_EQ(shell.machine->Events(), std::vector<std::string>{"state 9999: invalid message version 0.4"});
  EXPECT_FALSE(shell.machine->Running());
  // The refused message must not be committed, as that would mark it as consumed.
  EXPECT_TRUE(shell.queue->Commits().empty());
  EXPECT_FALSE(shell.registerer->Registered());
}

TEST(SendShardTask, CleanUpSendsTheFinalStatusAndRenewalGoesToTheQueue) {
  SendShell shell;
  shell.machine->SetStatus(ShellStatus("cancelled"));
  CancelScope call(WithTimeout(Context::Background(), 5s));
  // CleanUp is called on a task that was never started: the final status depends on the machine's
  // status alone, not on a running loop.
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
  // Both renewals reached the queue, the refused one included, and its error came back with the
  // text unchanged.
  EXPECT_EQ(shell.queue->Renewals(), 2);
}

TEST(SendShardTask, NoContextOfTheSenderExcludesTheRootUser) {
  // The bed is built directly because SendShell has no way to ask for the exclusion. Even with it
  // requested, a sender's contexts must not carry it.
  testing::ShardTaskBed shell(/*sender=*/true, /*exclude_root_user=*/true);
  shell.Start();
  shell.queue->Push("ctl-7", testing::ControlPingText(1));
  // The message may be processed before the machine's Run has begun: wait
  // for both contexts to have been seen.
  ASSERT_TRUE(Eventually([&] { return shell.machine->Processed().size() == 1 && shell.machine->Contexts() >= 2; }));
  EXPECT_FALSE(IsRootUserExcludedContext(shell.task->RootContext()));
  EXPECT_EQ(shell.machine->RootExcludedContexts(), 0);
}

}  // namespace
}  // namespace vivodareze::tasks::shard
