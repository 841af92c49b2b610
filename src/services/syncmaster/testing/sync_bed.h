// One synchronization service on an emulated cluster's agency and a manual
// clock, with its log captured and the agency's writes readable as the key
// operations of each transaction (paths below "synchronizationState").
//
//   SyncBed bed;
//   ASSERT_TRUE(bed.Init());
//   auto writes = bed.WritesOf([&] { ASSERT_TRUE(bed.Update(true, step)); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/cluster/cluster.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/agency_writes.h"
#include "services/syncmaster/testing/harness.h"
#include "services/syncmaster/testing/log_capture.h"

namespace vivodareze::services::syncmaster::testing {

class SyncBed {
 public:
  SyncBed();

  // Initialize with the bed's agency and client cache; config adjusted by adjust.
  Result<void> Init(const std::function<void(synchronizationServiceConfig&)>& adjust = {});
  // updateState on the bed's root context.
  Result<void> Update(bool incoming, const UpdateStateFunc& step);
  // The transactions written while fn ran.
  std::vector<std::vector<std::string>> WritesOf(const std::function<void()>& fn);
  // The stored state, read by a fresh service of its own.
  Result<SynchronizationState> LoadFresh();

  MasterHarness harness;
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::shared_ptr<logging::Service> logs = NewCapturedLogService(capture);
  std::shared_ptr<cluster::Cluster> cluster;
  std::unique_ptr<FailingAgency> agency;
  std::unique_ptr<client::ClientCache> clientCache;
  synchronizationService service;
};

}  // namespace vivodareze::services::syncmaster::testing
