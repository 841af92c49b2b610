/*
 * Exercises the two channel types and WaitAny, mostly with a second thread that sends, closes or
 * cancels while the main thread blocks. The outcomes checked do not depend on which thread gets
 * there first, so no test sleeps. Timers run on a ManualClock, which moves only when a test
 * advances it.
 */
#include "platform/runtime/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

TEST(Channel, FifoAndCloseDeliversRest) {
  // Room for three with two queued, so the third Send can fail only because the channel is closed,
  // not because it is full.
  Channel<int> ch(3);
  Context bg = Context::Background();
  EXPECT_TRUE(ch.Send(bg, 1));
  EXPECT_TRUE(ch.Send(bg, 2));
  ch.Close();
  EXPECT_FALSE(ch.Send(bg, 3));
  auto a = ch.Recv(bg);
  EXPECT_EQ(a.status, RecvStatus::kValue);
  EXPECT_EQ(*a.value, 1);
  EXPECT_EQ(*ch.Recv(bg).value, 2);
  EXPECT_EQ(ch.Recv(bg).status, RecvStatus::kClosed);
}

TEST(Channel, BlockedSendEndsWithContextOrWhenSpaceFrees) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Fills the single place. Nobody receives until the reader below starts, so the next Send can
  // end only through the cancel.
  ASSERT_TRUE(ch.Send(ctx, 1));
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(ch.Send(ctx, 2));
  t.join();

  Context bg = Context::Background();
  std::thread reader([&] { EXPECT_EQ(*ch.Recv(bg).value, 1); });
  // Succeeds only after the reader has taken 1, which is why the reader is sure to get 1 and not
  // 3.
  EXPECT_TRUE(ch.Send(bg, 3));
  reader.join();
  EXPECT_EQ(*ch.Recv(bg).value, 3);
}

TEST(Channel, RecvWakesOnSendCloseAndCancel) {
  Channel<std::string> ch(4);
  Context bg = Context::Background();
  std::thread sender([&] { ch.Send(bg, "hello"); });
  EXPECT_EQ(*ch.Recv(bg).value, "hello");
  sender.join();

  std::thread closer([&] { ch.Close(); });
  EXPECT_EQ(ch.Recv(bg).status, RecvStatus::kClosed);
  closer.join();

  // Never sent to or closed, so only the cancel can end this receive.
  Channel<int> other;
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([&] { cancel(); });
  EXPECT_EQ(other.Recv(ctx).status, RecvStatus::kContextDone);
  canceller.join();
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  // Far smaller than the 8000 values sent, so that senders meet a full queue and have to wait for
  // space.
  Channel<int> ch(8);
  Context bg = Context::Background();
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p)
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ch.Send(bg, i);
    });
  std::vector<std::thread> cs;
  for (int c = 0; c < 4; ++c)
    cs.emplace_back([&] {
      for (;;) {
        auto r = ch.Recv(bg);
        if (r.status != RecvStatus::kValue) return;
        sum += *r.value;
      }
    });
  for (auto& t : ts) t.join();
  // Closed only after the producers are joined: a Send on a closed channel returns false and its
  // value would be missing from the sum. The consumers still drain what is queued before they see
  // kClosed.
  ch.Close();
  for (auto& t : cs) t.join();
  // Each producer sends 1 to 2000, which adds up to 2001000; four of them give 8004000.
  EXPECT_EQ(sum.load(), 4L * kPer * (kPer + 1) / 2);
}

TEST(SlotChannel, NewestValueReplacesUnread) {
  SlotChannel<int> slot;
  slot.Put(1);
  slot.Put(2);
  EXPECT_EQ(*slot.Take(Context::Background()), 2);
  EXPECT_FALSE(slot.TryTake());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(slot.Take(ctx));
  std::thread t([&] { slot.Put(7); });
  EXPECT_EQ(*slot.Take(Context::Background()), 7);
  t.join();
}

TEST(WaitAny, NamesTheReadySourceAmongEventTimerAndChannel) {
  ManualClock clock;
  Event e;
  Channel<int> ch(1);
  {
    EventCase ec(e);
    TimerCase tc(clock, seconds(5));
    Channel<int>::RecvCase rc(ch);
    std::thread t([&] {
      // Without this wait the clock could advance before the timer is armed; the timer would then
      // be due five seconds later still, and nothing would advance the clock again.
      ASSERT_TRUE(clock.AwaitTimers(1));
      clock.Advance(seconds(5));
    });
    EXPECT_EQ(WaitAny({&ec, &tc, &rc}), 1u);
    t.join();
  }
  {
    EventCase ec(e);
    TimerCase tc(clock, seconds(5));
    Channel<int>::RecvCase rc(ch);
    std::thread t([&] { ch.Send(Context::Background(), 9); });
    EXPECT_EQ(WaitAny({&ec, &tc, &rc}), 2u);
    EXPECT_EQ(*rc.Take().value, 9);
    t.join();
  }
  // The second block never advances the clock, so its timer must have been removed unfired when
  // its wait was over.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// When several sources are ready at once any of them may be named, but the
// wait returns at once, names a ready source, and a ready receive that it did
// not name keeps its value in the channel.
TEST(WaitAny, SeveralReadyAtOnceLoseNoValue) {
  ManualClock clock;
  Event fired;
  fired.Fire();
  Event never;
  Channel<int> ch(1);
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    // The channel holds one value, so this would block if the round before had left its value
    // behind.
    ASSERT_TRUE(ch.Send(Context::Background(), 7));
    EventCase ready_event(fired);
    EventCase idle_event(never);
    // ManualClock runs a zero-delay call inside AfterFunc, so no Advance is needed.
    TimerCase zero(clock, Duration::zero());
    Channel<int>::RecvCase recv(ch);
    std::vector<Waitable*> sources;
    if (order == 0) sources = {&idle_event, &ready_event, &recv, &zero};
    if (order == 1) sources = {&recv, &idle_event, &zero, &ready_event};
    if (order == 2) sources = {&zero, &recv, &ready_event, &idle_event};
    size_t got = WaitAny(sources);
    ASSERT_LT(got, sources.size());
    EXPECT_NE(sources[got], &idle_event);
    if (sources[got] == &recv) {
      EXPECT_EQ(recv.Take().value, 7);
    } else {
      // Polling a RecvCase already takes the value out of the channel, so a wait that names
      // another source must not have polled this one with success.
      auto left = ch.TryRecv();
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(left->value, 7);
    }
    EXPECT_EQ(ch.Size(), 0u);
  }
}

}  // namespace
}  // namespace vivodareze
