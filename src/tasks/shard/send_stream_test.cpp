// The send-shard state machine's write-ahead-log streams with a scripted
// log source: where each listener starts, which batches are sent, how the
// position advances, and how streams end.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "services/cluster/logger_monitor.h"
#include "services/mqueue/errors.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/testing/send_driver.h"

namespace vivodareze::tasks::shard {
namespace {

namespace cl = ::vivodareze::services::cluster;
namespace sdb = ::vivodareze::sorveldb;
using testing::SendDriver;

// Each Listen is one listener the test feeds and ends.
class ScriptedWAL final : public WALSource {
 public:
  struct Listener final : WALListener {
    sdb::Tick from;
    std::shared_ptr<cl::LoggerEventBatchQueue> queue;
    // Set once the listener is gone: stopped by the machine or ended.
    std::atomic<bool> returned{false};

    void Stop() override {
      std::lock_guard lock(mu);
      ended = nullptr;
      returned = true;
    }
    // The source ends the listener, with err (none: without an error).
    void End(Error err) {
      std::function<void(Error)> tell;
      {
        std::lock_guard lock(mu);
        tell = std::exchange(ended, nullptr);
      }
      queue->Close();
      returned = true;
      if (tell) tell(std::move(err));
    }

    std::mutex mu;
    std::function<void(Error)> ended;
  };

  Result<std::shared_ptr<WALListener>> Listen(int64_t, sdb::Tick from, cl::LoggerEventPredicate,
                                              std::shared_ptr<cl::LoggerEventBatchQueue> batches,
                                              std::function<void(Error)> ended) override {
    auto l = std::make_shared<Listener>();
    l->from = std::move(from);
    l->queue = std::move(batches);
    l->ended = std::move(ended);
    std::lock_guard lock(mu_);
    listeners_.push_back(l);
    cv_.notify_all();
    return std::shared_ptr<WALListener>(l);
  }

  std::shared_ptr<Listener> Await(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return listeners_.size() >= n; })) return nullptr;
    return listeners_[n - 1];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

class StreamCluster final : public ShardCluster {
 public:
  std::string Mode() const override { return "full"; }
  std::pair<int64_t, bool> GetRebootID(const std::string&) const override { return {1, true}; }
  Result<std::shared_ptr<WALSource>> GetLoggerMonitor(const Context&, const std::string&, const std::string&,
                                                      int64_t) override {
    return std::shared_ptr<WALSource>(wal);
  }
  std::shared_ptr<ScriptedWAL> wal = std::make_shared<ScriptedWAL>();
};

// A leader that only tells the shard's identity.
class IdentityLeader final : public ShardLeader {
 public:
  Result<void> OpenDatabase(const Context&, const std::string&) override { return Ok(); }
  std::shared_ptr<sdb::Replication> Replication() override { return nullptr; }
  Result<CollectionIdentity> CollectionProperties(const Context&, const std::string&, const std::string& name) override {
    return CollectionIdentity{name, "guid-" + name};
  }
  std::vector<std::string> Endpoints() const override { return {}; }
};

cl::LoggerEventBatch Batch(const std::string& last_tick, bool for_receiver) {
  cl::LoggerEventBatch b;
  b.LastTick = sdb::Tick(last_tick);
  b.SendToReceiver = for_receiver;
  if (for_receiver) {
    LoggerEvent e;
    e.Tick = sdb::Tick(last_tick);
    e.Type = 2300;
    e.DatabaseName = "shop";
    e.CollectionUID = "guid-s1";
    e.Data = R"({"_key":"k)" + last_tick + R"("})";
    b.Events = {std::move(e)};
    b.FirstTick = b.LastTick;
  }
  return b;
}

// A machine told to stream (a 1010 right after its first Restart).
class SendStream : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedWAL::Listener> StartStreaming() {
    d.Start();
    EXPECT_TRUE(d.machine->OnShardChanged(d.scope.ctx(), 0, "s1", "PRMR-1", std::make_shared<IdentityLeader>()));
    EXPECT_TRUE(d.pub->AwaitCount(kRestart, 1));
    d.Control("recv-A", "stream01", 1, std::make_shared<tasks::statemachine::TypedMessage>(kStartSendingDocumentUpdates));
    auto l1 = cluster->wal->Await(1);
    EXPECT_TRUE(d.AwaitStatus("sending document updates"));
    return l1;
  }

  ManualClock clock;
  std::shared_ptr<StreamCluster> cluster = std::make_shared<StreamCluster>();
  SendDriver d{clock, cluster};
};

TEST_F(SendStream, ListenersStartFromThePositionTheStreamsReached) {
  auto l1 = StartStreaming();
  ASSERT_TRUE(l1);
  Context ctx = d.scope.ctx();
  EXPECT_EQ(l1->from.String(), "") << "no batch was made, so the stream starts where the log stands";

  // A batch not marked for the receiver is not sent but moves the position
  // (it is stored before the next batch is published); a listener that
  // ends without error is followed by one from the position reached.
  ASSERT_TRUE(l1->queue->Send(ctx, Batch("10", false)));
  ASSERT_TRUE(l1->queue->Send(ctx, Batch("11", true)));
  ASSERT_TRUE(d.pub->AwaitCount(kLoggerEvent, 1));
  l1->End(Error());
  auto l2 = cluster->wal->Await(2);
  ASSERT_TRUE(l2);
  EXPECT_TRUE(l2->from.String() == "10" || l2->from.String() == "11") << l2->from.String();
  EXPECT_EQ(d.pub->MessagesOf(kLoggerEvent).size(), 1u);

  ASSERT_TRUE(l2->queue->Send(ctx, Batch("12", true)));
  ASSERT_TRUE(d.pub->AwaitCount(kLoggerEvent, 2));
  auto sent = d.pub->MessagesOf(kLoggerEvent)[1];
  EXPECT_EQ(sent.header.ActionID, "stream01");
  EXPECT_EQ(sent.header.SenderState, 4);
  EXPECT_TRUE(sent.header.LastPart);
  WriteAheadLogEvent body;
  ASSERT_TRUE(sent.header.DecodeDataMessage(body));
  ASSERT_EQ(body.Events.size(), 1u);
  EXPECT_EQ(body.Events[0].Data, R"({"_key":"k12"})");

  // A new 1010 while the stream runs: the old stream ends, and what its
  // listener still delivers moves nothing.
  d.Control("recv-A", "stream02", 2, std::make_shared<tasks::statemachine::TypedMessage>(kStartSendingDocumentUpdates));
  auto l3 = cluster->wal->Await(3);
  ASSERT_TRUE(l3);
  const std::string l3_from = l3->from.String();
  (void)l2->queue->Send(ctx, Batch("99", true));
  for (int i = 0; i < 2000 && !l2->returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(l2->returned) << "the old listener is cancelled";
  l3->End(Error());
  auto l4 = cluster->wal->Await(4);
  ASSERT_TRUE(l4);
  EXPECT_EQ(l4->from.String(), l3_from);
  for (const auto& p : d.pub->MessagesOf(kLoggerEvent)) EXPECT_EQ(p.header.ActionID, "stream01") << p.text;

  // A failing listener forces one restart.
  l4->End(New("WAL lock expired"));
  ASSERT_TRUE(d.pub->AwaitCount(kRestart, 2));
  EXPECT_TRUE(d.AwaitStatus("waiting for receiver to request a start"));
  d.Stop();
  EXPECT_EQ(cluster->wal->Count(), 4u);
}

// The ticks of the events published as 5010, in order.
std::vector<std::string> PublishedTicks(const std::vector<testing::Published>& published) {
  std::vector<std::string> ticks;
  for (const auto& p : published) {
    if (p.code() != kLoggerEvent) continue;
    WriteAheadLogEvent body;
    if (!p.header.DecodeDataMessage(body)) return {"undecodable"};
    for (const auto& e : body.Events) ticks.push_back(e.Tick.String());
  }
  return ticks;
}

// A listener that ends without error is followed by a new stream with the
// same action. What the first stream still held (a batch being published,
// another queued behind it) must not reach the receiver after the new
// stream's events: it would end on an older version of the documents.
TEST_F(SendStream, AStreamFollowedByANewOneOfTheSameActionSendsNothingAfterIt) {
  auto l1 = StartStreaming();
  ASSERT_TRUE(l1);
  Context ctx = d.scope.ctx();
  d.pub->HoldNext(kLoggerEvent);
  ASSERT_TRUE(l1->queue->Send(ctx, Batch("11", true)));
  ASSERT_TRUE(d.pub->AwaitHeld()) << "the first stream publishes 11";
  ASSERT_TRUE(l1->queue->Send(ctx, Batch("12", true)));
  l1->End(Error());
  // The fault needs a second stream to start while 11 is being published:
  // it can, unless that publish holds the thread that starts streams.
  if (d.pub->HeldThread() != d.RunThread()) {
    auto early = cluster->wal->Await(2);
    ASSERT_TRUE(early);
    // The new stream reads the log again from where it started.
    for (const char* tick : {"11", "12", "13"}) EXPECT_TRUE(early->queue->Send(ctx, Batch(tick, true)));
    EXPECT_TRUE(d.pub->AwaitCount(kLoggerEvent, 3));
  }
  d.pub->Release();
  auto l2 = cluster->wal->Await(2);
  ASSERT_TRUE(l2);
  // The new stream reads the log again from the position the first one
  // left (a batch is sent again rather than lost).
  std::vector<std::string> again;
  for (const char* tick : {"11", "12", "13"}) {
    if (l2->from.String() < tick) again.push_back(tick);
  }
  for (const auto& tick : again) (void)l2->queue->Send(ctx, Batch(tick, true));
  ASSERT_TRUE(d.pub->Await([](const std::vector<testing::Published>& all) {
    auto ticks = PublishedTicks(all);
    return !ticks.empty() && ticks.back() == "13";
  }));
  d.Stop();
  // What the first stream sent (11, and 12 when its end was taken only
  // after that), then the new stream's events, and nothing else.
  auto ticks = PublishedTicks(d.pub->Messages());
  ASSERT_GE(ticks.size(), again.size());
  const std::vector<std::string> first(ticks.begin(), ticks.end() - static_cast<std::ptrdiff_t>(again.size()));
  const std::vector<std::string> second(ticks.end() - static_cast<std::ptrdiff_t>(again.size()), ticks.end());
  EXPECT_EQ(second, again);
  EXPECT_TRUE(first == std::vector<std::string>{"11"} || first == (std::vector<std::string>{"11", "12"}))
      << fmt::format("{}", fmt::join(ticks, " "));
}

TEST_F(SendStream, AFailedPublishOfAnEventBatchRestartsOnce) {
  auto l1 = StartStreaming();
  ASSERT_TRUE(l1);
  d.pub->FailNext(Wrap(services::mqueue::TopicFullError, "failed to publish message"), 1, kLoggerEvent);
  ASSERT_TRUE(l1->queue->Send(d.scope.ctx(), Batch("5", true)));
  ASSERT_TRUE(d.pub->AwaitCount(kRestart, 2));
  for (int i = 0; i < 2000 && !l1->returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(l1->returned) << "the listener of the failed stream ends";
  EXPECT_TRUE(d.pub->MessagesOf(kLoggerEvent).empty());
  d.Stop();
  EXPECT_EQ(d.pub->MessagesOf(kRestart).size(), 2u);
}

}  // namespace
}  // namespace vivodareze::tasks::shard
