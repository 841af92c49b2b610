// The masters as the direct-queue proxy reaches them, answered by one HTTP
// peer (a FakeWorker holding the leader's task and worker routes), with no
// worker CA: the proxy then calls workers over plain HTTP.
#pragma once

#include <memory>
#include <string>

#include "client/client_rest.h"
#include "services/syncmaster/leader_services.h"

namespace vivodareze::services::syncmaster::testing {

class ProxyMasters : public directMQProxyMasterAPI {
 public:
  explicit ProxyMasters(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  Result<std::shared_ptr<client::API>> CreateMasterClient() override {
    return client::NewVivodaRezeClient({endpoint_}, true, true, {.JWTSecret = "master-secret"}, nullptr);
  }
  Result<std::string> WorkerCACertificate(const Context&) override { return std::string(); }

 private:
  std::string endpoint_;
};

// The leader's answer to GET "/_api/task/channel/<channel>": one send-shard
// task publishing into `channel`, assigned to the worker.
inline std::string TaskOnWorkerJSON(const std::string& channel, const std::string& workerID) {
  return R"({"tasks":[{"id":"T","task":{"type":"send-shard","channels":{"data":")" + channel +
         R"("}},"assignment":{"worker_id":")" + workerID + R"(","created_at":"2024-01-02T03:04:05Z","counter":1}}]})";
}

// The leader's answer to GET "/_api/worker/<id>".
inline std::string WorkerRegistrationJSON(const std::string& id, const std::string& endpoint) {
  return R"({"id":")" + id + R"(","endpoint":")" + endpoint + R"(","expiresAt":"2030-01-01T00:00:00Z","serverID":1})";
}

}  // namespace vivodareze::services::syncmaster::testing
