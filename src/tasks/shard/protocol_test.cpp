// The shard protocol's tables: state texts and statuses, which states of
// the two sides fit together, the counter rules, and the action IDs.
#include <gtest/gtest.h>

#include <set>

#include "tasks/shard/action_id.h"
#include "tasks/shard/counters.h"
#include "tasks/shard/states.h"

namespace vivodareze::tasks::shard {
namespace {

// Checks both sides in one row per state; a number that is no known state, such as 7, must read as
// unknown and still count as initial-sync.
TEST(ShardStates, TextsAndStatuses) {
  struct Case {
    int64_t state;
    const char* send_text;
    const char* send_status;
    const char* receive_text;
    const char* receive_status;
  };
  // State 99 is the one row where the two statuses differ: the receiver reports cancelling while
  // the sender stays at initial-sync.
  const Case cases[] = {
      {0, "waiting for receiver to request a start", "initial-sync", "starting", "initial-sync"},
      {1, "receiver has requested a start", "initial-sync", "waiting for keys chunks", "initial-sync"},
      {2, "keys chunks have been sent", "initial-sync", "received keys chunks", "initial-sync"},
      {3, "start to send document updates", "initial-sync", "incremental sync", "initial-sync"},
      {4, "sending document updates", "running", "waiting for document updates", "running"},
      {99, "task has been cancelled", "initial-sync", "task has been cancelled", "cancelling"},
      {9999, "failed", "failed", "failed", "failed"},
      {7, "unknown state", "initial-sync", "unknown state", "initial-sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(SendStateText(c.state), c.send_text);
    EXPECT_EQ(SendStateStatus(c.state).String(), c.send_status);
    EXPECT_EQ(ReceiveStateText(c.state), c.receive_text);
    EXPECT_EQ(ReceiveStateStatus(c.state).String(), c.receive_status);
  }
}

// Tries all 49 pairs of own and peer state for either side, so a pair wrongly accepted fails the
// test just as one wrongly refused does.
TEST(ShardStates, WhichStatesFitTogether) {
  // Rows: the checking side's state; the set: the peer states that fit.
  const std::vector<int64_t> all = {0, 1, 2, 3, 4, 99, 9999};
  struct Row {
    int64_t own;
    std::set<int64_t> fits;
  };
  // A failed peer (9999) fits every row, while a cancelled one (99) fits only an own state of 99
  // or 9999.
  const Row sender[] = {{0, {0, 9999}},       {1, {1, 9999}},           {2, {1, 2, 3, 4, 9999}},
                        {3, {4, 9999}},       {4, {4, 9999}},           {99, {0, 1, 2, 3, 4, 99, 9999}},
                        {9999, {0, 1, 2, 3, 4, 99, 9999}}};
  // Not the mirror image of the sender's table: sender 2 accepts receiver 1, yet receiver 1
  // refuses sender 2.
  const Row receiver[] = {{0, {0, 9999}},          {1, {0, 1, 9999}},    {2, {2, 9999}},
                          {3, {2, 9999}},          {4, {2, 3, 4, 9999}}, {99, {0, 1, 2, 3, 4, 99, 9999}},
                          {9999, {0, 1, 2, 3, 4, 99, 9999}}};
  for (const auto& row : sender) {
    for (int64_t peer : all) {
      EXPECT_EQ(ReceiverStateFits(row.own, peer), row.fits.count(peer) == 1) << "sender " << row.own << " receiver " << peer;
    }
  }
  for (const auto& row : receiver) {
    for (int64_t peer : all) {
      EXPECT_EQ(SenderStateFits(row.own, peer), row.fits.count(peer) == 1) << "receiver " << row.own << " sender " << peer;
    }
  }
}

// With a last counter of 0 both 1 and 42 are taken, so the first message need not be number 1.
// After 5 only 6 is taken: 5 and 2 are duplicates, and 7 skips one.
TEST(ShardCounters, Verdicts) {
  struct Case {
    int64_t last, counter;
    CounterVerdict verdict;
  };
  const Case cases[] = {
      {0, 1, CounterVerdict::kTake},      {0, 42, CounterVerdict::kTake},     {5, 6, CounterVerdict::kTake},
      {5, 5, CounterVerdict::kDuplicate}, {5, 2, CounterVerdict::kDuplicate}, {5, 7, CounterVerdict::kFuture},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckCounter(c.last, c.counter), c.verdict) << c.last << " " << c.counter;
}

TEST(ShardActionIDs, EightLettersOrDigitsAndUnlikelyToRepeat) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewActionID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
      used.insert(c);
    }
    seen.insert(id);
  }
  // Eight places with 62 characters give about 2.2e14 IDs, so a repeat among 2000 even draws is
  // very unlikely.
  EXPECT_EQ(seen.size(), 2000u);
  // The 2000 IDs hold 16000 characters, about 258 of each kind if drawn evenly, so a missing one
  // points to a character that cannot be drawn.
  EXPECT_EQ(used.size(), 62u) << "every letter and digit is drawn";
}

}  // namespace
}  // namespace vivodareze::tasks::shard
