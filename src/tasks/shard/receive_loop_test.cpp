/*
 * Drives the receive loop on a manual clock over a scripted queue, and checks the order of
 * handling and committing, the pauses, and the ways the loop ends. A LoopBed runs the loop on a
 * second thread, while the test thread pushes messages, advances the clock and polls for the
 * outcome. Both sides share the queue, the sink and the log lines in memory, so the sink locks its
 * records. Time stands still unless the test moves it: a pause has to be seen as a due timer
 * first, and only then is the clock advanced to end it.
 */
#include "tasks/shard/receive_loop.h"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "platform/log/writer.h"
#include "platform/runtime/testing/eventually.h"
#include "services/mqueue/errors.h"
#include "tasks/shard/testing/scripted_queue.h"
#include "tasks/shard/testing/shard_task_bed.h"

namespace vivodareze::tasks::shard {
namespace {

using runtime::testing::Eventually;
using testing::ScriptedQueue;
using namespace std::chrono_literals;

// Records what the loop hands it, and how far the queue was committed at
// the time, to show that a message is committed only after it was handled.
class LoopSink final : public MessageSink {
 public:
  bool CanTakeMoreData() override { return canTakeMore.load(); }
  trigger::Trigger* PublishedTrigger() override { return &published; }
  void ChangeState(int64_t state, const std::vector<std::string>& reasons) override {
    std::lock_guard lock(mu_);
    // front() on an empty vector is undefined, so a call without reasons is recorded as the state
    // followed by a blank.
    states_.push_back(fmt::format("{} {}", state, reasons.empty() ? "" : reasons.front()));
  }
  void ProcessMessage(const Context&, const tasks::statemachine::HeaderMessage& msg) override {
    std::lock_guard lock(mu_);
    // The pair is the message's counter and the offset committed at that moment. A message pushed
    // second with counter 12 gives {12, 1}, because its own commit has yet to come.
    processed_.push_back({msg.Counter, queue->Committed(topic)});
  }
  std::vector<std::pair<int64_t, int64_t>> Processed() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the test can compare it while the loop goes on recording.
    return processed_;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Set by the test thread while the loop's thread reads it, hence atomic.
  std::atomic<bool> canTakeMore{true};
  trigger::Trigger published;
  // ProcessMessage uses the queue and the topic without a check; LoopBed sets both before the loop
  // can start.
  std::shared_ptr<ScriptedQueue> queue;
  std::string topic;

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> processed_;
  std::vector<std::string> states_;
};

// One loop on a manual clock over a scripted queue, logging into memory.
struct LoopBed {
  // Passing the queue of an earlier bed lets a second loop go on from what the first one
  // committed.
  explicit LoopBed(bool sender, std::shared_ptr<ScriptedQueue> q = std::make_shared<ScriptedQueue>())
      : queue(std::move(q)), scope(WithCancel(Context::Background(clock))) {
    options.remoteMQ = queue;
    options.channel = sender ? "ctl-1" : "data-1";
    options.sender = sender;
    options.database = "shop";
    options.collection = "orders";
    options.shardIndex = 2;
    options.log = log::Logger(log::LoggerOptions{.outputs = {{log::Format::kJSON, false, logs}}});
    sink.queue = queue;
    sink.topic = options.channel;
  }
  // The loop's thread uses the members through `this`, so it has to be joined before any of them
  // is destroyed.
  ~LoopBed() { (void)Stop(); }
  void Start() {
    // The async policy forces a thread of its own. A deferred call would not begin before get(),
    // and wait_for would never report it ready.
    done = std::async(std::launch::async, [this] { return runSubscribeAndReceive(scope.ctx(), options, sink); });
  }
  // get() empties the future, so a second call, or one after the test took the result itself,
  // finds it invalid and returns Ok.
  Result<void> Stop() {
    scope.Cancel();
    if (!done.valid()) return Ok();
    return done.get();
  }
  int LogLines(std::string_view text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const auto& l : logs->Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The loop waits for `d` (its only timer due before the fetch time-out).
  bool AwaitsWait(Duration d) {
    return Eventually([&] {
      // No timer may be set yet, which counts as not waiting. The match is exact, so the clock
      // must not be moved during the poll.
      auto due = clock.NextTimerDue();
      return due && *due == clock.Now() + d;
    });
  }

  // Declared before scope, whose context is built on it: members are initialized in the order of
  // declaration.
  ManualClock clock;
  std::shared_ptr<ScriptedQueue> queue;
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  ReceiveLoopOptions options;
  LoopSink sink;
  CancelScope scope;
  std::future<Result<void>> done;
};

// A closed subscription gives 1 ms and a clean or cancelled end 250 ms, whatever the pause before.
// Other errors take 1.5 times the previous pause, held between 250 ms and 5 s: 1 ms becomes 1.5 ms
// and is raised to 250 ms, 375 ms becomes 562.5 ms, and 4 s becomes 6 s and is cut to 5 s.
TEST(ReceiveLoopBackoff, NextWaitByOutcome) {
  const Error failure = New("fetch failed");
  struct Case {
    Duration previous;
    Error err;
    Duration want;
  } cases[] = {
      {1ms, Wrap(services::mqueue::SubscriptionClosedError, "fetch"), 1ms},
      {3s, Wrap(services::mqueue::SubscriptionClosedError, "fetch"), 1ms},
      {3s, Error(), 250ms},
      {3s, Wrap(ErrCanceled, "fetch"), 250ms},
      {1ms, failure, 250ms},
      {250ms, failure, 375ms},
      {375ms, failure, 562500us},
      {4s, failure, 5s},
      {5s, failure, 5s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subscribeAndReceiveBackoff(c.previous, c.err), c.want)
        << FormatDuration(c.previous) << " " << c.err.Text();
  }
  // From the first pause of 1 ms on, the ninth failure in a row waits 5 s.
  Duration wait = 1ms;
  std::vector<Duration> waits;
  // The assignment inside the call feeds each pause into the next one.
  for (int i = 0; i < 9; ++i) waits.push_back(wait = subscribeAndReceiveBackoff(wait, failure));
  // The first entry is 250 ms, so the eighth has grown seven times, to about 4.27 s. Another step
  // would give about 6.4 s, which the limit cuts to 5 s.
  EXPECT_EQ(waits[7], std::chrono::duration_cast<Duration>(250ms * 1.5 * 1.5 * 1.5 * 1.5 * 1.5 * 1.5 * 1.5));
  EXPECT_EQ(waits[8], 5s);
}

// Status code and text must both match, and they are found beneath wrapping and a permanent mark.
// The same text without a status does not count.
TEST(ReceiveLoopBackoff, FailedPeerIsTheMastersAnswerOnly) {
  struct Case {
    Error err;
    bool failed;
  } cases[] = {
      {Wrap(client::NewStatusError(404, "shard's status failed"), "Subscribe failed"), true},
      {retry::Permanent(client::NewStatusError(404, "shard's status failed")), true},
      {client::NewStatusError(404, "shard's status running"), false},
      {client::NewStatusError(500, "shard's status failed"), false},
      {New("shard's status failed"), false},
      {Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFailedError(c.err), c.failed) << c.err.Text();
}

TEST(ReceiveLoop, HandsMessagesInQueueOrderAndCommitsEachAfterwards) {
  LoopBed bed(false);
  // Counters 11 to 13 differ from offsets 1 to 3, so a mix-up of the two would show in the pairs
  // below.
  for (int i = 1; i <= 3; ++i) bed.queue->Push("data-1", testing::DataPingText(10 + i));
  bed.Start();
  ASSERT_TRUE(Eventually([&] { return bed.queue->Commits().size() == 3; }));
  // Each message was handled while the ones before it, and only those, were committed.
  EXPECT_EQ(bed.sink.Processed(), (std::vector<std::pair<int64_t, int64_t>>{{11, 0}, {12, 1}, {13, 2}}));
  EXPECT_EQ(bed.queue->Commits(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(bed.Stop());
  EXPECT_EQ(bed.queue->Subscriptions(), 1);
}

TEST(ReceiveLoop, UnreadableOrWrongVersionEndsTheTaskUncommitted) {
  struct Case {
    bool sender;
    std::string bad;
    std::string reason;  // the state machine's failure reason
    // Searched for in JSON lines. Where the text carries its own quotes it must be the whole
    // value, so the sender's longer wording would not match it.
    std::string log;
  } cases[] = {
      {false, testing::DataPingText(2, "0.3"), "invalid message version 0.3", "\"invalid message version\""},
      {false, testing::ControlPingText(2), "invalid message version 0.3", "\"invalid message version\""},
      {true, testing::DataPingText(2), "invalid message version 0.4", "invalid message version. Ignoring message"},
      {false, "{\"version\":", "failed to decode HeaderMessage", "failed to decode HeaderMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    LoopBed bed(c.sender);
    const std::string& ch = bed.options.channel;
    bed.queue->Push(ch, c.sender ? testing::ControlPingText(1) : testing::DataPingText(1));
    bed.queue->Push(ch, c.bad);
    bed.queue->Push(ch, c.sender ? testing::ControlPingText(3) : testing::DataPingText(3));
    bed.Start();
    // Waiting with a limit keeps a loop that never ends from blocking get() forever; on a time-out
    // the bed's destructor cancels it.
    ASSERT_EQ(bed.done.wait_for(20s), std::future_status::ready);
    Result<void> r = bed.done.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("subscribeAndReceive failed such that task must be ended: " + c.reason))
        << r.error().Text();
    EXPECT_EQ(bed.sink.States(), std::vector<std::string>{"9999 " + c.reason});
    // The message before was handled and committed; the bad one and the
    // one after it were not.
    EXPECT_EQ(bed.sink.Processed().size(), 1u);
    EXPECT_EQ(bed.queue->Commits(), std::vector<int64_t>{1});
    EXPECT_EQ(bed.LogLines(c.log), 1);
    EXPECT_EQ(bed.LogLines(fmt::format("\"channel\":\"{}\"", ch)), 1 + 2);  // with the two subscribe lines
    EXPECT_EQ(bed.LogLines("\"offset\":2"), 1);

    // A task made again on the channel meets the same message first.
    LoopBed again(c.sender, bed.queue);
    again.Start();
    ASSERT_EQ(again.done.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(again.done.get());
    // The commit of offset 1 stands in the shared queue, so the new loop begins at offset 2 and
    // does not handle the first message again.
    EXPECT_TRUE(again.sink.Processed().empty());
    EXPECT_EQ(again.LogLines("\"offset\":2"), 1);
  }
}

TEST(ReceiveLoop, SubscribesAgainAfterTheWaitsOfItsBackoff) {
  LoopBed bed(false);
  bed.queue->FailNext(New("fetch failed"), 3);
  bed.Start();
  for (Duration want : {Duration(250ms), Duration(375ms), Duration(562500us)}) {
    SCOPED_TRACE(FormatDuration(want));
    ASSERT_TRUE(bed.AwaitsWait(want));
    const int subscriptions = bed.queue->Subscriptions();
    // One nanosecond short of the pause, to show that the loop does not subscribe early.
    bed.clock.Advance(want - 1ns);
    EXPECT_EQ(bed.queue->Subscriptions(), subscriptions);
    bed.clock.Advance(1ns);
    ASSERT_TRUE(Eventually([&] { return bed.queue->Subscriptions() == subscriptions + 1; }));
  }
  EXPECT_EQ(bed.LogLines("Failed to receive messages on data channel"), 3);

  // A subscription the holder closed is made anew after 1 ms, without an error line.
  ASSERT_TRUE(Eventually([&] { return bed.queue->Subscriptions() == 4; }));
  // The first subscription and three renewed ones make four. The wait above ensures that a live
  // one is closed here.
  bed.queue->CloseSubscriptions();
  ASSERT_TRUE(bed.AwaitsWait(1ms));
  bed.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return bed.queue->Subscriptions() == 5; }));
  EXPECT_EQ(bed.LogLines("Failed to receive messages on data channel"), 3);
  EXPECT_EQ(bed.LogLines("subscription has been closed"), 1);

  // Messages still flow on the new subscription.
  bed.queue->Push("data-1", testing::DataPingText(7));
  ASSERT_TRUE(Eventually([&] { return bed.queue->Commits().size() == 1; }));
  EXPECT_TRUE(bed.Stop());
}

TEST(ReceiveLoop, FailedPeerEndsTheSubscribingAtOnce) {
  LoopBed bed(true);
  // Only one refusal is scripted, so a second attempt would succeed; ending with an error shows
  // that none was made.
  bed.queue->FailSubscribe(retry::Permanent(client::NewStatusError(404, "shard's status failed")), 1);
  bed.Start();
  ASSERT_EQ(bed.done.wait_for(20s), std::future_status::ready);
  Result<void> r = bed.done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "subscribeAndReceive failed such that task must be ended: subscribe to control channel failed"))
      << r.error().Text();
  EXPECT_TRUE(IsFailedError(r.error()));
  EXPECT_EQ(bed.sink.States(), std::vector<std::string>{"9999 peer's task failed"});
  EXPECT_EQ(bed.queue->SubscribeAttempts(), 1);
}

TEST(ReceiveLoop, RefusalsMarkedPermanentAreRetriedUntilTheSubscriptionIsMade) {
  LoopBed bed(false);
  bed.queue->FailSubscribe(retry::Permanent(client::NewStatusError(403, "not now")), 2);
  bed.queue->Push("data-1", testing::DataPingText(1));
  bed.Start();
  // The retry's pauses run on the task's clock.
  ASSERT_TRUE(Eventually([&] {
    if (bed.queue->Subscriptions() == 1) return true;
    // The retry's pauses are not spelled out here, so each poll moves the clock by a second until
    // the subscription exists.
    bed.clock.Advance(1s);
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return bed.queue->Commits().size() == 1; }));
  // Two refusals and the attempt that succeeded.
  EXPECT_EQ(bed.queue->SubscribeAttempts(), 3);
  EXPECT_TRUE(bed.sink.States().empty());
  EXPECT_TRUE(bed.Stop());
}

TEST(ReceiveLoop, SenderFetchesNoControlMessageWhileItsDataChannelIsFull) {
  LoopBed bed(true);
  bed.sink.canTakeMore = false;
  bed.queue->Push("ctl-1", testing::ControlPingText(1));
  bed.Start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bed.AwaitsWait(1s));
    bed.clock.Advance(1s);
  }
  // The waiting message was not even fetched during three full pauses.
  EXPECT_EQ(bed.queue->Deliveries(), 0);
  // The flag is changed only once the loop is pausing again, so the next second is what makes it
  // ask the sink anew.
  ASSERT_TRUE(bed.AwaitsWait(1s));
  bed.sink.canTakeMore = true;
  bed.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return bed.queue->Commits().size() == 1; }));
  EXPECT_TRUE(bed.Stop());
}

// A sender's data channel has no topic before its first publish: the pause
// ends with that publish instead of a second later.
TEST(ReceiveLoop, SenderPausedForItsDataChannelGoesOnWhenItPublishes) {
  LoopBed bed(true);
  bed.sink.canTakeMore = false;
  bed.queue->Push("ctl-1", testing::ControlPingText(1));
  bed.Start();
  ASSERT_TRUE(bed.AwaitsWait(1s));
  // A publish that leaves the channel full changes nothing.
  bed.sink.published.Fire();
  ASSERT_TRUE(bed.AwaitsWait(1s));
  EXPECT_EQ(bed.queue->Deliveries(), 0);
  // Set before the trigger fires: a loop woken earlier would find the channel still full and begin
  // a pause that this clock never ends.
  bed.sink.canTakeMore = true;
  bed.sink.published.Fire();
  // The clock was not advanced, so only the trigger can have ended the pause.
  ASSERT_TRUE(Eventually([&] { return bed.queue->Commits().size() == 1; }));
  EXPECT_TRUE(bed.Stop());
}

TEST(ReceiveLoop, StoppingEndsTheLoopWithoutError) {
  LoopBed bed(false);
  bed.Start();
  ASSERT_TRUE(Eventually([&] { return bed.queue->Subscriptions() == 1; }));
  EXPECT_TRUE(bed.Stop());
  // Stopped while the subscription is refused: no failure of the task either.
  LoopBed refused(true);
  // Far more refusals than the test can use up, so the loop is still without a subscription when
  // it is stopped.
  refused.queue->FailSubscribe(New("holder down"), 1000);
  refused.Start();
  ASSERT_TRUE(Eventually([&] { return refused.queue->SubscribeAttempts() >= 1; }));
  EXPECT_TRUE(refused.Stop());
}

}  // namespace
}  // namespace vivodareze::tasks::shard
