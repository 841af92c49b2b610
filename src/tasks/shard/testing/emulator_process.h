// The cluster-emulator program run as a process of its own, for benchmarks
// that must not count the clusters' memory or CPU as their own. The program
// is stopped by its process ID when the holder goes (SIGTERM, then SIGKILL
// when it does not end within a few seconds), and it is killed by the kernel
// should the process that started it die first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::httpclient {
class Transport;
}

namespace vivodareze::tasks::shard::testing {

struct EmulatorProcessOptions {
  std::string binary;
  int dbservers = 2;
  // Written to a file of its own that the program reads; its coordinators
  // accept JWTs signed with it.
  std::string jwt_secret;
};

class EmulatorProcess {
 public:
  // Starts the program and waits (up to 30 s) for its endpoints.
  static Result<std::unique_ptr<EmulatorProcess>> Start(const EmulatorProcessOptions& options);
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& Coordinators() const { return coordinators_; }

  // One call to the first coordinator as the cluster's superuser: answers
  // the body of a 2xx answer, else an error with the status and the body.
  Result<std::string> Call(const std::string& method, const std::string& path, std::string body = {});

 private:
  EmulatorProcess() = default;

  pid_t pid_ = -1;
  std::string dir_;  // holds the secret and the endpoints file
  std::vector<std::string> coordinators_;
  std::string authorization_;
  std::shared_ptr<httpclient::Transport> transport_;
};

}  // namespace vivodareze::tasks::shard::testing
