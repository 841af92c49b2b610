// The send-shard and the receive-shard task of one shard, each on its own
// emulated cluster, talking through the direct queues over loopback HTTP.
#include <gtest/gtest.h>

#include "platform/runtime/testing/eventually.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/testing/shard_pair_bed.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;
using testing::PairDocuments;
using testing::ShardPairBed;

void InsertLists(ShardPairBed& bed, emulator::Cluster& c, const std::vector<std::string>& lists, bool replace = false) {
  for (const auto& list : lists) {
    auto r = replace ? bed.Replace(c, list) : bed.Insert(c, list);
    ASSERT_TRUE(r) << r.error().Text();
  }
}

std::unique_ptr<ShardPairBed> StartPair(testing::ShardPairOptions options = {}) {
  auto bed = ShardPairBed::Start(std::move(options));
  EXPECT_TRUE(bed) << bed.error().Text();
  return bed ? std::move(*bed) : nullptr;
}

void StartTasks(ShardPairBed& bed) {
  ASSERT_TRUE(bed.StartSender());
  ASSERT_TRUE(bed.StartReceiver());
}

TEST(ShardPair, TasksMeetOverTheLoopbackQueuesAndReportToTheStatusService) {
  auto bed = StartPair();
  ASSERT_NE(bed, nullptr);
  InsertLists(*bed, bed->Source(), PairDocuments(0, 100));
  StartTasks(*bed);
  // The start handshake went both ways: the receiver asked, the sender
  // answered with the shard's key chunks on the data channel.
  ASSERT_TRUE(Eventually([&] {
    return bed->ControlMessages(kStartIncrementalSync) >= 1 && bed->DataMessages(kKeysChunks) >= 1 &&
           !bed->Statuses(true).empty() && !bed->Statuses(false).empty();
  })) << bed->LogText().substr(0, 20000);
  EXPECT_EQ(bed->Statuses(true).front(), "initial-sync");
  EXPECT_EQ(bed->Statuses(false).front(), "initial-sync");

  // Stopped tasks end without error and report their final status at once.
  EXPECT_TRUE(*bed->StopSender());
  EXPECT_TRUE(*bed->StopReceiver());
  auto entries = bed->Status().Entries();
  ASSERT_GE(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.entry.Database, "shop");
    EXPECT_EQ(e.entry.Collection, "orders");
    EXPECT_EQ(e.entry.RemoteID, e.outgoing ? bed->Target().cluster_id() : "");
  }
  EXPECT_FALSE(entries[entries.size() - 2].queued);
  EXPECT_FALSE(entries.back().queued);
}

}  // namespace
}  // namespace vivodareze::tasks::shard
