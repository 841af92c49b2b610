/*
 * Builds one synchronization service on an emulated cluster and gives tests a way to drive it and
 * look at what it stored. Init must come before Update, and both work on the same service, while
 * LoadFresh checks the agency's content through a second one.
 */
#include "services/syncmaster/testing/sync_bed.h"

#include "quorvex/agency/keys.h"
#include "services/syncmaster/keys.h"

namespace vivodareze::services::syncmaster::testing {

SyncBed::SyncBed()
    : cluster(harness.NewLocalCluster(*logs)),
      agency(std::make_unique<FailingAgency>(*cluster)),
      clientCache(std::make_unique<client::ClientCache>(harness.clock())) {}

Result<void> SyncBed::Init(const std::function<void(synchronizationServiceConfig&)>& adjust) {
  synchronizationServiceConfig config{.clientCache = clientCache.get(), .agency = agency.get()};
  if (adjust) adjust(config);
  return service.Initialize(harness.ctx(), *logs, config);
}

Result<void> SyncBed::Update(bool incoming, const UpdateStateFunc& step) {
  return service.updateState(harness.ctx(), incoming, step);
}

std::vector<std::vector<std::string>> SyncBed::WritesOf(const std::function<void()>& fn) {
  auto& a = harness.emulator().agency();
  // Taken before fn runs, so that earlier commits, such as those of Init, stay out of the result.
  const uint64_t before = a.commit_index();
  fn();
  return TransactionsSince(a, before, quorvex::agency::CreateFullKey(synchronizationStateKey) + "/");
}

Result<SynchronizationState> SyncBed::LoadFresh() {
  synchronizationService fresh;
  synchronizationServiceConfig config{.clientCache = clientCache.get(), .agency = agency.get()};
  // Shares only the agency, cache and log with the bed's service, so its state cannot come from
  // that service's memory.
  if (auto r = fresh.Initialize(harness.ctx(), *logs, config); !r) return Failure(r.error());
  return fresh.CloneState();
}

}  // namespace vivodareze::services::syncmaster::testing
