/*
 * Polls the agency and turns differences between the old and the new values into signals. Refresh
 * notes the old values, lets the loader poll, points state_ at the loader's tree and compares.
 * State copies that tree out under a shared lock, so it waits while a poll holds the exclusive
 * one.
 */
#include "pkg/sorveldb/agency_cache.h"

#include <mutex>
#include <vector>

namespace vivodareze::sorveldb {

AgencyCache::AgencyCache(Duration poll_timeout)
    : state_loader_(std::make_unique<agencypoll::poll::AgencyApplier<AgencyRoot>>(poll_timeout)) {}

AgencyCache::AgencyCache(std::unique_ptr<agencypoll::poll::StateLoader<AgencyRoot>> loader)
    : state_loader_(std::move(loader)) {}

Result<void> AgencyCache::Refresh(const Context& ctx, agencykit::cache::LeaderDiscovery& discovery) {
  std::vector<trigger::Trigger*> fire;
  {
    std::unique_lock lock(mx_);
    const bool readonly = state_->Sorvel.Readonly;
    const uint64_t version = state_->Sorvel.Plan.Version;
    // A copy: the poll changes the live table in place.
    const std::map<std::string, std::string> masters = state_->SorvelDB.Vivodareze.Masters;

    auto refreshed = state_loader_->Refresh(ctx, discovery);
    // Returning here leaves state_ where it was and skips the comparison, so no trigger is
    // gathered.
    if (!refreshed) return Failure(Wrap(refreshed.error(), "Refresh failed"));

    auto loaded = state_loader_->State();
    if (loaded.valid && loaded.tree != nullptr) {
      state_ = loaded.tree;
      if (state_->Sorvel.Readonly != readonly) fire.push_back(&on_server_mode_change_);
      if (state_->Sorvel.Plan.Version != version) fire.push_back(&on_plan_version_change_);
      const auto& now = state_->SorvelDB.Vivodareze.Masters;
      // Size alone misses {m1: a} becoming {m1: b}, or m1 giving way to m2. With equal sizes,
      // finding each old key with its old value proves the tables equal.
      bool changed = now.size() != masters.size();
      for (auto it = masters.begin(); !changed && it != masters.end(); ++it) {
        auto found = now.find(it->first);
        changed = found == now.end() || found->second != it->second;
      }
      if (changed) fire.push_back(&on_syncmaster_endpoints_change_);
    }
  }
  for (auto* t : fire) t->Fire();
  return Ok();
}

AgencyRoot AgencyCache::State() const {
  std::shared_lock lock(mx_);
  return *state_;
}

}  // namespace vivodareze::sorveldb
