/*
 * Turns fields of a synchronization status into short display strings. The functions share no
 * state, and the current time comes in as an argument. DBServerText hands an elapsed time to
 * DelayText, which rounds it before formatting.
 */
#include "cmd/vivodareze/value_texts.h"

#include <fmt/format.h>

#include "platform/terminal/humanize.h"

namespace vivodareze::cmd::vivodareze {

std::string ShardStatusText(const client::ShardSyncInfo& shard) {
  const std::string& status = shard.Status.value;
  if (status == client::SyncStatusRunning.value && shard.InSync) return status + " (in-sync)";
  if (status != client::SyncStatusRunning.value && !shard.StatusMessage.empty()) {
    return fmt::format("{} ({})", status, shard.StatusMessage);
  }
  return status;
}

std::string TimeText(const record::Timestamp& t, Time now) {
  if (t.IsZero()) return "-";
  Time at = t.ToTime();
  // A future time gives a negative difference, which also passes this test.
  if (now - at < seconds(60)) return "very recent";
  return terminal::RelativeTime(at, now);
}

std::string DelayText(Duration d) {
  const bool negative = d < Duration::zero();
  if (d == Duration::min()) d = Duration::max();  // its magnitude has no int64
  int64_t m = negative ? -d.count() : d.count();
  int64_t unit = 1;
  if (m > 1'000'000'000) {
    unit = 10'000'000;
  } else if (m > 1'000'000) {
    unit = 10'000;
  } else if (m > 1'000) {
    unit = 10;
  }
  if (unit > 1) {
    int64_t rest = m % unit;
    m -= rest;
    // With m at 1,005 the unit is 10 and rest 5, so 1,000 goes up to 1,010. The largest int64
    // leaves a rest of 4,775,807, under half of 10,000,000, so it rounds down and the addition
    // cannot overflow.
    if (rest >= unit - rest) m += unit;  // halves away from zero
  }
  return (negative ? "-" : "") + FormatDuration(Duration(m));
}

std::string DBServerText(const client::ShardSyncInfo& shard, Time now) {
  if (shard.ShardMasterKnown) return "ok";
  if (!shard.LastShardMasterChange.IsZero())
    return "unknown for " + DelayText(now - shard.LastShardMasterChange.ToTime());
  return "unknown";
}

std::string EndpointText(const client::Endpoint& endpoint) {
  if (endpoint.empty()) return "";
  if (endpoint.size() == 1) return endpoint.front();
  return endpoint.front() + ", ...";
}

std::string JoinComma(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

}  // namespace vivodareze::cmd::vivodareze
