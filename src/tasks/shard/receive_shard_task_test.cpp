/*
 * Runs the receive-shard task against a ShardTaskBed: messages are pushed on a queue, shard
 * changes are sent through the last registration, and the recorded machine events, commits and
 * status entries are then checked. The task works asynchronously, so results are polled with
 * Eventually or awaited with Ended before they are read.
 */
#include "tasks/shard/receive_shard_task.h"

#include <gtest/gtest.h>

#include "platform/runtime/testing/eventually.h"
#include "tasks/shard/restorer.h"
#include "tasks/shard/testing/shard_task_bed.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;
using testing::DataPingText;
using testing::ShardTaskBed;
using namespace std::chrono_literals;

TEST(ReceiveShardTask, ReadsTheDataChannelWithoutCollectionNotices) {
  ShardTaskBed bed(/*sender=*/false);
  bed.Start();
  ASSERT_TRUE(Eventually([&] { return bed.machine->Running() && bed.queue->Subscriptions() == 1; }));
  auto reg = bed.registerer->Last();
  EXPECT_EQ(reg.collections, nullptr);
  bed.queue->Push("data-7", DataPingText(1));
  bed.queue->Push("ctl-7", DataPingText(9));  // its own control channel is not read
  // The processed list is read without a further wait, which relies on the commit coming after the
  // processing.
  ASSERT_TRUE(Eventually([&] { return bed.queue->Commits().size() == 1; }));
  EXPECT_EQ(bed.machine->Processed(), std::vector<int64_t>{1});

  services::cluster::InventoryMonitorShardData shard;
  shard.serverID = "DBS-2";
  shard.shardID = "s200";
  shard.shardIndex = 2;
  ASSERT_TRUE(reg.shards->Send(Context::Background(), shard));
  ASSERT_TRUE(Eventually([&] { return bed.machine->Events().size() == 1; }));
  EXPECT_EQ(bed.machine->Events().front(), "shard 2 s200 on DBS-2 (no client)");

  // A requested stop counts as success: the outcome holds no error, and the registration is gone
  // once the task has ended.
  bed.task->Stop(true);
  ASSERT_TRUE(bed.Ended());
  EXPECT_TRUE(bed.Outcome());
  EXPECT_FALSE(bed.registerer->Registered());
}

TEST(ReceiveShardTask, AControlMessageOnTheDataChannelFailsTheTaskUncommitted) {
  ShardTaskBed bed(/*sender=*/false);
  // Both messages are queued before Start, so the task meets them in order: number 1 is processed
  // and committed, then version 0.3 ends the task while the committed position stays at 1.
  bed.queue->Push("data-7", DataPingText(1));
  bed.queue->Push("data-7", DataPingText(2, "0.3"));
  bed.Start();
  ASSERT_TRUE(bed.Ended());
  Result<void> r = bed.Outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "runSubscribeAndReceive failed: subscribeAndReceive failed such that task must be ended: invalid message "
            "version 0.3");
  EXPECT_EQ(bed.machine->Events(), std::vector<std::string>{"state 9999: invalid message version 0.3"});
  EXPECT_EQ(bed.queue->Commits(), std::vector<int64_t>{1});
  EXPECT_EQ(bed.queue->Committed("data-7"), 1);
}

TEST(ReceiveShardTask, ExcludedRootUserIsInEveryContextOfTheMachine) {
  ShardTaskBed bed(/*sender=*/false, /*exclude_root_user=*/true);
  EXPECT_TRUE(IsRootUserExcludedContext(bed.task->RootContext()));
  bed.Start();
  bed.queue->Push("data-7", DataPingText(1));
  ASSERT_TRUE(Eventually([&] { return bed.machine->Processed().size() == 1; }));
  services::cluster::InventoryMonitorShardData shard;
  shard.shardID = "s200";
  ASSERT_TRUE(bed.registerer->Last().shards->Send(Context::Background(), shard));
  // Run, ProcessMessage and OnShardChanged each take a context, so one start, one message and one
  // shard change add up to 3.
  ASSERT_TRUE(Eventually([&] { return bed.machine->Contexts() == 3; }));
  EXPECT_EQ(bed.machine->RootExcludedContexts(), 3);
}

TEST(ReceiveShardTask, CleanUpReportsAnIncomingStatusWithoutRemoteID) {
  ShardTaskBed bed(/*sender=*/false);
  client::SynchronizationStatus s;
  s.Status = client::SyncStatusFailed;
  s.StatusMessage = "failed";
  bed.machine->SetStatus(s);
  CancelScope call(WithTimeout(Context::Background(), 5s));
  // The task was never started, yet its clean-up must send the machine's status, directly and not
  // through the queue.
  ASSERT_TRUE(bed.task->CleanUp(call.ctx()));
  auto sent = bed.status->Entries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].outgoing);
  EXPECT_FALSE(sent[0].queued);
  EXPECT_EQ(sent[0].entry.RemoteID, "");
  EXPECT_EQ(sent[0].entry.ShardIndex, 2);
  EXPECT_EQ(sent[0].entry.Status.Status.value, "failed");
}

}  // namespace
}  // namespace vivodareze::tasks::shard
