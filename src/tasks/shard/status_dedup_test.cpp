/*
 * Drives statusDedup with made-up times, so that a minute passes without waiting. The table
 * records one status at t0 in a fresh statusDedup and asks about a copy a little later, with at
 * most one difference per case. The second test asks twice without calling Sent in between.
 */
#include "tasks/shard/status_dedup.h"

#include <functional>

#include <gtest/gtest.h>

namespace vivodareze::tasks::shard {
namespace {

using namespace std::chrono_literals;

// LastDataChange, LastShardMasterChange and InSync keep their defaults, so the cases that set them
// differ from this status in that field alone.
client::SynchronizationStatus RunningWithDelay(Duration delay) {
  client::SynchronizationStatus s;
  s.Status = client::SyncStatusRunning;
  s.StatusMessage = "streaming";
  s.Delay = delay;
  s.LastMessage = *record::Timestamp::Parse("2026-01-02T03:04:05Z");
  s.ShardMasterKnown = true;
  return s;
}

TEST(StatusDedup, SendsChangesAtOnceAndTheSameStatusOnceAMinute) {
  const Time t0 = Time(1'700'000'000s);
  struct Case {
    const char* name;
    Duration lastDelay;
    std::function<void(client::SynchronizationStatus&)> change;
    Duration after;
    bool send;
  } cases[] = {
      {"delay +5 % within a minute", 100s, [](auto& s) { s.Delay = 105s; }, 59s, false},
      {"delay -10 % exactly", 100s, [](auto& s) { s.Delay = 90s; }, 1s, false},
      {"delay +11 %", 100s, [](auto& s) { s.Delay = 111s; }, 1s, true},
      {"delay -11 %", 100s, [](auto& s) { s.Delay = 89s; }, 1s, true},
      {"unchanged, a minute later", 100s, [](auto&) {}, 60s, true},
      {"delay +5 %, a minute later", 100s, [](auto& s) { s.Delay = 105s; }, 60s, true},
      {"last delay 0, now 1 ms", 0s, [](auto& s) { s.Delay = 1ms; }, 1s, true},
      {"last delay 0, still 0", 0s, [](auto&) {}, 1s, false},
      {"status", 100s, [](auto& s) { s.Status = client::SyncStatusFailed; }, 1s, true},
      {"message", 100s, [](auto& s) { s.StatusMessage = "initial sync 5 %"; }, 1s, true},
      {"last message time", 100s,
       [](auto& s) { s.LastMessage = *record::Timestamp::Parse("2026-01-02T03:04:06Z"); }, 1s, true},
      {"last data change", 100s,
       [](auto& s) { s.LastDataChange = *record::Timestamp::Parse("2026-01-02T03:04:06Z"); }, 1s, true},
      {"shard master change", 100s,
       [](auto& s) { s.LastShardMasterChange = *record::Timestamp::Parse("2026-01-02T03:04:06Z"); }, 1s, true},
      {"shard master known", 100s, [](auto& s) { s.ShardMasterKnown = false; }, 1s, true},
      {"in sync", 100s, [](auto& s) { s.InSync = true; }, 1s, true},
  };
  // With 100 s sent, 90 s lies exactly on the 10 % limit and is held back, while 89 s goes out. At
  // 59 s the resend interval is not over; at 60 s it is, as MustSend compares with >=.
  for (const Case& c : cases) {
    statusDedup dedup;
    client::SynchronizationStatus last = RunningWithDelay(c.lastDelay);
    EXPECT_TRUE(dedup.MustSend(last, t0)) << "first status";
    dedup.Sent(last, t0);
    client::SynchronizationStatus next = last;
    c.change(next);
    EXPECT_EQ(dedup.MustSend(next, t0 + c.after), c.send) << c.name;
  }
}

TEST(StatusDedup, AnUnsentStatusDoesNotMoveTheReference) {
  // Small steps that are each within 10 % add up: the comparison is with
  // the delay last sent, not the last one seen.
  const Time t0 = Time(1'700'000'000s);
  statusDedup dedup;
  dedup.Sent(RunningWithDelay(100s), t0);
  // 108 s is 8 % off the sent 100 s. As Sent is not called for it, 116 s is still measured against
  // 100 s, 16 % off; against 108 s it would be about 7 % and be held back.
  EXPECT_FALSE(dedup.MustSend(RunningWithDelay(108s), t0 + 1s));
  EXPECT_TRUE(dedup.MustSend(RunningWithDelay(116s), t0 + 2s));
}

}  // namespace
}  // namespace vivodareze::tasks::shard
