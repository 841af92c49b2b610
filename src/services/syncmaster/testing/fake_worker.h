// A worker's REST interface on a loopback port, for the master's calls to
// its workers: it records every request and answers from a table that the
// test sets (by method and path prefix; the longest prefix wins). Unless
// told otherwise it answers GET "/_api/role" with the worker role and every
// other request with 200 and "{}".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncmaster::testing {

struct WorkerCall {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
};

class FakeWorker {
 public:
  static Result<std::unique_ptr<FakeWorker>> Start();
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Endpoint() const;
  // Answers later requests whose method matches and whose path starts with
  // pathPrefix with status and body.
  void Answer(std::string method, std::string pathPrefix, int status, std::string body = "{}");
  // Requests of this method and path prefix are recorded, then wait (up to
  // 30 s) until Release before they are answered.
  void Hold(std::string method, std::string pathPrefix);
  void Release();
  std::vector<WorkerCall> Calls() const;
  // Whether later requests are recorded (they are from the start); counted
  // in Served either way.
  void Record(bool on);
  int64_t Served() const;
  // The calls with this method and path.
  int Count(const std::string& method, const std::string& path) const;

 private:
  FakeWorker() = default;
  void Serve(http::ResponseWriter& w, http::Request& r);

  struct Rule {
    std::string method, prefix;
    int status;
    std::string body;
  };
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<std::pair<std::string, std::string>> holds_;
  std::vector<Rule> rules_;
  std::vector<WorkerCall> calls_;
  bool record_ = true;
  int64_t served_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace vivodareze::services::syncmaster::testing
