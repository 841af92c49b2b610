// One shard copied and then streamed from an emulated source cluster into an
// emulated target cluster by a send-shard and a receive-shard task that talk
// through the direct queues over loopback HTTP. The synchronizing tests end
// with the target shard compared with the source shard document by document.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/testing/eventually.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/testing/shard_pair_bed.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;
using testing::PairDocuments;
using testing::PairKey;
using testing::ShardPairBed;

constexpr int kPairDocuments = 20'000;

void FillPair(ShardPairBed& bed, emulator::Cluster& c, const std::vector<std::string>& lists, bool replace = false) {
  for (const auto& list : lists) {
    auto r = replace ? bed.Replace(c, list) : bed.Insert(c, list);
    ASSERT_TRUE(r) << r.error().Text();
  }
}

std::unique_ptr<ShardPairBed> MakePair(testing::ShardPairOptions options = {}) {
  auto bed = ShardPairBed::Start(std::move(options));
  EXPECT_TRUE(bed) << bed.error().Text();
  return bed ? std::move(*bed) : nullptr;
}

bool AwaitPair(const std::function<bool()>& pred) {
  // Generous: a whole copy on a loaded two-core machine with the sanitizers.
  return runtime::testing::Eventually(pred, std::chrono::minutes(10));
}

void RunPairTasks(ShardPairBed& bed) {
  ASSERT_TRUE(bed.StartSender());
  ASSERT_TRUE(bed.StartReceiver());
}

#define EXPECT_SHARDS_EQUAL(bed)                                         \
  do {                                                                   \
    bool equal = (bed).AwaitEqual(std::chrono::minutes(10));             \
    EXPECT_TRUE(equal) << (bed).Compare().Summary() << "\n" << (bed).LogText().substr(0, 20000); \
  } while (0)

TEST(ShardPair, TasksMeetOverTheLoopbackQueuesAndReportToTheStatusService) {
  auto bed = MakePair();
  ASSERT_NE(bed, nullptr);
  FillPair(*bed, bed->Source(), PairDocuments(0, 100));
  RunPairTasks(*bed);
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
  // Each task's last report is its final one, whatever the other task posted
  // in between.
  for (bool outgoing : {true, false}) {
    auto last = std::find_if(entries.rbegin(), entries.rend(), [&](const auto& e) { return e.outgoing == outgoing; });
    ASSERT_NE(last, entries.rend()) << "outgoing=" << outgoing;
    EXPECT_FALSE(last->queued) << "outgoing=" << outgoing;
  }
}

TEST(ShardPair, CopiesIntoAnEmptyTargetThenStreamsEveryChange) {
  auto bed = MakePair();
  ASSERT_NE(bed, nullptr);
  FillPair(*bed, bed->Source(), PairDocuments(0, kPairDocuments));
  RunPairTasks(*bed);
  EXPECT_SHARDS_EQUAL(*bed);
  ASSERT_EQ(bed->Compare().targetDocuments, static_cast<size_t>(kPairDocuments));
  ASSERT_TRUE(Eventually([&] {
    auto s = bed->Statuses(false);
    return !s.empty() && s.back() == "running";
  })) << bed->LogText().substr(0, 20000);

  // Streaming: inserts, updates and removals.
  FillPair(*bed, bed->Source(), PairDocuments(kPairDocuments, kPairDocuments + 500));
  FillPair(*bed, bed->Source(), PairDocuments(1000, 1500, /*version=*/1), /*replace=*/true);
  for (int i = 2000; i < 2300; ++i) ASSERT_TRUE(bed->Remove(bed->Source(), PairKey(i)));
  EXPECT_SHARDS_EQUAL(*bed);
  EXPECT_EQ(bed->Compare().targetDocuments, static_cast<size_t>(kPairDocuments + 500 - 300));

  // A truncation, and writes after it.
  ASSERT_TRUE(bed->Truncate(bed->Source()));
  FillPair(*bed, bed->Source(), PairDocuments(50'000, 50'100));
  EXPECT_SHARDS_EQUAL(*bed);
  EXPECT_EQ(bed->Compare().targetDocuments, 100u);

  // In sync once the source is read-only and the stream has run dry.
  ASSERT_TRUE(bed->SetSourceReadOnly(true));
  EXPECT_TRUE(Eventually([&] { return bed->LastInSync(false); }));
  auto statuses = bed->Statuses(false);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "initial-sync");
  EXPECT_EQ(statuses.back(), "running");
  EXPECT_FALSE(bed->SenderEnded());
  EXPECT_FALSE(bed->ReceiverEnded());
  EXPECT_TRUE(*bed->StopSender());
  EXPECT_TRUE(*bed->StopReceiver());
}

// A receive budget far below one fetch answer: every fetch waits until the
// last answer's messages and documents are gone, and passes alone. The copy
// neither stops nor loses or reorders anything, and gives back every byte.
TEST(ShardPair, CopiesUnderAReceiveBudgetSmallerThanOneAnswer) {
  services::mqueue::ReceiveBudget budget(int64_t{64} << 10);
  testing::ShardPairOptions options;
  options.docs_max_bytes = size_t{1} << 20;
  options.receiveBudget = &budget;
  auto bed = MakePair(options);
  ASSERT_NE(bed, nullptr);
  FillPair(*bed, bed->Source(), PairDocuments(0, kPairDocuments));
  RunPairTasks(*bed);
  EXPECT_SHARDS_EQUAL(*bed);
  EXPECT_EQ(bed->Compare().targetDocuments, static_cast<size_t>(kPairDocuments));
  EXPECT_GT(budget.Peak(), budget.Limit()) << "no answer was larger than the budget";
  FillPair(*bed, bed->Source(), PairDocuments(kPairDocuments, kPairDocuments + 500));
  EXPECT_SHARDS_EQUAL(*bed);
  EXPECT_TRUE(*bed->StopSender());
  EXPECT_TRUE(*bed->StopReceiver());
  bed.reset();
  EXPECT_TRUE(Eventually([&] { return budget.Held() == 0; })) << budget.Held();
}

TEST(ShardPair, BringsAStaleTargetInLine) {
  auto bed = MakePair();
  ASSERT_NE(bed, nullptr);
  FillPair(*bed, bed->Source(), PairDocuments(0, kPairDocuments));
  // The target: the first 5,000 missing, 1,000 changed, 3,000 the source lacks.
  FillPair(*bed, bed->Target(), PairDocuments(5000, 8000, /*version=*/7));
  FillPair(*bed, bed->Target(), PairDocuments(8000, kPairDocuments));
  FillPair(*bed, bed->Target(), PairDocuments(30'000, 33'000));
  ASSERT_FALSE(bed->Compare().Equal());
  RunPairTasks(*bed);
  EXPECT_SHARDS_EQUAL(*bed);
}

TEST(ShardPair, EmptiesATargetHoldingMoreThanTwiceAsMany) {
  struct Case {
    std::string name;
    int source, target;
    int shortcuts;  // truncations of the whole shard before the comparison
  };
  // The shortcut is taken for a sender shard of fewer than 1,000 documents;
  // a larger one is settled chunk by chunk.
  for (const Case& c : {Case{"8,000 against 20,000", 8000, kPairDocuments, 0},
                        Case{"600 against 2,000", 600, 2000, 1}}) {
    SCOPED_TRACE(c.name);
    auto bed = MakePair();
    ASSERT_NE(bed, nullptr);
    FillPair(*bed, bed->Source(), PairDocuments(0, c.source));
    FillPair(*bed, bed->Target(), PairDocuments(0, c.target, /*version=*/3));
    auto shortcuts = [] { return TruncatedCollectionsCounter().WithLabelValues({"optimization"}).Value(); };
    const double before = shortcuts();
    RunPairTasks(*bed);
    EXPECT_SHARDS_EQUAL(*bed);
    EXPECT_EQ(bed->Compare().targetDocuments, static_cast<size_t>(c.source));
    EXPECT_EQ(shortcuts() - before, c.shortcuts);
  }
}

// The log lines of both tasks that lead to a new start of the key exchange.
std::string StartCauses(ShardPairBed& bed) {
  std::string out;
  const std::string log = bed.LogText();
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    for (std::string_view cause : {"restart", "Restart", "Requesting again", "future counter"}) {
      if (line.find(cause) != std::string_view::npos) {
        out.append(line).push_back('\n');
        break;
      }
    }
    at = end + 1;
  }
  return out;
}

// A task killed and made again midway through the initial copy: the copy
// ends the same, and the documents of chunks already matched are not sent
// a second time.
class ShardPairRestart : public ::testing::TestWithParam<bool> {};

TEST_P(ShardPairRestart, MidwayThroughTheInitialCopy) {
  const bool restart_sender = GetParam();
  // Small document answers: every chunk of keys takes many document messages.
  constexpr size_t kAnswerBytes = 64 << 10;
  auto bed = MakePair({.docs_max_bytes = kAnswerBytes});
  ASSERT_NE(bed, nullptr);
  constexpr int kDocs = 40'000;  // four chunks of keys
  FillPair(*bed, bed->Source(), PairDocuments(0, kDocs));
  RunPairTasks(*bed);
  ASSERT_TRUE(bed->AwaitTargetDocuments(kDocs * 3 / 4, std::chrono::minutes(10)))
      << bed->Compare().Summary() << "\n" << bed->LogText().substr(0, 20000);
  const int64_t before = bed->DataMessages(kDocuments);
  const int64_t starts_before = bed->ControlMessages(kStartIncrementalSync);
  const int64_t restarts_before = bed->DataMessages(kRestart);
  // The message time-out is short from the stop on, so that the failure
  // below comes soon (the test waits it out in real time); not before, where
  // a copy on a loaded machine may outlast it between two requests, and
  // where the receiver's status at its stop is checked.
  constexpr auto kShortMessageTimeout = std::chrono::seconds(10);
  if (restart_sender) {
    EXPECT_TRUE(bed->StopSender());
    bed->TaskController().SetMessageTimeout(kShortMessageTimeout);
    ASSERT_TRUE(bed->StartSender());
  } else {
    // Stopped while it writes the answers: a write cut short by the stop
    // is no failure of the shard.
    auto stopped = bed->StopReceiver();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->has_value()) << stopped->error().Text();
    EXPECT_EQ(bed->Statuses(false).back(), "cancelling");
    bed->TaskController().SetMessageTimeout(kShortMessageTimeout);
    ASSERT_TRUE(bed->StartReceiver());
  }
  // The task made again keeps its task ID, and its messages count from 1
  // again, which the peer takes for old ones; the message time-out fails
  // the shard, and the masters make new tasks on new channels. Until then
  // the receiver drops the answers of the requests it no longer holds
  // instead of starting over for each of them.
  ASSERT_TRUE(AwaitPair([&] {
    auto s = bed->Statuses(false);
    return !s.empty() && s.back() == "failed";
  })) << bed->LogText().substr(0, 20000);
  bed->TaskController().SetMessageTimeout(std::chrono::hours(1));
  ASSERT_TRUE(bed->StartOnNewChannels());
  EXPECT_SHARDS_EQUAL(*bed);
  // A whole copy takes at least this many document messages; after the
  // restart only the chunks not yet matched (a quarter of the documents,
  // and the chunks whose answers were in flight) are sent again.
  const int64_t whole = static_cast<int64_t>(bed->Compare().sourceBytes / kAnswerBytes);
  const int64_t after = bed->DataMessages(kDocuments) - before;
  EXPECT_GT(before, whole / 2);
  EXPECT_LT(after, whole * 3 / 4) << "before the restart " << before << ", after " << after;
  // Every start has a cause: a receiver's own beginning (the one made
  // again, the one on the new channels) or a restart a sender published (a
  // sender made anew sends one, and sends it again after 30 s without a
  // start, which a loaded machine reaches). No start per stale answer.
  const int64_t starts = bed->ControlMessages(kStartIncrementalSync) - starts_before;
  const int64_t restarts = bed->DataMessages(kRestart) - restarts_before;
  const int64_t receivers_made = restart_sender ? 1 : 2;
  EXPECT_LE(starts, receivers_made + restarts) << "restarts published " << restarts << "\n" << StartCauses(*bed);
}

INSTANTIATE_TEST_SUITE_P(SenderOrReceiver, ShardPairRestart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sender" : "Receiver"; });

}  // namespace
}  // namespace vivodareze::tasks::shard
