// A process's current copy of the agency values it reacts to, with a latched
// signal for each: server mode, plan version, sync-master endpoints.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/sorveldb/agency_root.h"
#include "agencykit/cache/discovery.h"
#include "agencypoll/poll/poll.h"
#include "pkg/trigger/trigger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze::sorveldb {

class AgencyCache {
 public:
  // poll_timeout bounds each poll (on top of the caller's context).
  explicit AgencyCache(Duration poll_timeout = std::chrono::seconds(30));
  // A cache over another loader (tests).
  explicit AgencyCache(std::unique_ptr<agencypoll::poll::StateLoader<AgencyRoot>> loader);

  // One poll and the signals it implies; the signals fire after the lock is
  // released, in the order server mode, plan version, endpoints.
  Result<void> Refresh(const Context& ctx, agencykit::cache::LeaderDiscovery& discovery);
  // A copy of the cached values.
  AgencyRoot State() const;

  // The wait signals; take a fresh one before every wait.
  Event ServerModeChange() { return on_server_mode_change_.Done(); }
  Event PlanVersionChange() { return on_plan_version_change_.Done(); }
  Event SyncmasterEndpointsChange() { return on_syncmaster_endpoints_change_.Done(); }

 private:
  mutable std::shared_mutex mx_;
  AgencyRoot empty_;
  const AgencyRoot* state_ = &empty_;
  std::unique_ptr<agencypoll::poll::StateLoader<AgencyRoot>> state_loader_;
  trigger::Trigger on_server_mode_change_;
  trigger::Trigger on_plan_version_change_;
  trigger::Trigger on_syncmaster_endpoints_change_;
};

}  // namespace vivodareze::sorveldb
