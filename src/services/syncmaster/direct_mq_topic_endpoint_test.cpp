/*
 * Checks how a request for a channel's direct queue endpoint is answered, from the tasks in the
 * agency down to the call made to the assigned worker. The fixture stores task records, loads them
 * into a real task service and joins it to the service under test, with a fake worker and a fake
 * master at the ends. One test follows successful requests and compares what the caller gets with
 * what the worker was sent. The other goes through the channels that must be refused and compares
 * status and message. The records have to be in the agency before the task service is initialised.
 */
#include <gtest/gtest.h>

#include <map>

#include "client/status_error.h"
#include "services/syncmaster/direct_mq_service.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/task_service.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/harness.h"
#include "services/syncmaster/testing/worker_directory.h"

namespace vivodareze::services::syncmaster {
namespace {

// Given to the service as its tokenTTL and expected back unchanged in each answer.
constexpr Duration kChannelTokenTTL = hours(6);

// The master as the token service sees it: fixed endpoints and CA, and the
// synchronization's shards by channel.
class EndpointMaster : public directMQMasterAPI {
 public:
  Result<std::string> CACertificate() override { return std::string("MASTER CA"); }
  client::Endpoint LocalMasterEndpoints(bool internal) override {
    // The two lists differ in length and address, so an answer built from the internal endpoint
    // cannot pass the comparison with the public ones.
    return internal ? client::Endpoint({"http://internal:1"})
                    : client::Endpoint({"https://m1.example:8629", "https://m2.example:8629"});
  }
  std::optional<std::string> GetShardStateByChannel(const std::string&, const std::string&, uint64_t,
                                                    const std::string& channel) override {
    auto it = shards.find(channel);
    // A channel that is not listed has no shard state here, so the outcome then depends on its
    // tasks.
    if (it == shards.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> shards;
};

class TopicEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = testing::FakeWorker::Start();
    ASSERT_TRUE(w) << w.error().Text();
    worker_ = std::move(*w);
    workers_.Add("w1", worker_->Endpoint());
    // The one channel set up to succeed: a single task, assigned to a worker that the directory
    // knows.
    Store("T-A", "ch", "w1");
    Store("T-U", "unassigned", "");
    // Two tasks share a channel and only one of them has a worker. The request must still be
    // refused as ambiguous and not settle for the assigned task.
    Store("T-M1", "multi", "w1");
    Store("T-M2", "multi", "");
    // The task names a worker that was not added to workers_, so the assignment exists but leads
    // nowhere.
    Store("T-G", "gone-worker", "nobody");
    ASSERT_TRUE(tasks_.Initialize(harness_.ctx(), TaskServiceDeps{.logs = logs_.get(),
                                                                  .dbservers = cluster_.get(),
                                                                  .agency = cluster_.get(),
                                                                  .workers = &workers_}));
    ASSERT_TRUE(service_.Initialize(harness_.ctx(), DirectMQServiceDeps{.logs = logs_.get(),
                                                                        .tokenTTL = kChannelTokenTTL,
                                                                        .agency = cluster_.get(),
                                                                        .master = &master_,
                                                                        .tasks = &tasks_,
                                                                        .workers = &workers_}));
  }

  // Builds the record as JSON text by hand, without escaping, so the arguments must not contain
  // quotes or backslashes. An empty workerID keeps the assignment object and leaves its worker_id
  // empty, which counts as not assigned.
  void Store(const std::string& id, const std::string& channel, const std::string& workerID) {
    harness_.AgencySet(taskRegistryKeyTasks.CreateSubKey({id}),
                       R"({"id":")" + id + R"(","task":{"type":"send-shard","channels":{"data":")" + channel +
                           R"("}},"assignment":{"worker_id":")" + workerID +
                           R"(","created_at":"2024-01-02T03:04:05Z","counter":1},"cancelled":false})");
  }

  // Only the channel varies between calls; EndpointMaster looks at nothing else when it answers
  // for a shard.
  Result<client::DirectMQTopicEndpoint> Endpoint(const std::string& channel) {
    return service_.GetDirectMQTopicEndpoint(harness_.ctx(), channel, "db", "col", 2);
  }

  // The order of these members matters. cluster_ is built from harness_ and logs_, and the two
  // services at the end hold pointers to the members above them, so they must be destroyed first.
  testing::MasterHarness harness_;
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  std::unique_ptr<testing::FakeWorker> worker_;
  testing::WorkerDirectory workers_;
  EndpointMaster master_;
  taskService tasks_;
  directMQService service_;
};

TEST_F(TopicEndpointTest, EachRequestHandsTheWorkerAFreshChannelTokenAndAnswersTheMastersEndpoints) {
  auto first = Endpoint("ch");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Endpoint("ch");
  ASSERT_TRUE(second) << second.error().Text();

  EXPECT_EQ(first->Endpoint, client::Endpoint({"https://m1.example:8629", "https://m2.example:8629"}));
  EXPECT_EQ(first->CACertificate, "MASTER CA");
  EXPECT_EQ(first->TokenTTL, kChannelTokenTTL);
  // 64 characters from the lower-case hex alphabet, which is 32 bytes written out. The size is
  // asserted first because the next check would also pass for an empty token.
  ASSERT_EQ(first->Token.size(), 64u);
  EXPECT_EQ(first->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->Token, second->Token);

  auto calls = worker_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The worker must have received one call per request, in the order of the requests, each
  // carrying the token that its own caller was given.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].method, "POST");
    EXPECT_EQ(calls[i].path, "/_api/mq/direct/channel/ch/token");
    EXPECT_NE(calls[i].body.find((i == 0 ? first : second)->Token), std::string::npos) << calls[i].body;
  }
  EXPECT_FALSE(harness_.AgencyJSON(directMQTokensKeyTokens.CreateSubKey({first->Token})))
      << "a channel token is not a direct-queue token";
}

TEST_F(TopicEndpointTest, ChannelsWithoutOneAssignedTaskOnAKnownWorkerAreRefused) {
  // No task is stored for this channel. A 404 that names the shard's status, and not the plain
  // "not found", shows that the state of the shard is looked at before the tasks.
  master_.shards["failed-shard"] = "failed";
  // The worker's 500 must reach the caller as a 412, so its status is not passed through.
  worker_->Answer("POST", "/_api/mq/direct/channel/refused/token", 500, R"({"error":"not now"})");
  Store("T-R", "refused", "w1");
  // T-R was stored after SetUp had initialised the task service, so the service is initialised
  // again to pick it up.
  ASSERT_TRUE(tasks_.Initialize(harness_.ctx(), TaskServiceDeps{.logs = logs_.get(),
                                                                .dbservers = cluster_.get(),
                                                                .agency = cluster_.get(),
                                                                .workers = &workers_}));
  struct Case {
    std::string channel;
    int status;
    std::string textStart;
  };
  for (const Case& c : {Case{"failed-shard", 404, "shard's status failed"}, Case{"nothing", 404, "not found"},
                        Case{"multi", 412, "Multiple tasks found for channel multi: precondition failed"},
                        Case{"unassigned", 412, "Task for channel unassigned is not assigned: precondition failed"},
                        Case{"gone-worker", 412, "Cannot create worker API: worker 'nobody' not found"},
                        Case{"refused", 412, "Cannot prepare worker: "}}) {
    SCOPED_TRACE(c.channel);
    auto r = Endpoint(c.channel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), c.status)) << r.error().Text();
    // Only the start is compared, because the text after it can come from the worker or from a
    // wrapped error.
    EXPECT_TRUE(r.error().Text().starts_with(c.textStart)) << r.error().Text();
  }
  EXPECT_EQ(Endpoint("failed-shard").error().Text(), "shard's status failed") << "the whole message";
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
