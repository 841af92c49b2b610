// A test bed for the sync worker on a manual clock: a scripted master of the
// worker's data center that answers the configuration, registration,
// unregistration and task-list calls, a log service whose records the test
// reads, fake task runners, a real local direct queue and a local cluster
// service that is made but never run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/logging/logging.h"
#include "platform/log/writer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"
#include "services/mqueue/direct/local.h"
#include "services/syncworker/sync_worker.h"
#include "services/syncworker/testing/fake_runner.h"
#include "services/syncworker/testing/scripted_master.h"

namespace vivodareze::services::syncworker::testing {

// Secrets of the configuration the bed's master hands out; none may reach a log line.
inline constexpr const char* kClusterJWTSecret = "cluster-jwt-secret-71d2";
inline constexpr const char* kServerKey = "server-key-secret-93aa";
inline constexpr const char* kServerCertificate = "server-certificate-text-5b1c";
inline constexpr const char* kMQClientKey = "mq-client-key-secret-0f3e";
inline constexpr const char* kMQClientToken = "mq-client-token-secret-66c9";

inline constexpr const char* kWorkerID = "worker-1";
inline constexpr int64_t kServerID = 4711;

// Waits up to `limit` of real time for the event; false when it did not fire.
bool WaitFor(const Event& e, std::chrono::milliseconds limit);

// Polls until the clock's earliest timer is due at t: a loop has parked in
// its wait of a known length (the timers of calls in flight end elsewhere).
bool AwaitNextTimerAt(ManualClock& clock, Time t);

// {"id":..,"endpoint":..,"expiresAt":..,"serverID":..,"expiresDuration":..}
std::string RegistrationAnswer(const std::string& id, int64_t server_id, Duration expires);

class WorkerBed {
 public:
  explicit WorkerBed(const httpclient::testing::TestTLS* tls = nullptr);
  ~WorkerBed();

  SyncWorkerConfig Config() const;
  SyncWorkerDependencies Dependencies();
  // NewSyncWorker with Config() (changed by `edit`) and Dependencies().
  std::shared_ptr<SyncWorker> Make(const std::function<void(SyncWorkerConfig&)>& edit = {});

  // Runs the worker's Run on a thread of its own, on the manual clock.
  void StartRun(std::shared_ptr<SyncWorker> worker);
  // Cancels the run's context.
  void CancelRun() { run_ctx_->Cancel(); }
  // Waits (up to `limit` of real time) for Run to return; nullopt when it did not.
  std::optional<Result<void>> AwaitRun(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool RunReturned() const { return run_done_.Fired(); }
  const Context& RunContext() const { return run_ctx_->ctx(); }

  // AwaitNextTimerAt on the bed's clock.
  bool AwaitNextTimerAt(Time t);
  // Polls (bounded) until the log holds the text.
  bool AwaitLog(const std::string& text);
  std::string LogText() const { return log_->Text(); }

  ManualClock clock;
  ScriptedMaster master;
  std::shared_ptr<logging::Service> logs;
  FakeRunners runners;
  std::shared_ptr<services::mqueue::direct::DirectLocalMQ> local_mq;

 private:
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  std::optional<CancelScope> run_ctx_;
  std::shared_ptr<SyncWorker> running_;
  std::optional<Result<void>> run_result_;
  Event run_done_;
  std::thread run_thread_;
};

}  // namespace vivodareze::services::syncworker::testing
