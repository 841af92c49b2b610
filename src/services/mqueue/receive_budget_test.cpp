#include "services/mqueue/receive_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/testing/eventually.h"

namespace vivodareze::services::mqueue {
namespace {

using runtime::testing::Eventually;
using Ticket = ReceiveBudget::Ticket;

constexpr int64_t kMiB = int64_t{1} << 20;

// Requests whose grants are kept, in the order they came.
struct Grants {
  std::mutex mu;
  std::vector<std::optional<Ticket>> tickets;  // by request; empty until granted
  std::vector<Error> errors;                   // by request; set when it failed
  std::vector<int> order;                      // requests in the order granted
  std::atomic<int64_t> most_seen{0};           // the most held at any grant

  void Ask(ReceiveBudget& b, const Context& ctx, int64_t n) {
    int i;
    {
      std::lock_guard lock(mu);
      i = static_cast<int>(tickets.size());
      tickets.emplace_back();
      errors.emplace_back();
    }
    b.Acquire(ctx, n, [this, i, &b](Result<Ticket> t) {
      int64_t seen = b.Held();
      int64_t prev = most_seen.load();
      while (seen > prev && !most_seen.compare_exchange_weak(prev, seen)) {
      }
      std::lock_guard lock(mu);
      if (!t) {
        errors[i] = t.error();
        return;
      }
      tickets[i] = std::move(*t);
      order.push_back(i);
    });
  }
  bool Granted(int i) {
    std::lock_guard lock(mu);
    return tickets[i].has_value();
  }
  bool Failed(int i) {
    std::lock_guard lock(mu);
    return static_cast<bool>(errors[i]);
  }
  void Let(int i) {
    std::lock_guard lock(mu);
    tickets[i]->Reset();
  }
};

// Many shards fetching at once: never more than the limit held, each
// request granted in turn as room comes, none lost, in the order asked.
TEST(ReceiveBudget, ManyRequestsHoldNoMoreThanTheLimitAndAllPassInOrder) {
  ReceiveBudget b(32 * kMiB);
  Grants g;
  const Context ctx = Context::Background();
  for (int i = 0; i < 12; ++i) g.Ask(b, ctx, 16 * kMiB);
  ASSERT_TRUE(g.Granted(0));
  ASSERT_TRUE(g.Granted(1));
  EXPECT_FALSE(g.Granted(2));
  EXPECT_EQ(b.Waiting(), 10u);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(Eventually([&] { return g.Granted(i); })) << i;
    EXPECT_LE(b.Held(), 32 * kMiB);
    g.Let(i);
    // Grants reach their callers on executor threads: the grant this lets
    // through is seen before the next can be made, so that the order they
    // are recorded in is the order they were made.
    if (i + 2 < 12) {
      ASSERT_TRUE(Eventually([&] { return g.Granted(i + 2); })) << i + 2;
    }
  }
  EXPECT_TRUE(Eventually([&] { return b.Held() == 0; }));
  EXPECT_LE(b.Peak(), 32 * kMiB);
  EXPECT_LE(g.most_seen.load(), 32 * kMiB);
  std::lock_guard lock(g.mu);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(g.order[i], i);
}

// One request larger than the whole budget waits for what is held, then
// passes alone; large ones behind it wait for it (never passed forever),
// small ones pass it while they fit.
TEST(ReceiveBudget, ARequestLargerThanTheBudgetPassesAloneAndOnlySmallOnesPassIt) {
  ReceiveBudget b(32 * kMiB);
  Grants g;
  const Context ctx = Context::Background();
  g.Ask(b, ctx, 8 * kMiB);
  g.Ask(b, ctx, 50 * kMiB);
  g.Ask(b, ctx, 4 * kMiB);
  g.Ask(b, ctx, 1 * kMiB);  // a 32nd: small
  ASSERT_TRUE(g.Granted(0));
  EXPECT_FALSE(g.Granted(1));
  EXPECT_FALSE(g.Granted(2)) << "a large one overtook the one larger than the budget";
  EXPECT_TRUE(g.Granted(3)) << "a small one waited behind a large one";
  g.Let(3);
  g.Let(0);
  ASSERT_TRUE(Eventually([&] { return g.Granted(1); }));
  EXPECT_EQ(b.Held(), 50 * kMiB);
  EXPECT_FALSE(g.Granted(2));
  g.Let(1);
  ASSERT_TRUE(Eventually([&] { return g.Granted(2); }));
  g.Let(2);
  EXPECT_EQ(b.Held(), 0);
}

// A request whose context ends is answered with the context's error and
// lets those behind it pass; a context ended before asking never waits.
TEST(ReceiveBudget, AnEndedContextEndsTheWaitAndFreesTheQueue) {
  ReceiveBudget b(32 * kMiB);
  Grants g;
  const Context bg = Context::Background();
  CancelContext c = WithCancel(bg);
  g.Ask(b, bg, 20 * kMiB);
  g.Ask(b, c.ctx, 20 * kMiB);
  g.Ask(b, bg, 10 * kMiB);
  EXPECT_FALSE(g.Granted(2));
  c.cancel();
  ASSERT_TRUE(Eventually([&] { return g.Failed(1); }));
  ASSERT_TRUE(Eventually([&] { return g.Granted(2); }));
  EXPECT_FALSE(g.Granted(1));
  EXPECT_EQ(b.Held(), 30 * kMiB);

  g.Ask(b, c.ctx, 10 * kMiB);  // room enough, but ended
  ASSERT_TRUE(Eventually([&] { return g.Granted(3) || g.Failed(3); }));
  g.Let(0);
  g.Let(2);
  if (g.Granted(3)) g.Let(3);
  EXPECT_TRUE(Eventually([&] { return b.Held() == 0 && b.Waiting() == 0; }));
}

// Tickets resized, split and charged past the limit give back exactly what
// they hold, and the room they give back wakes the waiting.
TEST(ReceiveBudget, TicketsGiveBackWhatTheyHold) {
  ReceiveBudget b(32 * kMiB);
  Grants g;
  Ticket charged = b.Charge(40 * kMiB);  // bytes that exist already
  EXPECT_EQ(b.Held(), 40 * kMiB);
  g.Ask(b, Context::Background(), 16 * kMiB);
  EXPECT_FALSE(g.Granted(0));
  Ticket part = charged.Split(30 * kMiB);
  EXPECT_EQ(charged.bytes(), 10 * kMiB);
  charged.Resize(12 * kMiB);  // grown, without waiting
  EXPECT_EQ(b.Held(), 42 * kMiB);
  {
    Ticket moved = std::move(part);
    EXPECT_EQ(part.bytes(), 0);
  }
  // The room given back went to the waiting request at once.
  EXPECT_EQ(b.Held(), 28 * kMiB);
  ASSERT_TRUE(Eventually([&] { return g.Granted(0); }));
  charged.Resize(0);
  g.Let(0);
  EXPECT_EQ(b.Held(), 0);
  EXPECT_EQ(b.Peak(), 42 * kMiB);
}

}  // namespace
}  // namespace vivodareze::services::mqueue
