/*
 * Checks the display strings for fixed inputs, with the current time given as a constant so that
 * no result depends on the machine's clock. The delay cases run through a table; the other tests
 * build their records in place and vary one condition at a time around the branches.
 */
#include "cmd/vivodareze/value_texts.h"

#include <gtest/gtest.h>

namespace vivodareze::cmd::vivodareze {
namespace {

TEST(ValueTexts, Delay) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The last row lies 4,999,999 ns above a multiple of 10 ms, one short of half a step, so it
  // rounds down to 1h0m3s.
  const Case cases[] = {
      {Duration(1'234'567), "1.23ms"},
      {Duration(1'234'567'890), "1.23s"},
      {milliseconds(90'500), "1m30.5s"},
      {-milliseconds(90'500), "-1m30.5s"},
      {Duration(-1'234'567), "-1.23ms"},
      {Duration(0), "0s"},
      {Duration(999), "999ns"},
      {Duration(1'005), "1.01µs"},          // halves away from zero
      {Duration(1'004), "1µs"},
      {Duration(1'000'000'000), "1s"},      // exactly a second: 10 µs steps
      {Duration(1'005'000'000), "1.01s"},
      {hours(1) + Duration(3'004'999'999), "1h0m3s"},
  };
  // The count in nanoseconds is printed on failure to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(DelayText(c.d), c.want) << c.d.count();
}

TEST(ValueTexts, ShardStatusAndDBServer) {
  const Time now = Time(seconds(1'700'000'000));
  // LastShardMasterChange keeps its default here, which is what makes the first unknown-master
  // check below expect no delay.
  auto shard = [](std::string status, std::string message, bool in_sync, bool known) {
    client::ShardSyncInfo s;
    s.Status = client::SyncStatus(std::move(status));
    s.StatusMessage = std::move(message);
    s.InSync = in_sync;
    s.ShardMasterKnown = known;
    return s;
  };
  EXPECT_EQ(ShardStatusText(shard("running", "catching up", true, true)), "running (in-sync)");
  EXPECT_EQ(ShardStatusText(shard("running", "catching up", false, true)), "running");
  EXPECT_EQ(ShardStatusText(shard("failed", "no leader", false, true)), "failed (no leader)");
  EXPECT_EQ(ShardStatusText(shard("failed", "", true, true)), "failed");

  client::ShardSyncInfo s = shard("running", "", false, true);
  EXPECT_EQ(DBServerText(s, now), "ok");
  s.ShardMasterKnown = false;
  EXPECT_EQ(DBServerText(s, now), "unknown");
  // 90,504 ms is rounded to a 10 ms step, so the extra 4 ms vanish and 1m30.5s remains.
  s.LastShardMasterChange = record::Timestamp::FromTime(now - milliseconds(90'504));
  EXPECT_EQ(DBServerText(s, now), "unknown for 1m30.5s");
}

TEST(ValueTexts, TimesAndEndpoints) {
  const Time now = Time(seconds(1'700'000'000));
  EXPECT_EQ(TimeText(record::Timestamp(), now), "-");
  EXPECT_EQ(TimeText(record::Timestamp::FromTime(now - seconds(30)), now), "very recent");
  EXPECT_EQ(TimeText(record::Timestamp::FromTime(now + seconds(300)), now), "very recent");
  EXPECT_EQ(TimeText(record::Timestamp::FromTime(now - minutes(5), 3600), now), "5 minutes ago");

  EXPECT_EQ(EndpointText({}), "");
  EXPECT_EQ(EndpointText({"https://a:1"}), "https://a:1");
  EXPECT_EQ(EndpointText({"https://a:1", "https://b:1"}), "https://a:1, ...");
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
