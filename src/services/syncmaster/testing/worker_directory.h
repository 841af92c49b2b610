// The worker service as the task service sees it, for tests: registrations
// that the test adds and removes, each reachable at its endpoint with a
// plain REST client (no worker CA); an unknown ID is a 404.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster::testing {

class WorkerDirectory : public taskWorkerAPI {
 public:
  // A valid registration with this ID, endpoint, host ID and affinity.
  void Add(const std::string& id, const std::string& endpoint, const std::string& hostID = {},
           const std::string& affinity = {});
  void Remove(const std::string& id);

  std::vector<WorkerRegistration> GetWorkers() override;
  Result<std::shared_ptr<client::API>> WorkerClient(const Context& ctx, const std::string& workerID) override;
  int WorkerCount() override;
  std::vector<std::string> WorkerIDs() override;

 private:
  std::mutex mu_;
  std::map<std::string, WorkerRegistration> workers_;
};

}  // namespace vivodareze::services::syncmaster::testing
