// How `get` commands show the values of a synchronization status.
#pragma once

#include <string>

#include "client/endpoint.h"
#include "client/sync_records.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"

namespace vivodareze::cmd::vivodareze {

// "running (in-sync)" for a running shard in sync; "<status> (<message>)"
// for another status with a message; else the status.
std::string ShardStatusText(const client::ShardSyncInfo& shard);

// "-" for the zero time; "very recent" within the last minute or in the
// future; else a relative time ("5 minutes ago").
std::string TimeText(const record::Timestamp& t, Time now);

// The duration rounded for reading (to 10 ms above a second, 10 µs above a
// millisecond, 10 ns above a microsecond; halves away from zero), with a
// leading "-" when negative: 1.23ms, 1m30.5s.
std::string DelayText(Duration d);

// "ok" when the shard's master is known; else "unknown for <delay text>"
// since the last master change, or "unknown" when there was none.
std::string DBServerText(const client::ShardSyncInfo& shard, Time now);

// An outgoing target's endpoints in its shard rows: empty, the one
// endpoint, or the first followed by ", ...".
std::string EndpointText(const client::Endpoint& endpoint);

// The items joined by ", ".
std::string JoinComma(const std::vector<std::string>& items);

}  // namespace vivodareze::cmd::vivodareze
