// A byte budget bounds the bodies that answers read whole hold at once: a
// body beyond waits, paused and with no thread, until room is given back.
#include "platform/httpclient/byte_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/testing/test_server.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"

namespace vivodareze::httpclient {
namespace byte_budget_test {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

TEST(ByteBudgetTest, SharesGoInTurnAndAWithdrawnWaiterLetsTheNextGo) {
  auto budget = ByteBudget::New(100);
  std::vector<std::string> granted;
  std::vector<ByteBudget::Share> kept;
  // Gives back the shares kept so far (a grant may add to `kept` meanwhile).
  auto giveBack = [&] {
    std::vector<ByteBudget::Share> drop;
    drop.swap(kept);
    drop.clear();
  };
  auto taker = [&](std::string name) {
    return [&, name](ByteBudget::Share s) {
      granted.push_back(name);
      kept.push_back(std::move(s));
    };
  };
  uint64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  ByteBudget::Share a = budget->TakeOrWait(60, taker("a"), &t1);
  ASSERT_NE(a, nullptr);
  // 50 more do not fit; 30 would, but go after the one that waits first.
  EXPECT_EQ(budget->TakeOrWait(50, taker("b"), &t2), nullptr);
  EXPECT_EQ(budget->TakeOrWait(30, taker("c"), &t3), nullptr);
  // Larger than the whole budget: goes when nothing else is held.
  EXPECT_EQ(budget->TakeOrWait(500, taker("big"), &t4), nullptr);
  EXPECT_EQ(budget->waiting(), 3u);
  EXPECT_NE(t2, t3);

  budget->Forget(t2);  // b withdraws: c fits beside a
  EXPECT_EQ(granted, std::vector<std::string>{"c"});
  EXPECT_EQ(budget->held(), 90u);
  budget->Forget(t2);  // nothing twice

  a.reset();
  EXPECT_EQ(granted, std::vector<std::string>{"c"}) << "big waits until nothing is held";
  giveBack();  // c's share
  EXPECT_EQ(granted, (std::vector<std::string>{"c", "big"}));
  EXPECT_EQ(budget->held(), 500u);
  EXPECT_EQ(budget->waiting(), 0u);
  giveBack();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->peak(), 500u);
}

// The answer DoAsync hands over.
struct Answer {
  std::promise<Result<Response>> promise;
  std::future<Result<Response>> future = promise.get_future();
  DoneFunc Taker() {
    return [this](Result<Response> r) { promise.set_value(std::move(r)); };
  }
  bool Ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Result<Response> Get() {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Failure(vivodareze::New("no answer within 60 s"));
    }
    return future.get();
  }
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Bounded polling: the loop thread pauses the transfer soon after the
// answer's head arrives.
bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class BudgetedTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestServer::Start([](const TestRequest& r) {
      if (r.Path() == "/a") return TestResponse{200, Pattern(kBody, 'a')};
      if (r.Path() == "/b") return TestResponse{200, Pattern(kBody, 'b')};
      if (r.Path() == "/big") return TestResponse{200, Pattern(3 * kBody, 'c')};
      return TestResponse{404, "none"};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    auto t = Transport::New({});
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    transport_ = *t;
  }
  void TearDown() override {
    transport_.reset();
    if (server_) server_->Stop();
  }
  Request Get(const std::string& path) {
    Request r;
    r.url = server_->URL() + path;
    r.options.budget = budget_;
    return r;
  }

  static constexpr size_t kBody = 200 << 10;
  std::shared_ptr<ByteBudget> budget_ = ByteBudget::New(kBody + kBody / 2);
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Transport> transport_;
};

TEST_F(BudgetedTransport, ABodyBeyondTheBudgetWaitsUntilTheBodiesBeforeItAreLetGo) {
  Answer first;
  transport_->DoAsync(Context::Background(), Get("/a"), first.Taker());
  auto a = first.Get();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->body, Pattern(kBody, 'a'));
  EXPECT_EQ(budget_->held(), kBody) << "the body holds its share while its answer is kept";

  Answer second;
  transport_->DoAsync(Context::Background(), Get("/b"), second.Taker());
  ASSERT_TRUE(WaitUntil([&] { return budget_->waiting() == 1; }));
  EXPECT_FALSE(second.Ready());
  EXPECT_EQ(budget_->held(), kBody);

  a->hold.reset();  // the first body is let go (written on, say)
  auto b = second.Get();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, Pattern(kBody, 'b')) << "the paused body arrives whole and unchanged";

  // Larger than the whole budget: it waits for b, then goes alone.
  Answer third;
  transport_->DoAsync(Context::Background(), Get("/big"), third.Taker());
  ASSERT_TRUE(WaitUntil([&] { return budget_->waiting() == 1; }));
  b->hold.reset();
  auto big = third.Get();
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->body, Pattern(3 * kBody, 'c'));
  big->hold.reset();
  EXPECT_EQ(budget_->held(), 0u);
  EXPECT_LE(budget_->peak(), 3 * kBody);

  // Without a budget nothing waits.
  Request plain = Get("/a");
  plain.options.budget = nullptr;
  auto unbudgeted = transport_->Do(Context::Background(), plain);
  ASSERT_TRUE(unbudgeted);
  EXPECT_EQ(unbudgeted->hold, nullptr);
}

// A body waiting for its share ends with its call: its place in the queue
// goes, and nothing stays held.
TEST_F(BudgetedTransport, ACancelOrADeadlineEndsABodyThatWaitsForItsShare) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline on a manual clock" : "cancelled");
    ManualClock clock;
    Answer first;
    transport_->DoAsync(Context::Background(), Get("/a"), first.Taker());
    auto a = first.Get();
    ASSERT_TRUE(a) << a.error().Text();

    CancelContext call = deadline ? WithTimeout(Context::Background(clock), std::chrono::seconds(120))
                                  : WithCancel(Context::Background());
    Answer second;
    transport_->DoAsync(call.ctx, Get("/b"), second.Taker());
    ASSERT_TRUE(WaitUntil([&] { return budget_->waiting() == 1; }));
    if (deadline) {
      clock.Advance(std::chrono::seconds(120));
    } else {
      call.cancel();
    }
    auto b = second.Get();
    ASSERT_FALSE(b);
    EXPECT_TRUE(Is(b.error(), deadline ? ErrDeadlineExceeded : ErrCanceled)) << b.error().Text();
    EXPECT_EQ(budget_->waiting(), 0u);
    a->hold.reset();
    EXPECT_EQ(budget_->held(), 0u);
    call.cancel();
  }
}

}  // namespace byte_budget_test
}  // namespace vivodareze::httpclient
