// The whole worker against a scripted master on the manual clock: start-up,
// the running-phase guard, configuration with its secrets kept out of the
// log, tasks through the worker, TLS towards the masters, and a bounded stop.
#include "client/client_http.h"
#include "services/syncworker/sync_worker.h"

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "platform/runtime/testing/eventually.h"
#include "platform/httpclient/testing/test_server.h"
#include "services/syncworker/lease_gate.h"
#include "services/syncworker/testing/worker_bed.h"

namespace vivodareze::services::syncworker {
namespace {

using testing::WorkerBed;

// Polls (up to 20 s of real time) until the worker is in its running phase
// and has stored its first registration.
bool AwaitRegistered(SyncWorker& w) {
  return runtime::testing::Eventually([&] { return w.Health(Context::Background()) && w.getServerID() != 0; });
}

TEST(NewSyncWorkerTest, RefusesMissingOrInvalidEndpointsAndCAFiles) {
  WorkerBed bed;
  struct Case {
    std::function<void(SyncWorkerConfig&)> edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {[](SyncWorkerConfig& c) { c.MasterEndpoint = {}; }, "Master endpoint not set"},
      {[](SyncWorkerConfig& c) { c.MasterEndpoint = {"http://"}; }, "Invalid master endpoint: "},
      {[](SyncWorkerConfig& c) { c.MyEndpoint = ""; }, "Own endpoint not set"},
      {[](SyncWorkerConfig& c) { c.MyEndpoint = "::not a url"; }, "Invalid server endpoint: "},
      {[](SyncWorkerConfig& c) { c.MasterCACertFile = "/nonexistent/ca.pem"; },
       "Cannot read master CA certificate file '/nonexistent/ca.pem'"},
  };
  for (const auto& c : cases) {
    SyncWorkerConfig config = bed.Config();
    c.edit(config);
    auto w = NewSyncWorker(bed.Dependencies(), config);
    ASSERT_FALSE(w.has_value()) << c.error;
    EXPECT_TRUE(w.error().Text().starts_with(c.error)) << w.error().Text();
  }
}

TEST(SyncWorkerTest, ConfiguresRegistersRunsTasksAndKeepsSecretsOutOfTheLog) {
  WorkerBed bed;
  auto worker = bed.Make();
  // Before the running phase every operation is refused.
  auto early = worker->Health(Context::Background());
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(client::IsStatusErrorWithCode(early.error(), 503));
  EXPECT_EQ(early.error().Text(), "worker not in running phase: service unavailable");
  EXPECT_FALSE(worker->StartTask(Context::Background(), {}).has_value());
  EXPECT_FALSE(worker->IsDirectMQTokenValid("ch", "any"));
  std::optional<services::mqueue::direct::FetchAnswer> held;
  worker->HoldDirectMQMessages(Context::Background(bed.clock), "ch", [&](auto got) { held = std::move(got); });
  ASSERT_TRUE(held.has_value()) << "refused at once";
  EXPECT_TRUE(client::IsStatusErrorWithCode(ErrorOf(*held), 503));

  bed.StartRun(worker);
  ASSERT_TRUE(AwaitRegistered(*worker));
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  auto configure = bed.master.Requests("POST", "/_api/worker/configure");
  ASSERT_EQ(configure.size(), 1u);
  EXPECT_EQ(configure[0].request.body, R"({"endpoint":"http://127.0.0.1:9"})");
  std::string authorization = configure[0].request.Header("Authorization");
  EXPECT_FALSE(authorization.empty()) << "a JWT made from the master secret";
  EXPECT_EQ(authorization.find("master-jwt-secret"), std::string::npos);

  // The configuration is logged masked; no secret of it reaches any line.
  ASSERT_TRUE(bed.AwaitLog("Worker configured"));
  std::string log = bed.LogText();
  EXPECT_NE(log.find(R"(\u003cmasked\u003e)"), std::string::npos) << log;
  for (const char* secret : {testing::kClusterJWTSecret, testing::kServerKey, testing::kServerCertificate,
                             testing::kMQClientKey, testing::kMQClientToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  // A receive-inventory task gets the replication limits (0 in the
  // configuration: 1 and the largest 32-bit value) and a remote queue.
  client::StartTaskRequest start;
  start.ID = "t1";
  start.Task.Type = tasks::TaskTypeReceiveInventory;
  start.Task.Channels.Data = "inv-data";
  start.RemoteMessageQueueConfig.Endpoints = {"http://127.0.0.1:2"};
  auto started = worker->StartTask(Context::Background(), start);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto runner = bed.runners.For("t1");
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->inputs.MinReplicationFactor, 1);
  EXPECT_EQ(runner->inputs.MaxReplicationFactor, 2147483647);
  EXPECT_EQ(runner->inputs.ServerID, testing::kServerID);
  EXPECT_NE(runner->inputs.RemoteMQ, nullptr);
  EXPECT_EQ(runner->inputs.Publisher, nullptr);
  EXPECT_NE(runner->inputs.Cluster, nullptr);
  // Its shard reports name the task and this worker, so that the masters can
  // tell them from the reports of a runner the task has left.
  bed.master.On("PUT", "/_api/sync/multiple/status", 200, "{}");
  client::SynchronizationShardStatusRequestEntry report{.Database = "db", .Collection = "col", .ShardIndex = 2};
  CancelScope at_once(WithTimeout(Context::Background(bed.clock), seconds(30)));
  ASSERT_TRUE(runner->inputs.Status->SendIncomingStatus(at_once.ctx(), report));
  auto reports = bed.master.Requests("PUT", "/_api/sync/multiple/status");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].request.body.find(R"("taskID":"t1","workerID":"worker-1")"), std::string::npos)
      << reports[0].request.body;

  // Its end reaches the master at once (the validation loop is woken).
  runner->Finish(Ok());
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/task/t1/completed", 1));
  EXPECT_EQ(runner->cleanups.load(), 1);

  // The direct queue through the worker: a channel token admits its reader.
  ASSERT_TRUE(worker->SetDirectMQTopicToken(Context::Background(), "served", "channel-token-e3f", hours(1)));
  EXPECT_TRUE(worker->IsDirectMQTokenValid("served", "channel-token-e3f"));
  EXPECT_FALSE(worker->IsDirectMQTokenValid("served", "channel-token-e3"));
  ASSERT_TRUE(bed.local_mq->Connect()->Publish("served", services::mqueue::MakeBytes(R"({"n":1})")));
  auto fetched = worker->GetDirectMQMessages(Context::Background(bed.clock), "served");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  EXPECT_EQ(fetched->size(), 1u);
  EXPECT_TRUE(worker->CommitDirectMQMessage(Context::Background(bed.clock), "served", (*fetched)[0].Offset));
  // The held fetch reaches the same queue: a publish answers it.
  held.reset();
  worker->HoldDirectMQMessages(Context::Background(bed.clock), "served", [&](auto got) { held = std::move(got); });
  EXPECT_FALSE(held.has_value());
  ASSERT_TRUE(bed.local_mq->Connect()->Publish("served", services::mqueue::MakeBytes(R"({"n":2})")));
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(services::mqueue::View((**held)[0].Message), R"({"n":2})");

  // A changed cluster secret is taken and not logged.
  ASSERT_TRUE(worker->Configure(Context::Background(), "rotated-secret-8d1").has_value());
  ASSERT_TRUE(bed.AwaitLog("JWT cluster secret has been changed"));
  EXPECT_EQ(bed.LogText().find("rotated-secret-8d1"), std::string::npos);
  EXPECT_EQ(bed.LogText().find("channel-token-e3f"), std::string::npos);

  bed.CancelRun();
  auto r = bed.AwaitRun();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().Text();
  EXPECT_EQ(bed.master.Count("DELETE", std::string("/_api/worker/") + testing::kWorkerID), 1u);
  EXPECT_FALSE(worker->Health(Context::Background()).has_value()) << "stopped: the guard refuses again";
}

// The other data center's queue as far as a task reads it: every Next hands
// out the same message, and the fetches are counted.
class OneMessageQueue final : public services::mqueue::MessageQueue,
                              public services::mqueue::MessageQueueConnection,
                              public std::enable_shared_from_this<OneMessageQueue> {
 public:
  class Subscription final : public services::mqueue::MessageQueueSubscription {
   public:
    Subscription(std::atomic<int>& fetches, std::atomic<int>& async_fetches)
        : fetches_(fetches), async_fetches_(async_fetches) {}
    Result<void> Close() override { return Ok(); }
    Result<services::mqueue::Delivery> Next(const Context&) override {
      fetches_.fetch_add(1);
      return services::mqueue::Delivery{.Message = services::mqueue::MakeBytes(R"({"n":1})"),
                                        .Commit = [](const Context&) { return Result<void>(); }};
    }
    // Answers at once, on the caller's thread: a fetch that waits on no
    // thread of its own, as the real queue's.
    void NextAsync(const Context& ctx, std::function<void(Result<services::mqueue::Delivery>)> done) override {
      async_fetches_.fetch_add(1);
      done(Next(ctx));
    }

   private:
    std::atomic<int>& fetches_;
    std::atomic<int>& async_fetches_;
  };

  std::shared_ptr<services::mqueue::MessageQueueConnection> Connect() override { return shared_from_this(); }
  Result<void> RenewTokens(const Context&) override { return Ok(); }
  bool CanTakeMoreData(const std::string&) override { return true; }
  void Close() override {}
  Result<void> CreateTopic(const Context&, const std::string&) override { return Ok(); }
  Result<void> DeleteTopics(const std::vector<std::string>&) override { return Ok(); }
  int64_t GetMaxMessageSize() override { return 1 << 20; }
  Result<void> Publish(const std::string&, services::mqueue::Bytes) override { return Ok(); }
  Result<std::shared_ptr<services::mqueue::MessageQueueSubscription>> Subscribe(const Context&, const std::string&,
                                                                                const std::string&,
                                                                                const std::string&,
                                                                                uint64_t) override {
    return std::shared_ptr<services::mqueue::MessageQueueSubscription>(std::make_shared<Subscription>(fetches, async_fetches));
  }

  std::atomic<int> fetches{0};
  std::atomic<int> async_fetches{0};
};

// A worker whose registration ran out may have lost its tasks to other
// workers, which run them under the same IDs: until it is renewed, its tasks
// get no message from the other data center.
TEST(SyncWorkerTest, TasksTakeNoMessagesWhileTheRegistrationHasLapsed) {
  WorkerBed bed;
  auto remote = std::make_shared<OneMessageQueue>();
  auto deps = bed.Dependencies();
  deps.CreateRemoteMessageQueue = [remote](const Context&, const client::WorkerConfiguration&, client::ClientCache&)
      -> Result<std::shared_ptr<services::mqueue::MessageQueue>> { return remote; };
  auto made = NewSyncWorker(deps, bed.Config());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto worker = *made;
  bed.StartRun(worker);
  ASSERT_TRUE(AwaitRegistered(*worker));
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  client::StartTaskRequest start;
  start.ID = "t1";
  start.Task.Type = tasks::TaskTypeReceiveInventory;
  start.Task.Channels.Data = "inv-data";
  ASSERT_TRUE(worker->StartTask(Context::Background(), start));
  auto sub = bed.runners.For("t1")->inputs.RemoteMQ->Connect()->Subscribe(Context::Background(bed.clock),
                                                                          "inv-data", "", "", 0);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  const Context fetch = Context::Background(bed.clock);
  ASSERT_TRUE((*sub)->Next(fetch).has_value()) << "a registration that holds";
  // Asked without a waiting caller, the queue's own NextAsync answers (no
  // executor job that waits in Next).
  std::optional<Result<services::mqueue::Delivery>> async;
  (*sub)->NextAsync(fetch, [&](Result<services::mqueue::Delivery> got) { async = std::move(got); });
  ASSERT_TRUE(runtime::testing::Eventually([&] { return remote->fetches.load() == 2; }));
  ASSERT_EQ(remote->async_fetches.load(), 1) << "the gate ran the fetch as an executor job";
  ASSERT_TRUE(async.has_value());
  EXPECT_TRUE(async->has_value());

  // The masters stop answering the renewals; 60 s after the last one was
  // asked, the lease has run out and nothing more is fetched.
  bed.master.On("PUT", "/_api/worker", 503, "{}");
  bed.clock.Advance(seconds(61));
  const int fetched = remote->fetches.load();
  auto lapsed = (*sub)->Next(fetch);
  ASSERT_FALSE(lapsed.has_value());
  EXPECT_TRUE(Is(lapsed.error(), ErrRegistrationLapsed)) << lapsed.error().Text();
  async.reset();
  (*sub)->NextAsync(fetch, [&](Result<services::mqueue::Delivery> got) { async = std::move(got); });
  ASSERT_TRUE(async.has_value());
  ASSERT_FALSE(async->has_value());
  EXPECT_TRUE(Is(async->error(), ErrRegistrationLapsed)) << async->error().Text();
  EXPECT_EQ(remote->fetches.load(), fetched);
  EXPECT_EQ(remote->async_fetches.load(), 1);

  // A renewal with the same registration lets the messages through again.
  bed.master.On("PUT", "/_api/worker", 200,
                testing::RegistrationAnswer(testing::kWorkerID, testing::kServerID, seconds(60)));
  EXPECT_TRUE(runtime::testing::Eventually([&] {
    bed.clock.Advance(seconds(1));
    return (*sub)->Next(fetch).has_value();
  }));
}

// The bound of a stop against masters that take every call and never answer:
// the run's other loops end at once, the unregistration after 15 s at most,
// half of the 30 s a process may take to end after SIGTERM.
TEST(SyncWorkerTest, StopAgainstAMasterThatNeverAnswersEndsWithinTheUnregistrationBound) {
  WorkerBed bed;
  auto worker = bed.Make();
  bed.StartRun(worker);
  ASSERT_TRUE(AwaitRegistered(*worker));
  ASSERT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
  bed.master.HangEverything();

  bed.CancelRun();
  ASSERT_TRUE(bed.master.AwaitCount("DELETE", "/_api/worker/", 1));
  bed.clock.Advance(seconds(14));
  EXPECT_FALSE(bed.AwaitRun(std::chrono::milliseconds(200)).has_value()) << "still unregistering";
  EXPECT_GE(bed.master.Count("DELETE", "/_api/worker/"), 1u);
  bed.clock.Advance(seconds(1));
  auto r = bed.AwaitRun();
  ASSERT_TRUE(r.has_value()) << "the stop outlasted its bound";
  EXPECT_TRUE(r->has_value());
  EXPECT_NE(bed.LogText().find("Failed to unregister worker"), std::string::npos);
}

TEST(SyncWorkerTest, MastersAreVerifiedAgainstTheGivenCAOrTheSystemRoots) {
  auto pki = httpclient::testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value());
  httpclient::testing::TestTLS tls{.cert_pem = pki->server_cert_pem, .key_pem = pki->server_key_pem};
  WorkerBed bed(&tls);

  // Without a CA file the system's roots do not know the masters' CA.
  client::TLSConfig system_roots = MasterTLSConfig("");
  EXPECT_FALSE(system_roots.InsecureSkipVerify);
  auto plain = client::NewVivodaRezeClient({bed.master.URL()}, false, true, {}, &system_roots, {});
  ASSERT_TRUE(plain.has_value());
  CancelScope call(WithTimeout(Context::Background(), seconds(20)));
  EXPECT_FALSE((*plain)->Health(call).has_value());
  EXPECT_EQ(bed.master.Count("GET", "/"), 0u) << "no request passed an unverified handshake";

  // With the CA file the worker fetches its configuration and registers.
  std::string ca_file = ::testing::TempDir() + "/masters-ca.pem";
  std::ofstream(ca_file) << pki->ca_cert_pem;
  auto worker = bed.Make([&](SyncWorkerConfig& c) { c.MasterCACertFile = ca_file; });
  ASSERT_NE(worker, nullptr);
  bed.StartRun(worker);
  EXPECT_TRUE(bed.master.AwaitCount("PUT", "/_api/worker", 1));
}

}  // namespace
}  // namespace vivodareze::services::syncworker
