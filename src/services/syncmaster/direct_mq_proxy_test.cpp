/*
 * Runs the direct message proxy against three fake servers: one plays the masters, two play the
 * workers wA and wB. A fetch asks the masters for the channel's task, then for the registration of
 * the task's worker, and then calls that worker with the reader's token. The worker found for a
 * channel is cached, so later calls skip the task lookup until the entry is dropped. The tests
 * change the canned answers between calls and compare errors, call counts, the number of cached
 * channels and the captured log lines.
 */
#include "services/syncmaster/direct_mq_proxy.h"

#include <gtest/gtest.h>
#include <future>
#include <thread>

#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "platform/runtime/testing/end_on_return.h"
#include "platform/runtime/testing/heap_in_use.h"
#include "services/server/context.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/log_capture.h"
#include "services/syncmaster/testing/proxy_masters.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::Eventually;
using testing::FakeWorker;
using runtime::testing::HeapInUse;

constexpr const char* kMessagesPath = "/_api/mq/direct/channel/ch/messages";

std::string TaskOnWorker(const std::string& workerID) { return testing::TaskOnWorkerJSON("ch", workerID); }

class DirectMQProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* peer : {&masters_, &workerA_, &workerB_}) {
      auto started = FakeWorker::Start();
      ASSERT_TRUE(started) << started.error().Text();
      *peer = std::move(*started);
    }
    // The case further down that puts the task on worker "gone" expects a 404, since only wA and
    // wB have a registration here.
    masters_->Answer("GET", "/_api/worker/", 404, R"({"error":"worker not found"})");
    masters_->Answer("GET", "/_api/worker/wA", 200, testing::WorkerRegistrationJSON("wA", workerA_->Endpoint()));
    masters_->Answer("GET", "/_api/worker/wB", 200, testing::WorkerRegistrationJSON("wB", workerB_->Endpoint()));
    MoveTaskTo("wA");
    for (auto* worker : {workerA_.get(), workerB_.get()}) {
      worker->Answer("GET", kMessagesPath, 200, R"({"messages":[{"offset":3,"message":{"a":1}}]})");
    }
    fakeMasters_ = std::make_unique<testing::ProxyMasters>(masters_->Endpoint());
    // This cache ends with SetUp while proxy_ lives on, so later calls in the tests cannot count
    // on it.
    client::ClientCache unused;
    ASSERT_TRUE(proxy_.Initialize(*logs_, unused, *fakeMasters_));
  }

  // Changes only what the masters answer. A channel the proxy has already cached keeps going to
  // the old worker until its entry is dropped.
  void MoveTaskTo(const std::string& workerID) {
    masters_->Answer("GET", "/_api/task/channel/ch", 200, TaskOnWorker(workerID));
  }

  // The proxy takes the reader's token from the context under this key, so each call can act as a
  // different reader. A context without the key is answered with "unauthorized".
  static Context Reader(const std::string& token, const Context& parent = Context::Background()) {
    return WithValue(parent, server::AuthTokenBearer, token);
  }

  std::unique_ptr<FakeWorker> masters_, workerA_, workerB_;
  std::unique_ptr<testing::ProxyMasters> fakeMasters_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(capture_);
  directMQProxyService proxy_;
};

// The first fetch fills the cache with one task lookup, and the commit reuses it, so the count
// stays at 1. The 401 then has to do two things: reach the reader with its status intact and empty
// the cache, so that the next call would look the channel up again.
TEST_F(DirectMQProxyTest, AFetchCarriesTheReadersTokenAndAWorkersRefusalDropsTheCacheEntry) {
  auto got = proxy_.GetDirectMQMessages(Reader("new-token"), "ch");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Offset, 3);
  EXPECT_EQ(*(*got)[0].Message, R"({"a":1})");
  EXPECT_EQ(workerA_->Calls().back().authorization, "Bearer new-token");
  EXPECT_EQ(masters_->Count("GET", "/_api/task/channel/ch"), 1);
  ASSERT_TRUE(proxy_.CommitDirectMQMessage(Reader("new-token"), "ch", 3));
  EXPECT_EQ(workerA_->Calls().back().path, "/_api/mq/direct/channel/ch/commit");
  EXPECT_EQ(masters_->Count("GET", "/_api/task/channel/ch"), 1) << "the second call uses the cache";

  // The worker holds a newer token for the channel: the old one is refused.
  workerA_->Answer("GET", kMessagesPath, 401, R"({"error":"unauthorized"})");
  // The entry from the first fetch is still cached, so this call goes to workerA_ and meets the
  // 401 set above.
  auto refused = proxy_.GetDirectMQMessages(Reader("old-token"), "ch");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(client::IsStatusErrorWithCode(refused.error(), 401)) << refused.error().Text();
  EXPECT_EQ(proxy_.CachedChannels(), 0u);
  EXPECT_EQ(capture_->Count("remove channel from cache"), 1);

  auto noToken = proxy_.GetDirectMQMessages(Context::Background(), "ch");
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().Text(), "unauthorized");
}

// Three fetches make two task lookups. The first finds wA and caches it; the second still goes to
// wA after the move, gets a 404 and drops the entry; the third asks the masters again and reaches
// wB. A moved task therefore costs the reader one failed fetch.
TEST_F(DirectMQProxyTest, AChannelWhoseTaskMovedFailsOnceOnTheStaleWorkerAndIsFoundAgain) {
  ASSERT_TRUE(proxy_.GetDirectMQMessages(Reader("t"), "ch"));
  MoveTaskTo("wB");
  workerA_->Answer("GET", kMessagesPath, 404, R"({"error":"unknown channel"})");
  auto stale = proxy_.GetDirectMQMessages(Reader("t"), "ch");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(client::IsStatusErrorWithCode(stale.error(), 404));
  auto found = proxy_.GetDirectMQMessages(Reader("t"), "ch");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(workerB_->Count("GET", kMessagesPath), 1);
  EXPECT_EQ(masters_->Count("GET", "/_api/task/channel/ch"), 2);
}

TEST_F(DirectMQProxyTest, TheLeadersAnswersAboutTheChannelBecomeTheProxysErrors) {
  struct Case {
    std::string tasks;
    int status;
    std::string text;
  };
  const std::string unassigned =
      R"({"tasks":[{"id":"T","task":{"type":"send-shard","channels":{"data":"ch"}},)"
      R"("assignment":{"worker_id":"","created_at":"0001-01-01T00:00:00Z"}}]})";
  // One task names ch as its data channel and the other as its control channel; both count as
  // tasks of ch, which makes the answer ambiguous.
  const std::string two = R"({"tasks":[{"id":"T1","task":{"type":"send-shard","channels":{"data":"ch"}}},)"
                          R"({"id":"T2","task":{"type":"send-shard","channels":{"control":"ch"}}}]})";
  // An empty text means that only the status is compared, as for the worker "gone", where the
  // error comes from the registration lookup and not from the task list.
  for (const Case& c : {Case{R"({"tasks":[]})", 404, "No task found for channel ch: not found"},
                        Case{two, 412, "Multiple tasks found for channel ch: precondition failed"},
                        Case{unassigned, 412, "Task for channel ch is not assigned: precondition failed"},
                        Case{TaskOnWorker("gone"), 404, ""}}) {
    SCOPED_TRACE(c.tasks);
    masters_->Answer("GET", "/_api/task/channel/ch", 200, c.tasks);
    auto r = proxy_.GetDirectMQMessages(Reader("t"), "ch");
    ASSERT_FALSE(r);
    // The status must still be found through the message put in front of the general error, as in
    // "No task found for channel ch: not found".
    EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), c.status)) << r.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    // A failed lookup must leave nothing cached, otherwise the next case would not read its own
    // task list.
    EXPECT_EQ(proxy_.CachedChannels(), 0u);
  }
  EXPECT_EQ(workerA_->Calls().size(), 0u);
}

// A cancelled fetch says nothing about the worker, so unlike a 401 or 404 from the worker it must
// keep the cache entry, and it must not be logged as a proxy failure.
TEST_F(DirectMQProxyTest, AReaderThatGoesAwayLeavesNoLogLineAndKeepsTheCacheEntry) {
  ASSERT_TRUE(proxy_.GetDirectMQMessages(Reader("t"), "ch"));
  workerA_->Hold("GET", kMessagesPath);
  CancelContext reader = WithCancel(Reader("t"));
  auto fetch = std::async(std::launch::async, [&] { return proxy_.GetDirectMQMessages(reader.ctx, "ch"); });
  // A future from std::async waits in its destructor, so an ASSERT that returns early would hang
  // on the held request. The guard is declared after the future and is therefore destroyed before
  // it, with the cancel function at hand.
  runtime::testing::EndOnReturn end_fetch{fetch, reader.cancel};
  // The fetch that filled the cache was number 1, so a count of 2 shows that the held request has
  // reached the worker. Cancelling sooner could end the fetch before it was sent.
  ASSERT_TRUE(Eventually([&] { return workerA_->Count("GET", kMessagesPath) == 2; }));
  reader.cancel();
  auto r = fetch.get();
  // Released only after the result is in, so the failure comes from the cancellation and not from
  // a late answer.
  workerA_->Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(capture_->Count("GetDirectMQMessages proxy failed"), 0);
  EXPECT_EQ(proxy_.CachedChannels(), 1u);
}

TEST_F(DirectMQProxyTest, FiveThousandDistinctTokensLeaveTheProcessMemoryFlat) {
  // The fake worker lives in this process, so a record of 6000 calls would be counted in the heap
  // measured below.
  workerA_->Record(false);
  auto fetchAll = [&](int from, int to) {
    constexpr int kThreads = 16;
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        // Thread t takes every 16th number from from + t: with from = 1000, thread 3 takes 1003,
        // 1019 and so on. Each token number is thus used exactly once.
        for (int i = from + t; i < to; i += kThreads) {
          if (!proxy_.GetDirectMQMessages(Reader("token-" + std::to_string(i)), "ch")) failed.fetch_add(1);
        }
      });
    }
    for (auto& r : readers) r.join();
    return failed.load();
  };
  ASSERT_EQ(fetchAll(0, 1000), 0);  // warm-up: pools, arenas, sanitizer shadow
  const size_t before = HeapInUse();
  // Tokens 1000 to 5999 did not occur in the warm-up, so anything kept per token would show up as
  // growth between the two measurements.
  ASSERT_EQ(fetchAll(1000, 6000), 0);
  const size_t after = HeapInUse();
  EXPECT_EQ(workerA_->Served(), 6000);
  EXPECT_EQ(proxy_.CachedChannels(), 1u);
  // A client kept per token would hold about 4 MiB more here (some 800
  // bytes each), four times the allowance; a proxy that keeps nothing per
  // token moves by some tens of KiB.
  EXPECT_LT(after, before + (1u << 20)) << "grew by " << (after - before) / 1024 << " KiB";
  std::printf("heap in use before %zu KiB, after 5000 more tokens %zu KiB\n", before / 1024, after / 1024);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
