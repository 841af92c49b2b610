/*
 * Keeps made-up worker registrations in one map and answers the task service's worker queries from
 * it. A test fills the map with Add and thins it with Remove, and the other methods read it under
 * the same mutex. Results are copies, so a list already handed out does not change with the map.
 */
#include "services/syncmaster/testing/worker_directory.h"

#include "client/status_error.h"

namespace vivodareze::services::syncmaster::testing {

void WorkerDirectory::Add(const std::string& id, const std::string& endpoint, const std::string& hostID,
                          const std::string& affinity) {
  std::lock_guard lock(mu_);
  // A second Add with the same ID replaces the first. The lease end stays unset and nothing here
  // looks at it, so a registration lasts until Remove.
  workers_[id] = WorkerRegistration{.ID = id,
                                    .Endpoint = endpoint,
                                    .Token = "worker-token",
                                    .ServerID = "1",
                                    .HostID = hostID,
                                    .DBServerAffinity = affinity};
}

void WorkerDirectory::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  workers_.erase(id);
}

std::vector<WorkerRegistration> WorkerDirectory::GetWorkers() {
  std::lock_guard lock(mu_);
  std::vector<WorkerRegistration> out;
  for (const auto& [id, w] : workers_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<client::API>> WorkerDirectory::WorkerClient(const Context&, const std::string& workerID) {
  std::string endpoint;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(workerID);
    if (it == workers_.end()) {
      return Failure(WithMessagef(client::NotFoundError, "worker '{}' not found", workerID));
    }
    // Copied out so that the client is built after the lock is released.
    endpoint = it->second.Endpoint;
  }
  return client::NewVivodaRezeClient({endpoint}, true, true, {.BearerToken = "worker-token"}, nullptr);
}

int WorkerDirectory::WorkerCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_.size());
}

std::vector<std::string> WorkerDirectory::WorkerIDs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, w] : workers_) out.push_back(id);
  return out;
}

}  // namespace vivodareze::services::syncmaster::testing
