#include "services/mqueue/direct/remote.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/retry/retry.h"
#include "platform/runtime/testing/end_on_return.h"
#include "platform/runtime/testing/eventually.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/testing/loopback_holder.h"
#include "services/mqueue/direct/topic.h"

namespace vivodareze::services::mqueue::direct {
namespace {

using runtime::testing::Eventually;
using testing::LoopbackHolder;

// A local queue served over loopback HTTP, and remote queues reading it with
// the expiry of tokens and subscriptions on a manual clock.
class RemoteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { StartHolder({}); }

  void StartHolder(LoopbackHolder::Options options) {
    holder_.reset();
    LocalOptions local_options;
    local_options.memory_info = [] { return Result<uint64_t>(uint64_t{1} << 32); };
    local_ = *NewDirectMessageQueueLocal(MemoryConfig{33'554'432, 50}, nullptr, local_options);
    auto h = LoopbackHolder::Start(local_, options);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    holder_ = std::move(*h);
  }

  // A holder whose topic "t" exists and is empty, each fetch of it answered
  // empty after 20 ms.
  void StartWithEmptyTopic() {
    LoopbackHolder::Options options;
    options.fetch_timeout = milliseconds(20);
    StartHolder(options);
    Publish("t", "{}");
    ASSERT_TRUE(local_->CommitDirectMQMessage(Context::Background(), "t", 0));
  }

  std::shared_ptr<DirectMQRemote> Remote(mqueue::ReceiveBudget* budget = nullptr) {
    Config config;
    config.MasterEndpoint = client::ExternalEndpoints(client::Endpoint{holder_->URL()});
    config.Authentication.Client.ClientToken = holder_->options().master_token;
    RemoteOptions options;
    options.clock = &clock_;
    options.budget = budget;
    auto q = NewDirectMessageQueueRemote(Context::Background(), nullptr, cache_, config, options);
    EXPECT_TRUE(q.has_value()) << q.error().Text();
    return q ? *q : nullptr;
  }

  std::shared_ptr<mqueue::MessageQueueSubscription> Subscribe(mqueue::MessageQueueConnection& conn,
                                                              const std::string& topic = "t") {
    auto s = conn.Subscribe(Context::Background(), topic, "db", "col", 2);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : nullptr;
  }

  void Publish(const std::string& topic, const std::string& json) {
    ASSERT_TRUE(local_->Connect()->Publish(topic, mqueue::MakeBytes(json)).has_value());
  }

  void PublishThree() {
    for (int i = 0; i < 3; ++i) Publish("t", "{\"n\":" + std::to_string(i) + "}");
  }
  // Receives what PublishThree published, in order, none committed; fewer on
  // a failure.
  std::vector<mqueue::Delivery> ReceiveThree(mqueue::MessageQueueSubscription& sub) {
    std::vector<mqueue::Delivery> got;
    for (int i = 0; i < 3; ++i) {
      auto d = sub.Next(Context::Background());
      EXPECT_TRUE(d.has_value()) << d.error().Text();
      if (!d) break;
      EXPECT_EQ(*d->Message, "{\"n\":" + std::to_string(i) + "}");
      got.push_back(*d);
    }
    return got;
  }

  ManualClock clock_;
  std::shared_ptr<client::ClientCache> cache_ = std::make_shared<client::ClientCache>(clock_);
  std::shared_ptr<DirectLocalMQ> local_;
  std::unique_ptr<LoopbackHolder> holder_;
};

std::string Text(const Result<mqueue::Delivery>& d) { return d ? *d->Message : "error: " + d.error().Text(); }

TEST_F(RemoteQueueTest, BufferServesWithoutRequestsAndRedeliversUncommitted) {
  PublishThree();
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  std::vector<mqueue::Delivery> got = ReceiveThree(*sub);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(holder_->Requests("messages"), 1);
  // Nothing was committed: the next fetch answers the same messages again.
  EXPECT_EQ(Text(sub->Next(Context::Background())), "{\"n\":0}");
  EXPECT_EQ(holder_->Requests("messages"), 2);
  // Committing the second frees the first two at the holder.
  ASSERT_TRUE(got[1].Commit(Context::Background()).has_value());
  auto left = local_->GetDirectMQMessages(Context::Background(), "t", Duration::zero());
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Offset, 2);
}

// A commit that the holder carried out but whose answer was lost is done:
// its retry meets "Offset out of range" and ends at once instead of holding
// the reader up for the two minutes of retries. A first attempt that meets
// it fails at once: the offset will never be held again.
TEST_F(RemoteQueueTest, ACommitWhoseAnswerWasLostIsDoneAndAnOffsetNoLongerHeldIsNotRetried) {
  PublishThree();
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  std::vector<mqueue::Delivery> got = ReceiveThree(*sub);
  ASSERT_EQ(got.size(), 3u);
  // Bounded well below the retries' two minutes: without the lost answer
  // being recognised, the commit fails with the deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(20));
  Defer end([&] { cancel(); });

  holder_->LoseNextCommitAnswers(1);
  auto lost = got[1].Commit(ctx);
  EXPECT_TRUE(lost.has_value()) << lost.error().Text();
  EXPECT_EQ(holder_->Requests("commit"), 2);

  auto stale = got[0].Commit(ctx);
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().Text().find("Offset out of range"), std::string::npos) << stale.error().Text();
  EXPECT_EQ(holder_->Requests("commit"), 3) << "not retried";

  // The reader goes on with the next message.
  EXPECT_TRUE(got[2].Commit(ctx).has_value());
  auto left = local_->GetDirectMQMessages(Context::Background(), "t", Duration::zero());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// Fetches held at the holder for an hour (they hold no thread there): a
// publish answers one at once, and the holder closes while the next is held;
// the reader's fetch then ends with its own context.
TEST_F(RemoteQueueTest, AHeldFetchIsAnsweredByAPublishAndEndsWithTheHolder) {
  LoopbackHolder::Options options;
  options.fetch_timeout = std::chrono::hours(1);
  StartHolder(options);
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  auto first = std::async(std::launch::async, [&] { return sub->Next(Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return holder_->Requests("messages") >= 1; }));
  Publish("t", "{\"n\":0}");
  auto got = first.get();
  ASSERT_EQ(Text(got), "{\"n\":0}");
  ASSERT_TRUE(got->Commit(Context::Background()).has_value());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return sub->Next(ctx); });
  ASSERT_TRUE(Eventually([&] { return holder_->Requests("messages") >= 2; }));
  holder_.reset();
  cancel();
  EXPECT_FALSE(second.get().has_value());
}

TEST_F(RemoteQueueTest, ClosedStatesWinOverTheBuffer) {
  for (int i = 0; i < 3; ++i) Publish("t", "{}");
  auto q = Remote();
  {
    SCOPED_TRACE("expired subscription");
    auto conn = q->Connect();
    auto sub = Subscribe(*conn);
    auto first = sub->Next(Context::Background());
    ASSERT_TRUE(first.has_value());
    clock_.Advance(holder_->options().topic_token_ttl + seconds(1));
    auto next = sub->Next(Context::Background());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), mqueue::SubscriptionClosedError);
    EXPECT_EQ(first->Commit(Context::Background()).error(), mqueue::SubscriptionClosedError);
  }
  {
    SCOPED_TRACE("closed connection");
    auto conn = q->Connect();
    auto sub = Subscribe(*conn);
    auto first = sub->Next(Context::Background());
    ASSERT_TRUE(first.has_value());
    conn->Close();
    EXPECT_EQ(sub->Next(Context::Background()).error(), mqueue::ConnectionClosedError);
    EXPECT_EQ(first->Commit(Context::Background()).error(), mqueue::ConnectionClosedError);
  }
  {
    SCOPED_TRACE("closed subscription");
    auto conn = q->Connect();
    auto sub = Subscribe(*conn);
    ASSERT_TRUE(sub->Next(Context::Background()).has_value());
    ASSERT_TRUE(sub->Close().has_value());
    EXPECT_EQ(sub->Next(Context::Background()).error(), mqueue::SubscriptionClosedError);
  }
}

TEST_F(RemoteQueueTest, UnauthorizedClosesWithoutRetry) {
  Publish("t", "{}");
  auto q = Remote();
  {
    SCOPED_TRACE("fetch");
    auto conn = q->Connect();
    auto sub = Subscribe(*conn);
    holder_->RevokeTopicTokens();
    int before = holder_->Requests("messages");
    auto r = sub->Next(Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Cause(r.error()), mqueue::SubscriptionClosedError);
    EXPECT_TRUE(r.error().Text().starts_with("permanent error")) << r.error().Text();
    EXPECT_EQ(holder_->Requests("messages"), before + 1);
    EXPECT_EQ(sub->Next(Context::Background()).error(), mqueue::SubscriptionClosedError);
    EXPECT_EQ(holder_->Requests("messages"), before + 1);
  }
  {
    SCOPED_TRACE("commit");
    auto conn = q->Connect();
    auto sub = Subscribe(*conn);
    auto d = sub->Next(Context::Background());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    holder_->RevokeTopicTokens();
    auto r = d->Commit(Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Cause(r.error()), mqueue::SubscriptionClosedError);
    EXPECT_EQ(holder_->Requests("commit"), 1);
    EXPECT_EQ(sub->Next(Context::Background()).error(), mqueue::SubscriptionClosedError);
  }
  {
    SCOPED_TRACE("topic endpoint");
    auto conn = q->Connect();
    auto sub = Subscribe(*conn);
    holder_->RevokeMasterTokens();
    auto r = conn->Subscribe(Context::Background(), "t", "", "", 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), mqueue::ConnectionClosedError);
    // The connection is closed for good, also for its earlier subscriptions.
    EXPECT_EQ(sub->Next(Context::Background()).error(), mqueue::ConnectionClosedError);
  }
}

TEST_F(RemoteQueueTest, OtherFetchFailuresAreRetried) {
  Publish("t", "{\"x\":1}");
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  holder_->FailNext("messages", 503, 2);
  EXPECT_EQ(Text(sub->Next(Context::Background())), "{\"x\":1}");
  EXPECT_EQ(holder_->Requests("messages"), 3);
  // A caller whose context ends stops waiting.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
  auto second = Subscribe(*conn, "empty");
  auto r = second->Next(ctx);
  cancel();
  ASSERT_FALSE(r.has_value());
}

// An idle topic is polled one request at a time: the first fetch of a Next
// call goes out at once, the next one after a pause of 100 ms.
TEST_F(RemoteQueueTest, PauseBetweenFetchesOfOneCall) {
  ASSERT_NO_FATAL_FAILURE(StartWithEmptyTopic());
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  ManualClock pause_clock;
  auto next = std::async(std::launch::async, [&] { return sub->Next(Context::Background(pause_clock)); });
  runtime::testing::EndOnReturn end_pause{next, [&] { pause_clock.Advance(seconds(30)); }};
  // The fetch itself runs under time-out timers on the same clock; the
  // pause is the only timer 100 ms away.
  auto pausing = [&] {
    auto due = pause_clock.NextTimerDue();
    return pause_clock.PendingTimers() == 1 && due && *due - pause_clock.Now() == milliseconds(100);
  };
  for (int i = 0; i < 2000 && !pausing(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(pausing());
  EXPECT_EQ(holder_->Requests("messages"), 1);
  Publish("t", "{\"late\":true}");
  pause_clock.Advance(milliseconds(100));
  EXPECT_EQ(Text(next.get()), "{\"late\":true}");
  EXPECT_EQ(holder_->Requests("messages"), 2);
}

// What Next answers, NextAsync answers without a thread waiting for the
// holder: a fetch held until a publish, failures tried again, a 401 that
// closes the subscription.
TEST_F(RemoteQueueTest, NextAsyncAnswersAsNextDoes) {
  LoopbackHolder::Options options;
  options.fetch_timeout = std::chrono::hours(1);
  StartHolder(options);
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  auto next = [&] {
    auto answer = std::make_shared<std::promise<Result<mqueue::Delivery>>>();
    sub->NextAsync(Context::Background(), [answer](Result<mqueue::Delivery> d) { answer->set_value(std::move(d)); });
    return answer->get_future();
  };
  auto held = next();
  ASSERT_TRUE(Eventually([&] { return holder_->Requests("messages") >= 1; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Publish("t", "{\"n\":0}");
  auto got = held.get();
  ASSERT_EQ(Text(got), "{\"n\":0}");
  ASSERT_TRUE(got->Commit(Context::Background()).has_value());

  Publish("t", "{\"n\":1}");
  holder_->FailNext("messages", 503, 2);
  const int before = holder_->Requests("messages");
  EXPECT_EQ(Text(next().get()), "{\"n\":1}");
  EXPECT_EQ(holder_->Requests("messages"), before + 3);

  holder_->RevokeTopicTokens();
  auto refused = next().get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Cause(refused.error()), mqueue::SubscriptionClosedError);
  EXPECT_TRUE(refused.error().Text().starts_with("permanent error")) << refused.error().Text();
}

// A caller whose context ends while NextAsync pauses (before a fetch tried
// again, or before the next fetch after an empty one) is answered then, not
// when the pause runs out: the pause would keep the subscription and its
// clients alive, for up to 40 s after a failure.
TEST_F(RemoteQueueTest, NextAsyncPausesEndWithTheContext) {
  struct Case {
    const char* name;
    bool failFirst;  // the pause before a retry, else the one between fetches
  };
  for (const Case& c : {Case{"retry", true}, Case{"between fetches", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyTopic());
    auto conn = Remote()->Connect();
    auto sub = Subscribe(*conn);
    if (c.failFirst) holder_->FailNext("messages", 503);
    ManualClock pause_clock;
    auto [ctx, cancel] = WithCancel(Context::Background(pause_clock));
    auto answer = std::make_shared<std::promise<Result<mqueue::Delivery>>>();
    sub->NextAsync(ctx, [answer](Result<mqueue::Delivery> d) { answer->set_value(std::move(d)); });
    auto got = answer->get_future();
    // The attempt's own time-out is a minute away; the pause less than a second.
    auto pausing = [&] {
      auto due = pause_clock.NextTimerDue();
      return holder_->Requests("messages") >= 1 && pause_clock.PendingTimers() == 1 && due &&
             *due - pause_clock.Now() <= seconds(1);
    };
    ASSERT_TRUE(Eventually(pausing));
    cancel();
    ASSERT_EQ(got.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_FALSE(got.get().has_value());
    EXPECT_EQ(pause_clock.PendingTimers(), 0u);
  }
}

// The holder's endpoints are tried one at a time: a fetch that fails at the
// first (nothing listens there) goes on to the next.
TEST_F(RemoteQueueTest, NextAsyncGoesOnToTheNextEndpoint) {
  LoopbackHolder::Options options;
  options.endpoints_before = {"http://127.0.0.1:1"};
  StartHolder(options);
  auto conn = Remote()->Connect();
  auto sub = Subscribe(*conn);
  for (int i = 0; i < 2; ++i) {
    Publish("t", "{\"n\":" + std::to_string(i) + "}");
    std::promise<Result<mqueue::Delivery>> answer;
    sub->NextAsync(Context::Background(), [&](Result<mqueue::Delivery> d) { answer.set_value(std::move(d)); });
    auto got = answer.get_future().get();
    ASSERT_EQ(Text(got), "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(got->Commit(Context::Background()).has_value());
  }
}

TEST_F(RemoteQueueTest, RenewTokens) {
  auto q = Remote();
  const std::string first = holder_->options().master_token;
  // Expiry unknown: renews.
  EXPECT_TRUE(q->ClientTokenRenewalNeeded());
  ASSERT_TRUE(q->RenewTokens(Context::Background()).has_value());
  EXPECT_EQ(holder_->LastRenewedToken(), first);
  EXPECT_EQ(holder_->Requests("renew"), 1);
  // 24 hours left: nothing is asked.
  EXPECT_FALSE(q->ClientTokenRenewalNeeded());
  ASSERT_TRUE(q->RenewTokens(Context::Background()).has_value());
  EXPECT_EQ(holder_->Requests("renew"), 1);
  // Topic endpoints are asked with the renewed token once the first is gone.
  holder_->RevokeMasterToken(first);
  auto conn = q->Connect();
  ASSERT_NE(Subscribe(*conn), nullptr);

  // An hour away: renews with the current token; a failed renewal keeps it.
  clock_.Advance(hours(23));
  EXPECT_TRUE(q->ClientTokenRenewalNeeded());
  holder_->FailNext("renew", 500);
  EXPECT_FALSE(q->RenewTokens(Context::Background()).has_value());
  EXPECT_TRUE(q->ClientTokenRenewalNeeded());
  ASSERT_TRUE(q->RenewTokens(Context::Background()).has_value());
  const std::string second = holder_->LastRenewedToken();
  EXPECT_NE(second, first);
  EXPECT_FALSE(q->ClientTokenRenewalNeeded());
  ASSERT_TRUE(q->RenewTokens(Context::Background()).has_value());
  EXPECT_EQ(holder_->LastRenewedToken(), second);
}

TEST_F(RemoteQueueTest, NotAPublisher) {
  auto conn = Remote()->Connect();
  EXPECT_FALSE(conn->CanTakeMoreData("t"));
  EXPECT_EQ(conn->GetMaxMessageSize(), kMaxMessageSize);
  EXPECT_EQ(conn->Publish("t", mqueue::MakeBytes("{}")).error(), NotImplementedError);
  EXPECT_EQ(conn->CreateTopic(Context::Background(), "t").error(), NotImplementedError);
  EXPECT_EQ(conn->DeleteTopics({"t"}).error(), NotImplementedError);
}

// The whole loop over HTTP: messages of mixed sizes published while a reader
// consumes them arrive in order, each once when each is committed after it
// was handled, also across a second subscriber that takes over.
TEST_F(RemoteQueueTest, ManyMessagesInOrderAcrossSubscribers) {
  constexpr int kMessages = 400;
  auto message = [](int i) {
    return "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string((i * 7919) % 40'000, 'p') + "\"}";
  };
  std::thread publisher([&] {
    auto conn = local_->Connect();
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(conn->Publish("data", mqueue::MakeBytes(message(i))).has_value());
    }
  });
  auto q = Remote();
  int next = 0;
  for (int round = 0; round < 2; ++round) {
    auto conn = q->Connect();
    auto sub = Subscribe(*conn, "data");
    const int stop = round == 0 ? 250 : kMessages;
    while (next < stop) {
      auto d = sub->Next(Context::Background());
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      ASSERT_EQ(*d->Message, message(next)) << "message " << next;
      ASSERT_TRUE(d->Commit(Context::Background()).has_value());
      ++next;
    }
    ASSERT_TRUE(sub->Close().has_value());
  }
  publisher.join();
  auto left = local_->GetDirectMQMessages(Context::Background(), "data", Duration::zero());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// The messages of a fetch are held against the receive budget until their
// last holder lets go; a fetch after a whole answer waits, without a
// request, until the budget has room for another whole answer.
TEST_F(RemoteQueueTest, MessagesHoldTheBudgetAndAFetchAfterAWholeAnswerWaitsForRoom) {
  const std::string mib(size_t{1} << 20, 'x');
  for (int i = 0; i < 20; ++i) Publish("t", "\"" + mib + "\"");
  mqueue::ReceiveBudget budget(20 << 20);
  auto conn = Remote(&budget)->Connect();
  auto sub = Subscribe(*conn);
  std::vector<mqueue::Delivery> got;
  for (int i = 0; i < 16; ++i) {
    auto d = sub->Next(Context::Background());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    got.push_back(std::move(*d));
  }
  // One whole answer: 16 messages of 1 MiB and their quotes.
  const int64_t answer = 16 * static_cast<int64_t>(mib.size() + 2);
  EXPECT_EQ(budget.Held(), answer);
  got.resize(8);
  EXPECT_EQ(budget.Held(), answer / 2);

  std::promise<Result<mqueue::Delivery>> next;
  sub->NextAsync(Context::Background(), [&next](Result<mqueue::Delivery> d) { next.set_value(std::move(d)); });
  // Asked for before NextAsync returned: no room for a whole answer.
  ASSERT_EQ(budget.Waiting(), 1u) << budget.Held() << " held, " << holder_->Requests("messages") << " fetches";
  const int requests = holder_->Requests("messages");
  EXPECT_EQ(requests, 1);
  got.clear();  // the room comes: the fetch goes out and answers message 0 again
  auto d = next.get_future().get();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Offset, 0);
  EXPECT_EQ(holder_->Requests("messages"), 2);
  d = Failure(New("dropped"));
  (void)sub->Close();
  sub.reset();
  EXPECT_TRUE(Eventually([&] { return budget.Held() == 0; }));
}

// Many readers copying at once, each with a fetch in flight that asks for a
// whole answer (their last answer held 1 MiB or more): the process never
// holds more than the budget, and every topic's messages arrive complete and
// in order.
TEST_F(RemoteQueueTest, ManyReadersCopyingAtOnceHoldNoMoreThanTheBudget) {
  constexpr int kReaders = 4;
  constexpr int kFirst = 4;      // 256 KiB each: the first answer holds 1 MiB
  constexpr int kMessages = 36;  // then 8 MiB more per reader, 32 MiB in all
  const std::string pad(size_t{256} << 10, 'p');
  auto message = [&pad](int reader, int i) {
    return "{\"r\":" + std::to_string(reader) + ",\"i\":" + std::to_string(i) + ",\"p\":\"" + pad + "\"}";
  };
  auto publish = [&](int from, int to) {
    for (int r = 0; r < kReaders; ++r) {
      for (int i = from; i < to; ++i) Publish("t" + std::to_string(r), message(r, i));
    }
  };
  publish(0, kFirst);
  mqueue::ReceiveBudget budget(int64_t{20} << 20);
  auto q = Remote(&budget);
  std::vector<std::shared_ptr<mqueue::MessageQueueSubscription>> subs;
  std::vector<std::shared_ptr<mqueue::MessageQueueConnection>> conns;
  // One answer each, one reader at a time, handled and committed.
  for (int r = 0; r < kReaders; ++r) {
    conns.push_back(q->Connect());
    subs.push_back(Subscribe(*conns.back(), "t" + std::to_string(r)));
    for (int i = 0; i < kFirst; ++i) {
      auto d = subs[r]->Next(Context::Background());
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      ASSERT_EQ(*d->Message, message(r, i));
      ASSERT_TRUE(d->Commit(Context::Background()).has_value());
    }
  }
  ASSERT_EQ(budget.Held(), 0);
  publish(kFirst, kMessages);
  // Then all at once, each reader holding its message a while.
  std::atomic<int64_t> most{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = kFirst; i < kMessages; ++i) {
        std::promise<Result<mqueue::Delivery>> p;
        subs[r]->NextAsync(Context::Background(), [&p](Result<mqueue::Delivery> d) { p.set_value(std::move(d)); });
        auto d = p.get_future().get();
        ASSERT_TRUE(d.has_value()) << d.error().Text();
        ASSERT_EQ(*d->Message, message(r, i));
        int64_t held = budget.Held();
        for (int64_t prev = most.load(); held > prev && !most.compare_exchange_weak(prev, held);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(d->Commit(Context::Background()).has_value());
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_GT(most.load(), int64_t{4} << 20);  // answers were held while others came
  EXPECT_LE(most.load(), budget.Limit());
  EXPECT_LE(budget.Peak(), budget.Limit());
  subs.clear();
  EXPECT_TRUE(Eventually([&] { return budget.Held() == 0; }));
}

}  // namespace
}  // namespace vivodareze::services::mqueue::direct
