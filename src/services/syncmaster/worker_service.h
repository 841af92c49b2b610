// The leader's worker service: the registry of its data center's workers,
// their leases, the REST clients with which the master calls them, the
// push of a changed cluster JWT secret, and the worker CA.
//
// One lock guards the registry. A new registration checks the worker's role
// (up to workerTimeout) without holding it, so that an unreachable worker
// does not stall the readers (the scheduler, the proxy), and without a
// thread waiting for the worker (the check's calls and pauses hold none);
// the registration is then applied to the registry as it is by then, and
// written whole, fenced by the leadership, before memory changes. Those
// writes are made one after the other by one job of the shared executor, so
// that registrations ending together do not hold its threads on the lock.
// Lock order: this service's lock before the task service's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  workerService() = default;
  // Ends the role checks under way and waits for their answers.
  ~workerService() override;
  workerService(const workerService&) = delete;
  workerService& operator=(const workerService&) = delete;

  // The CA, then the registry (every worker gets a fresh 70 s lease).
  Result<void> Initialize(const Context& ctx, const WorkerServiceDeps& deps) override;

  // A renewal answers the known registration and writes nothing; a new one
  // is checked (role "worker") and written first. done gets the answer:
  // at once for a renewal or a refusal, else from the thread that ended
  // the check or made the write.
  void RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                           const std::string& hostID, const std::string& affinity,
                           server::WorkerRegistrationDone done) override;
  // RegisterWorkerAsync, waited for.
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
  struct pendingRegistration;
  // Under the write lock: the caller's registration when the registry
  // knows it (its lease renewed); expires other registrations of the
  // endpoint on the way.
  std::optional<WorkerRegistration> renew(const pendingRegistration& p);
  // A checked registration, written when the registry does not know it by
  // now; then its answer.
  void queueWrite(std::shared_ptr<pendingRegistration> p);
  void writeRegistrations();
  Result<client::WorkerRegistrationResponse> applyRegistration(const pendingRegistration& p);
  // Hands a checked registration its answer; then it no longer counts.
  void answer(const pendingRegistration& p, Result<client::WorkerRegistrationResponse> r);
  void release(uint64_t check);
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

  // Registrations between their check's start and their answer, by number:
  // the end of each one's context.
  std::mutex checks_mu_;
  std::condition_variable checks_ended_;
  std::map<uint64_t, CancelFunc> checks_;
  uint64_t nextCheck_ = 0;
  // Checked registrations waiting for their write, and whether a job writes.
  std::mutex writes_mu_;
  std::deque<std::shared_ptr<pendingRegistration>> writes_;
  bool writing_ = false;
};

}  // namespace vivodareze::services::syncmaster
