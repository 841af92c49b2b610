// The leader's worker service: the registry of its data center's workers,
// their leases, the REST clients with which the master calls them, the
// push of a changed cluster JWT secret, and the worker CA.
//
// One lock guards the registry. A new registration checks the worker's role
// (up to workerTimeout) without holding it, so that an unreachable worker
// does not stall the readers (the scheduler, the proxy); the registration is
// then applied to the registry as it is by then, and written whole, fenced by
// the leadership, before memory changes. Lock order: this service's lock
// before the task service's.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/leader_services.h"
#include "services/syncmaster/worker_ca.h"
#include "services/syncmaster/worker_registry.h"

namespace vivodareze::services::syncmaster {

class workerService final : public WorkerServiceAPI {
 public:
  // The CA, then the registry (every worker gets a fresh 70 s lease).
  Result<void> Initialize(const Context& ctx, const WorkerServiceDeps& deps) override;

  // A renewal answers the known registration and writes nothing; a new one
  // is checked (role "worker") and written first.
  Result<client::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& affinity) override;
  // Takes the worker's tasks back first; expired marks the log records.
  Result<void> UnregisterWorker(const Context& ctx, const std::string& workerID, bool expired) override;
  std::vector<client::WorkerRegistration> RegisteredWorkers(bool includeExpired) const override;
  Result<client::WorkerRegistration> RegisteredWorker(const std::string& workerID) const override;

  std::vector<WorkerRegistration> GetWorkers() override;
  std::vector<std::string> WorkerIDs() override;
  int WorkerCount() override;
  Result<std::shared_ptr<client::API>> WorkerClient(const Context& ctx, const std::string& workerID) override;

  void RunWorkerExpirationLoop(const Context& ctx) override;
  void RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator& config) override;

  Result<WorkerCertificate> CreateWorkerTLSCertificate(const std::string& host) const override;
  std::string CACertificate() const { return ca_.CACertificate(); }

 private:
  Result<WorkerRegistry> loadWorkerState(const Context& ctx);
  Result<void> saveWorkerState(const Context& ctx, const WorkerRegistry& registry, const log::Logger& log);
  Result<void> pushConfiguration(const Context& ctx, const std::string& secret);
  client::WorkerRegistrationResponse response(const WorkerRegistration& w) const;
  void countWorkers();
  Time now() const { return clock_->Now(); }

  mutable std::shared_mutex mutex_;
  WorkerRegistry state_;
  WorkerCAKeeper ca_;
  // Set by Initialize, before the leader's loops and callers start.
  Duration workerCertValidFor_{};
  log::Logger workersLog_;
  log::Logger caLog_;
  AgencyController* agency_ = nullptr;
  workerTaskAPI* taskAPI_ = nullptr;
  workerListenerAPI* listenerAPI_ = nullptr;
  Clock* clock_ = &RealClock();
  std::shared_ptr<trigger::Trigger> expiredWorkers_ = std::make_shared<trigger::Trigger>();
};

}  // namespace vivodareze::services::syncmaster
