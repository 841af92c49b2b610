// The text of `get status`: the incoming and outgoing sections, shard by
// shard with `verbose`, and the details.
#pragma once

#include <string>

#include "client/sync_records.h"
#include "cmd/vivodareze/get_filter.h"
#include "platform/runtime/clock.h"

namespace vivodareze::cmd::vivodareze {

// What one fetch of `get status` brought.
struct StatusData {
  client::MessageTimeoutInfo timeout;
  client::SyncInfo info;
  client::DataCentersResponse datacenters;
};

struct StatusView {
  bool verbose = false;
  bool incoming = false;
  bool outgoing = false;
  filterStatusOptions filter;
};

std::string FormatStatus(const StatusData& data, const StatusView& view, Time now);

}  // namespace vivodareze::cmd::vivodareze
