#include "services/mqueue/util/publisher.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/retry/retry.h"
#include "platform/json/writer.h"
#include "platform/runtime/testing/end_on_return.h"
#include "services/mqueue/direct/local.h"
#include "tasks/statemachine/control_message.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::services::mqueue::util {
namespace {

using tasks::statemachine::CreateHeaderMessage;
using tasks::statemachine::HeaderMessage;

// A body {"s": text}.
class TextBody : public tasks::statemachine::DataBuilder {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  int64_t GetType() const override { return 5; }
  Result<void> AppendJSON(std::string& out) const override {
    out += "{\"s\":";
    json::AppendQuoted(out, text_);
    out += '}';
    return Ok();
  }
  Result<void> ReadJSON(std::string_view) override { return Ok(); }

 private:
  std::string text_;
};

std::unique_ptr<tasks::statemachine::DataMessage> Data(std::string text) {
  return tasks::statemachine::NewDataMessage("s", "r", "", 1, std::make_shared<TextBody>(std::move(text)));
}

std::unique_ptr<tasks::statemachine::ControlMessage> Control(std::string text = "x") {
  return tasks::statemachine::NewControlMessage("s", "", 1, std::make_shared<tasks::statemachine::StringMessage>(3, std::move(text)));
}

// The real local queue seen through a connection that records every publish
// attempt, can announce a smaller largest message (so that small messages are
// cut) and can fail once.
class RecordingQueue : public mqueue::MessageQueue {
 public:
  struct Attempt {
    mqueue::Bytes message;
    bool accepted;
  };

  explicit RecordingQueue(int64_t budget) {
    direct::LocalOptions options;
    options.memory_info = [budget] { return Result<uint64_t>(2'097'152 + static_cast<uint64_t>(budget)); };
    local = *direct::NewDirectMessageQueueLocal(direct::MemoryConfig{33'554'432, 100}, nullptr, options);
  }

  std::shared_ptr<mqueue::MessageQueueConnection> Connect() override {
    ++connects;
    return std::make_shared<Conn>(*this, local->Connect());
  }
  Result<void> RenewTokens(const Context&) override { return Ok(); }

  std::vector<int64_t> Counters(bool accepted_only) {
    std::vector<int64_t> out;
    for (const auto& h : Headers(accepted_only)) out.push_back(h.Counter);
    return out;
  }
  std::vector<HeaderMessage> Headers(bool accepted_only) {
    std::vector<HeaderMessage> out;
    for (const auto& a : attempts) {
      if (accepted_only && !a.accepted) continue;
      out.push_back(CreateHeaderMessage(a.message).value());
    }
    return out;
  }

  std::shared_ptr<direct::DirectLocalMQ> local;
  std::vector<Attempt> attempts;
  int64_t max_message_size = direct::kMaxMessageSize;
  // Refuses longer messages as too large, like a queue with a smaller limit.
  size_t refuse_above = SIZE_MAX;
  Error fail_next;
  int connects = 0;
  int closes = 0;

 private:
  class Conn : public mqueue::MessageQueueConnection {
   public:
    Conn(RecordingQueue& q, std::shared_ptr<mqueue::MessageQueueConnection> c) : q_(q), c_(std::move(c)) {}
    bool CanTakeMoreData(const std::string& t) override { return c_->CanTakeMoreData(t); }
    void Close() override { ++q_.closes; }
    Result<void> CreateTopic(const Context& ctx, const std::string& t) override { return c_->CreateTopic(ctx, t); }
    Result<void> DeleteTopics(const std::vector<std::string>& t) override { return c_->DeleteTopics(t); }
    int64_t GetMaxMessageSize() override { return q_.max_message_size; }
    Result<void> Publish(const std::string& topic, mqueue::Bytes message) override {
      if (Error e = std::exchange(q_.fail_next, Error())) return Failure(e);
      auto r = message->size() > q_.refuse_above ? Result<void>(Failure(mqueue::MessageTooLargeError))
                                                 : c_->Publish(topic, message);
      q_.attempts.push_back({message, r.has_value()});
      return r;
    }
    Result<std::shared_ptr<mqueue::MessageQueueSubscription>> Subscribe(const Context& ctx, const std::string& t,
                                                                        const std::string& d, const std::string& c,
                                                                        uint64_t s) override {
      return c_->Subscribe(ctx, t, d, c, s);
    }

   private:
    RecordingQueue& q_;
    std::shared_ptr<mqueue::MessageQueueConnection> c_;
  };
};

class TraceFile {
 public:
  TraceFile() : path_(std::filesystem::temp_directory_path() / ("publisher-trace-" + std::to_string(getpid()))) {
    std::filesystem::remove(path_);
    log = NewFilePublisherLog(path_.string()).value();
  }
  ~TraceFile() {
    (void)log->Close();
    std::filesystem::remove(path_);
  }
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::shared_ptr<PublisherLog> log;

 private:
  std::filesystem::path path_;
};

TEST(PublisherTest, CountersAcrossChunksAndReconnects) {
  auto q = std::make_shared<RecordingQueue>(10'000'000);
  q->max_message_size = 500;  // chunks of 400 bytes
  TraceFile trace;
  auto p = NewPublisher(q, "data", trace.log).value();
  EXPECT_FALSE(p->CanTakeMoreData());  // no connection yet
  EXPECT_EQ(p->TimeOfLastPublish(), Time{});

  ASSERT_TRUE(p->PublishMessage(*Control()));
  EXPECT_TRUE(p->CanTakeMoreData());
  ASSERT_TRUE(p->PublishMessage(*Data(std::string(1000, 'a'))));  // three chunks
  ASSERT_TRUE(p->PublishMessage(*Control()));
  EXPECT_EQ(q->Counters(true), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_NE(p->TimeOfLastPublish(), Time{});

  // A failed publish drops the connection; the next one connects again and
  // the counter goes on.
  q->fail_next = New("peer went away");
  auto failed = p->PublishMessage(*Control());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to publish message, closed MQ connection: peer went away");
  EXPECT_EQ(q->closes, 1);
  EXPECT_FALSE(p->CanTakeMoreData());
  ASSERT_TRUE(p->PublishMessage(*Control()));
  EXPECT_EQ(q->connects, 2);
  EXPECT_EQ(q->Counters(true).back(), 6);

  auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "data: " + *q->attempts[i].message);
  }
}

// A chunk whose text grows past the limit by escaping is cut again smaller,
// with the same counter; the trace holds only what the queue took.
TEST(PublisherTest, TooLargeChunkIsCutAgain) {
  auto q = std::make_shared<RecordingQueue>(1'000'000);
  // A queue that takes messages of 50,000 bytes: chunks of 40,000 bytes of
  // body JSON at first.
  q->max_message_size = 50'000;
  q->refuse_above = 50'000;
  TraceFile trace;
  auto p = NewPublisher(q, "data", trace.log).value();
  // Each line feed is two bytes of body JSON and three inside "dataChunk":
  // the body's 80,000 bytes ({"s":"..."}) go as two pieces of 40,000, and the first grows
  // to 60,000 bytes and is refused; cut at 32,000 bytes the body goes as
  // three even pieces, which fit, the first with the same counter.
  ASSERT_TRUE(p->PublishMessage(*Data(std::string(39'996, '\n'))));
  ASSERT_EQ(q->attempts.size(), 4u);
  EXPECT_FALSE(q->attempts[0].accepted);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(q->attempts[i].accepted) << i;
  auto headers = q->Headers(false);
  std::vector<int64_t> counters;
  std::vector<size_t> sizes;
  for (const auto& h : headers) {
    counters.push_back(h.Counter);
    std::string text;
    EXPECT_TRUE(h.AppendChunk(text).has_value());
    sizes.push_back(text.size());
  }
  EXPECT_EQ(counters, (std::vector<int64_t>{1, 1, 2, 3}));
  EXPECT_EQ(sizes, (std::vector<size_t>{40'000, 26'667, 26'667, 26'666}));
  auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 6 + q->attempts[1].message->size());
}

TEST(PublisherTest, MessageThatCannotShrinkFailsForGood) {
  auto q = std::make_shared<RecordingQueue>(1'000'000);
  q->max_message_size = 1000;
  TraceFile trace;
  auto p = NewPublisher(q, "t", trace.log).value();
  struct Case {
    const char* name;
    size_t refuse_above;
    std::function<std::unique_ptr<tasks::statemachine::Messenger>()> make;
    size_t attempts;  // offered to the queue before giving up
  };
  const Case cases[] = {
      // A control message is never cut: its second, equally long text is
      // not even offered.
      {"control message", 1000, [] { return Control(std::string(2000, 'c')); }, 1},
      // A data message whose header alone is refused shrinks its chunks
      // until no size is left.
      {"data message", 10, [] { return Data(std::string(2000, 'd')); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q->attempts.clear();
    q->refuse_above = c.refuse_above;
    auto m = c.make();
    auto r = p->PublishMessage(*m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "message is too large");
    EXPECT_EQ(Cause(r.error()), mqueue::MessageTooLargeError);
    EXPECT_NE(retry::GetCausePermanentError(r.error()), r.error());  // marked permanent
    if (c.attempts > 0) {
      EXPECT_EQ(q->attempts.size(), c.attempts);
    }
  }
  EXPECT_TRUE(trace.Lines().empty());
  // The lock was let go and the publisher goes on with the next counter.
  q->refuse_above = SIZE_MAX;
  ASSERT_TRUE(p->PublishMessage(*Control()));
  EXPECT_EQ(q->Counters(true), std::vector<int64_t>{1});
}

TEST(PublisherTest, MemoryFullRetriesUntilTimeout) {
  ManualClock clock;
  auto q = std::make_shared<RecordingQueue>(1000);
  auto filler = q->local->Connect();
  ASSERT_TRUE(filler->Publish("other", mqueue::MakeBytes(std::string(1000, 'f'))));
  auto p = NewPublisher(q, "data", nullptr, clock).value();

  auto msg = Control();
  auto f = std::async(std::launch::async, [&] { return p->PublishWithRetryMessage(Context::Background(clock), *msg); });
  std::vector<Duration> waits;
  // The time-out's timer is always pending; a second one is the wait.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!clock.AwaitTimers(2, std::chrono::milliseconds(50))) continue;
    Duration step = *clock.NextTimerDue() - clock.Now();
    waits.push_back(step);
    clock.Advance(step);
  }
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("publish message timeout 5m0s: context deadline exceeded: ", 0), 0u)
      << r.error().Text();
  EXPECT_EQ(Cause(r.error()), mqueue::MemoryFullError);
  using std::chrono::microseconds;
  const std::vector<Duration> first{milliseconds(500),   microseconds(750'000),  microseconds(1'125'000),
                                    microseconds(1'687'500), microseconds(2'531'250), microseconds(3'796'875),
                                    seconds(5),          seconds(5)};
  ASSERT_GT(waits.size(), first.size());
  EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + first.size()), first);
  EXPECT_TRUE(q->attempts.empty() || !q->attempts.back().accepted);
}

TEST(PublisherTest, MemoryFreedDuringRetrySucceeds) {
  ManualClock clock;
  auto q = std::make_shared<RecordingQueue>(1000);
  auto filler = q->local->Connect();
  ASSERT_TRUE(filler->Publish("other", mqueue::MakeBytes(std::string(1000, 'f'))));
  auto p = NewPublisher(q, "data", nullptr, clock).value();
  auto msg = Control();
  auto f = std::async(std::launch::async, [&] { return p->PublishWithRetryMessage(Context::Background(clock), *msg); });
  runtime::testing::EndOnReturn end_retry{f, [&] { clock.Advance(minutes(5)); }};
  ASSERT_TRUE(clock.AwaitTimers(2));
  ASSERT_TRUE(q->local->CommitDirectMQMessage(Context::Background(), "other", 0));
  clock.Advance(milliseconds(500));
  auto r = f.get();
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(q->Counters(true), std::vector<int64_t>{1});
}

TEST(PublisherTest, NewPublisherChecksArguments) {
  auto q = std::make_shared<RecordingQueue>(1000);
  EXPECT_EQ(NewPublisher(q, "", nullptr).error().Text(), "topic cannot be empty");
  EXPECT_EQ(NewPublisher(nullptr, "t", nullptr).error().Text(), "mq cannot be nil");
  auto bad = NewFilePublisherLog("/nonexistent-dir/trace");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace vivodareze::services::mqueue::util
