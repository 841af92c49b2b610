/*
 * Wires a sync worker to test doubles and runs it on its own thread. The constructor scripts the
 * master's answers, Make builds a worker from Config and Dependencies, and StartRun, CancelRun and
 * AwaitRun drive its Run. The worker's time comes from the manual clock, while the waiting helpers
 * poll or time out in real time, so a test moves the clock itself. The dependencies' lambdas and
 * time source point into the bed, which must therefore outlive their use.
 */
#include "services/syncworker/testing/worker_bed.h"

#include <fmt/format.h>

#include "platform/runtime/testing/eventually.h"
#include "services/cluster/config.h"

namespace vivodareze::services::syncworker::testing {

bool WaitFor(const Event& e, std::chrono::milliseconds limit) {
  // WaitAny gives the index of the case that ended the wait: 0 is the event, 1 the real-time
  // limit.
  EventCase done(e);
  TimerCase timer(RealClock(), limit);
  return WaitAny({&done, &timer}) == 0;
}

std::string RegistrationAnswer(const std::string& id, int64_t server_id, Duration expires) {
  // Doubled braces are format escapes for literal JSON braces; the single pairs take id, server_id
  // and the tick count of expires.
  return fmt::format(R"({{"id":"{}","endpoint":"http://127.0.0.1:9","expiresAt":"2030-01-01T00:00:00Z","serverID":{},)"
                     R"("messageTimeout":600000000000,"expiresDuration":{}}})",
                     id, server_id, expires.count());
}

WorkerBed::WorkerBed(const httpclient::testing::TestTLS* tls) : master(clock, tls) {
  logging::Environment env;
  env.stderr_writer = log_;
  logs = *logging::NewService("debug", logging::LoggerOutputOptions{.Stderr = true}, env);
  local_mq = *services::mqueue::direct::NewDirectMessageQueueLocal(services::mqueue::direct::MemoryConfig{33'554'432, 10}, nullptr);

  // The master names itself as the only endpoint, so a worker that asks for the list is led back
  // to this server.
  master.On("GET", "/_api/endpoints", 200, fmt::format(R"({{"endpoints":["{}"]}})", master.URL()));
  master.On("POST", "/_api/worker/configure", 200,
            fmt::format(R"({{"cluster":{{"endpoints":["http://127.0.0.1:1"],"jwtSecret":"{}"}},)"
                        R"("httpServer":{{"certificate":"{}","key":"{}"}},)"
                        R"("mq":{{"endpoints":["http://127.0.0.1:2"],)"
                        R"("authentication":{{"clientKey":"{}","clientToken":"{}"}}}}}})",
                        kClusterJWTSecret, kServerCertificate, kServerKey, kMQClientKey, kMQClientToken));
  master.On("PUT", "/_api/worker", 200, RegistrationAnswer(kWorkerID, kServerID, seconds(60)));
  master.On("DELETE", "/_api/worker/*", 200, "{}");
  master.On("GET", "/_api/task", 200, R"({"tasks":[]})");
  master.On("PUT", "/_api/task/*", 200, "{}");
  master.On("PUT", "/_api/sync/*", 200, "{}");
}

WorkerBed::~WorkerBed() {
  // A joinable std::thread must be joined before it is destroyed, or the program terminates.
  if (run_thread_.joinable()) {
    run_ctx_->Cancel();
    // Unregistration against a master that does not answer ends with its deadline.
    while (!run_done_.Fired()) {
      // Manual time stands still unless advanced, so a deadline inside Run would never pass by
      // itself. Each turn moves it one second and gives Run up to 5 ms of real time to react; a
      // deadline 10 seconds ahead is reached after ten turns.
      clock.Advance(seconds(1));
      (void)WaitFor(run_done_, std::chrono::milliseconds(5));
    }
    run_thread_.join();
  }
}

SyncWorkerConfig WorkerBed::Config() const {
  SyncWorkerConfig c;
  c.MasterEndpoint = client::Endpoint{master.URL()};
  c.SynchronizeMasterEndpoints = false;
  c.MasterJWTSecret = "master-jwt-secret";
  c.MyEndpoint = "http://127.0.0.1:9";
  c.MaxInitialSyncTasks = 2;
  c.DirectMQFetchMessagesTimeout = seconds(5);
  return c;
}

SyncWorkerDependencies WorkerBed::Dependencies() {
  SyncWorkerDependencies d;
  d.LogService = logs;
  d.PublisherLog = services::mqueue::util::NewNullPublisherLog();
  // The local and remote constructors hand out the same queue, so a test sees the messages of both
  // sides in local_mq.
  d.CreateLocalMessageQueue = [this]() -> Result<std::shared_ptr<services::mqueue::MessageQueue>> { return local_mq; };
  d.CreateRemoteMessageQueue = [this](const Context&, const client::WorkerConfiguration&,
                                      client::ClientCache&) -> Result<std::shared_ptr<services::mqueue::MessageQueue>> {
    return std::shared_ptr<services::mqueue::MessageQueue>(local_mq);
  };
  d.CreateClusterService = [this](const client::WorkerConfiguration& conf) -> Result<ClusterService> {
    auto config = std::make_shared<cluster::WorkerConfig>(cluster::WorkerConfigValues{
        .Endpoints = conf.Cluster.Endpoints, .JWTSecret = conf.Cluster.JWTSecret, .MaxDocumentSize = 65536});
    auto c = cluster::NewCluster(config, *logs, {.clock = &clock});
    if (!c) return Failure(c.error());
    return ClusterService{*c, config};
  };
  d.TaskRunners = runners.Factory();
  d.TimeSource = &clock;
  return d;
}

std::shared_ptr<SyncWorker> WorkerBed::Make(const std::function<void(SyncWorkerConfig&)>& edit) {
  SyncWorkerConfig c = Config();
  if (edit) edit(c);
  auto w = NewSyncWorker(Dependencies(), c);
  // The error text is evaluated only when the expectation fails, so a successful result is never
  // asked for its error. After a failure the test goes on and gets null.
  EXPECT_TRUE(w.has_value()) << w.error().Text();
  return w ? *w : nullptr;
}

// Call this at most once per bed: assigning over a joinable thread terminates the program. The
// context and worker are set before the thread starts, since its lambda reads both.
void WorkerBed::StartRun(std::shared_ptr<SyncWorker> worker) {
  running_ = std::move(worker);
  run_ctx_.emplace(WithCancel(Context::Background(clock)));
  run_thread_ = std::thread([this] {
    run_result_ = running_->Run(run_ctx_->ctx());
    run_done_.Fire();
  });
}

std::optional<Result<void>> WorkerBed::AwaitRun(std::chrono::milliseconds limit) {
  // run_result_ is written before run_done_ fires, so it is read only once the event is seen. The
  // result stays in place and later calls return it again.
  if (!WaitFor(run_done_, limit)) return std::nullopt;
  return run_result_;
}

bool AwaitNextTimerAt(ManualClock& clock, Time t) {
  return runtime::testing::Eventually([&] { return clock.NextTimerDue() == t; });
}

// The qualifier is needed because the member of the same name hides the free function here.
bool WorkerBed::AwaitNextTimerAt(Time t) { return testing::AwaitNextTimerAt(clock, t); }

bool WorkerBed::AwaitLog(const std::string& text) {
  return runtime::testing::Eventually([&] { return log_->Text().find(text) != std::string::npos; });
}

}  // namespace vivodareze::services::syncworker::testing
