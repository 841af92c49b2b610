/*
 * Runs mqService against the harness's agency with a fake local queue, a fake usage test and a
 * wrapper that can make agency writes fail. The tests compare three views of the same topics: the
 * queue's recorded state, the stored JSON and the names in memory. Deletion runs on a thread of
 * its own under a manual clock, so a test waits until the loop is parked before it advances time.
 */
#include "services/syncmaster/mq_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "quorvex/agency/keys.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::Eventually;

// A local queue that records its calls; CreateTopic can be made to fail.
class RecordingQueue final : public services::mqueue::MessageQueue {
 public:
  // Shared by the queue, its connections and the tests, so it outlives a connection that the
  // service drops; mu guards it against the deletion loop's thread.
  struct State {
    std::mutex mu;
    std::set<std::string> topics;
    std::vector<std::vector<std::string>> deleteCalls;
    int creates = 0, connects = 0, closes = 0;
    bool failCreate = false;
  };

  std::shared_ptr<services::mqueue::MessageQueueConnection> Connect() override {
    std::lock_guard lock(state->mu);
    ++state->connects;
    return std::make_shared<Conn>(state);
  }
  Result<void> RenewTokens(const Context&) override { return Ok(); }

  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  class Conn final : public services::mqueue::MessageQueueConnection {
   public:
    explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool CanTakeMoreData(const std::string&) override { return true; }
    void Close() override {
      std::lock_guard lock(s_->mu);
      ++s_->closes;
    }
    Result<void> CreateTopic(const Context&, const std::string& topic) override {
      std::lock_guard lock(s_->mu);
      // Counted before the failure check, so a refused attempt counts as a create as well.
      ++s_->creates;
      if (s_->failCreate) return Failure(New("queue refused the topic"));
      s_->topics.insert(topic);
      return Ok();
    }
    Result<void> DeleteTopics(const std::vector<std::string>& topics) override {
      std::lock_guard lock(s_->mu);
      // Stores the call's list whole, which lets a test tell one call with three names from three
      // calls with one.
      s_->deleteCalls.push_back(topics);
      for (const auto& t : topics) s_->topics.erase(t);
      return Ok();
    }
    int64_t GetMaxMessageSize() override { return 1 << 20; }
    Result<void> Publish(const std::string&, services::mqueue::Bytes) override { return Ok(); }
    Result<std::shared_ptr<services::mqueue::MessageQueueSubscription>> Subscribe(const Context&, const std::string&,
                                                                        const std::string&, const std::string&,
                                                                        uint64_t) override {
      return Failure(New("not subscribable"));
    }

   private:
    std::shared_ptr<State> s_;
  };
};

// The cluster's agency, whose writes from the n-th on carry a precondition
// that fails (as after a lost leadership); 0: none fails.
class FencingAgency final : public AgencyController {
 public:
  explicit FencingAgency(AgencyController& inner) : inner_(inner) {}
  Result<std::shared_ptr<quorvex::agency::Agency>> Agency(const Context& ctx) override { return inner_.Agency(ctx); }
  std::string GetAgencyClientID() override { return inner_.GetAgencyClientID(); }
  quorvex::agency::ConditionsMap GetConditions() override {
    auto conditions = inner_.GetConditions();
    // The service's writes are counted by their requests for conditions, so one request stands for
    // one write.
    const int n = ++writes_;
    // The comparison is >=, so failures go on from the chosen write until FailWrite(0) ends them.
    if (failFrom_ != 0 && n >= failFrom_) {
      // Demands that a key exists which these tests don't create, so the agency itself rejects the
      // write.
      conditions[quorvex::agency::CreateFullKey(agencyKeyPrefix.CreateSubKey({"noSuchLeader"}))] =
          quorvex::agency::NewConditionOldEmpty(false);
    }
    return conditions;
  }
  // Swallows the report, so the wrapped cluster doesn't hear of a failure that the test made up.
  void PreconditionFailed() override {}
  // The write that fails first, counted from now (1: the next one; 0: none).
  void FailWrite(int n) { failFrom_ = n == 0 ? 0 : writes_ + n; }

 private:
  AgencyController& inner_;
  // Atomic because the deletion loop's thread writes to the agency while the test's thread sets
  // the failure point.
  std::atomic<int> writes_{0};
  std::atomic<int> failFrom_{0};
};

// Reports a topic as unused until Use names it; each Use replaces the whole set.
class TopicsInUse final : public mqTopicUsageAPI {
 public:
  bool IsTopicInUse(const std::string& topic) override {
    std::lock_guard lock(mu_);
    return used_.contains(topic);
  }
  void Use(std::set<std::string> topics) {
    std::lock_guard lock(mu_);
    used_ = std::move(topics);
  }

 private:
  std::mutex mu_;
  std::set<std::string> used_;
};

class MQServiceTest : public ::testing::Test {
 protected:
  Result<void> Init() {
    return service_.Initialize(harness_.ctx(), MQServiceDeps{.logs = logs_.get(),
                                                             .localMQ = queue_,
                                                             .agency = &agency_,
                                                             .getLocalMasterEndpoint =
                                                                 [](bool internal) {
                                                                   // The two answers differ, so the configuration test
                                                                   // can tell which kind of endpoint was asked for.
                                                                   return client::Endpoint{
                                                                       internal ? "internal" : "https://public:8629"};
                                                                 },
                                                             .getCACertificate = [] { return Result<std::string>(""); },
                                                             .directMQ = tokens_.get(),
                                                             .topicUsage = &usage_});
  }
  // The stored array as JSON text, which shows the order of the names too; "absent" when the key
  // is missing.
  std::string StoredTopics() { return harness_.AgencyJSON(mqRegistryKeyTopics).value_or("absent"); }
  // No test here resets these counters, so they are compared with an earlier reading and not with
  // fixed numbers.
  double Count(const std::string& op, const std::string& result, const std::string& kind) {
    return PackageMetrics().mqStorage->WithLabelValues({op, result, kind}).Value();
  }
  std::vector<std::vector<std::string>> DeleteCalls() {
    // Copies under the lock, since the loop's thread may be appending a call.
    std::lock_guard lock(queue_->state->mu);
    return queue_->state->deleteCalls;
  }

  // Declaration order matters: cluster_ is built from harness_ and logs_, and agency_ refers to
  // *cluster_. service_ comes last and is destroyed first, while what it points to still exists.
  testing::MasterHarness harness_;
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  FencingAgency agency_{*cluster_};
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<testing::RecordingServices> tokens_ = std::make_shared<testing::RecordingServices>();
  TopicsInUse usage_;
  mqService service_;
};

TEST_F(MQServiceTest, StartsFromAnEmptyAgencyAndRecordsEachTopicItCreatesOnce) {
  const double empty = Count("load", "success", "empty");
  ASSERT_TRUE(Init());
  EXPECT_EQ(Count("load", "success", "empty"), empty + 1);
  // Nothing was stored, so the loaded version was empty and Initialize wrote the current one.
  EXPECT_EQ(harness_.AgencyJSON(mqRegistryKeyStructureVersion), R"("0.1")");

  auto name = service_.CreateMessageQueueTopic(harness_.ctx(), "tgt-");
  ASSERT_TRUE(name) << name.error().Text();
  ASSERT_EQ(name->size(), 4u + 20u);
  EXPECT_TRUE(name->starts_with("tgt-"));
  // The search starts at index 4 to skip "tgt-", whose hyphen is not in the permitted set.
  EXPECT_EQ(name->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
            std::string::npos);
  EXPECT_TRUE(queue_->state->topics.contains(*name));
  EXPECT_EQ(StoredTopics(), R"([")" + *name + R"("])");

  // A recorded name touches neither the queue nor the agency.
  const double saves = Count("save", "success", "");
  ASSERT_TRUE(service_.EnsureMessageQueueTopic(harness_.ctx(), *name));
  EXPECT_EQ(queue_->state->creates, 1);
  EXPECT_EQ(Count("save", "success", ""), saves);

  ASSERT_TRUE(service_.EnsureMessageQueueTopic(harness_.ctx(), "src-chosen"));
  EXPECT_EQ(queue_->state->creates, 2);
  EXPECT_EQ(StoredTopics(), R"([")" + *name + R"(","src-chosen"])");
  EXPECT_EQ(service_.Topics(), (std::vector<std::string>{*name, "src-chosen"}));

  // A later leader reads the registry as it is and writes nothing.
  mqService next;
  const double before = Count("save", "success", "");
  // The callbacks can be left out because Initialize merely stores them and this test calls
  // nothing that needs them.
  ASSERT_TRUE(next.Initialize(harness_.ctx(), MQServiceDeps{.logs = logs_.get(), .localMQ = queue_, .agency = &agency_}));
  EXPECT_EQ(next.Topics(), (std::vector<std::string>{*name, "src-chosen"}));
  EXPECT_EQ(Count("save", "success", ""), before);
}

TEST_F(MQServiceTest, AQueueErrorDropsTheConnectionAndAFailedRecordLeavesTheTopicUnrecorded) {
  ASSERT_TRUE(Init());
  queue_->state->failCreate = true;
  auto refused = service_.CreateMessageQueueTopic(harness_.ctx(), "p-");
  ASSERT_FALSE(refused);
  // The refused create made the service close its shared connection.
  EXPECT_EQ(queue_->state->closes, 1);
  queue_->state->failCreate = false;
  ASSERT_TRUE(service_.EnsureMessageQueueTopic(harness_.ctx(), "again"));
  EXPECT_EQ(queue_->state->connects, 2) << "the next operation connects anew";
  ASSERT_TRUE(service_.EnsureMessageQueueTopic(harness_.ctx(), "third"));
  EXPECT_EQ(queue_->state->connects, 2) << "the connection is shared";

  // The queue accepts "lost", but its push to the agency fails, so the name must appear neither in
  // memory nor in the stored array.
  agency_.FailWrite(1);
  auto unrecorded = service_.EnsureMessageQueueTopic(harness_.ctx(), "lost");
  ASSERT_FALSE(unrecorded);
  EXPECT_NE(unrecorded.error().Text().find("UpdateAgencyRetry failed"), std::string::npos);
  EXPECT_EQ(service_.Topics(), (std::vector<std::string>{"again", "third"}));
  EXPECT_EQ(StoredTopics(), R"(["again","third"])");
}

TEST_F(MQServiceTest, UnusedTopicsAreDeletedInOneQueueCallAndErasedOneWriteEach) {
  ASSERT_TRUE(Init());
  for (const char* t : {"a", "used", "b", "c"}) ASSERT_TRUE(service_.EnsureMessageQueueTopic(harness_.ctx(), t));
  usage_.Use({"used"});
  // Erases run in the order a, b, c: a succeeds, b fails, and c is not tried.
  agency_.FailWrite(2);  // the second erase fails

  CancelContext run = WithCancel(harness_.ctx());
  std::thread loop([&] { service_.RunDeleteTopicsLoop(run.ctx); });
  // Stops the loop even when an ASSERT leaves the test early; destroying a thread that is still
  // joinable would end the process.
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  // Three names left shows that a was erased, and the pending timer that the loop has parked;
  // advancing the clock before that could miss the timer.
  ASSERT_TRUE(Eventually([&] { return service_.Topics().size() == 3u && harness_.clock().PendingTimers() > 0; }));
  EXPECT_EQ(DeleteCalls(), (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  EXPECT_EQ(service_.Topics(), (std::vector<std::string>{"used", "b", "c"}));
  EXPECT_EQ(StoredTopics(), R"(["used","b","c"])");

  // The next pass, 60 s later, finishes the rest with one write each.
  agency_.FailWrite(0);
  const double saves = Count("save", "success", "");
  // The pass found topics, so the delay is 60 s although its registry update failed.
  harness_.clock().Advance(seconds(60));
  ASSERT_TRUE(Eventually([&] { return service_.Topics().size() == 1u; }));
  // b and c go to the queue a second time because the registry still listed them.
  EXPECT_EQ(DeleteCalls().back(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Count("save", "success", ""), saves + 2);
  EXPECT_EQ(StoredTopics(), R"(["used"])");
}

TEST(MQServiceDeleteLoop, IdleDelaysGrowByHalfUpToFifteenMinutes) {
  ManualClock clock;
  CancelContext run = WithCancel(Context::Background(clock));
  // Initialize isn't needed: with no names to filter, the usage test, whose pointer is null here,
  // is not called.
  mqService service;  // an empty registry: nothing ever to delete
  std::thread loop([&] { service.RunDeleteTopicsLoop(run.ctx); });
  Defer stop([&] {
    run.cancel();
    loop.join();
  });
  // Starts at 90 s and not 60 s, because the first pass runs at once, finds nothing and grows the
  // delay before its first wait.
  const std::vector<Duration> want{seconds(90), seconds(135), milliseconds(202'500), milliseconds(303'750),
                                   microseconds(455'625'000), microseconds(683'437'500), seconds(900), seconds(900)};
  for (Duration d : want) {
    // Waits until the loop has parked, so the due time read next belongs to the new delay.
    ASSERT_TRUE(clock.AwaitTimers(1));
    EXPECT_EQ(*clock.NextTimerDue() - clock.Now(), d);
    clock.Advance(d);
  }
}

TEST_F(MQServiceTest, AQueueConfigurationCarriesAFreshTokenAndPublicEndpointsAndStoresNothing) {
  ASSERT_TRUE(Init());
  const double saves = Count("save", "success", "");
  auto config = service_.CreateMessageQueueConfig(harness_.ctx());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Config.Endpoints, (client::Endpoint{"https://public:8629"}));
  EXPECT_EQ(config->Config.Authentication.Client.ClientToken, std::string(64, 'a'));
  EXPECT_TRUE(config->Config.Authentication.Client.ClientCertificate.empty());
  EXPECT_TRUE(config->Config.Authentication.CACertificate.empty());
  EXPECT_EQ(config->TokenTTL, hours(6));
  // One configuration costs exactly one token request.
  EXPECT_EQ(tokens_->Entries("create token").size(), 1u);
  EXPECT_EQ(Count("save", "success", ""), saves);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
