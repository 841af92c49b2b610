// The direct queue's fault switch: its text form, its seeded shares, and the
// routes that drop answers with it.
#include "services/server/direct_mq_faults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "services/server/server.h"
#include "services/server/testing/recording_api.h"
#include "services/server/testing/route_request.h"

namespace vivodareze::services::server {
namespace direct_mq_faults_test {

using Fate = DirectMQFaults::CommitFate;

// Parse has three outcomes: a null pointer for an empty text, a fault object for a valid one, and
// an error for a text it refuses. The table covers the last two.
TEST(DirectMQFaults, TextForms) {
  auto none = DirectMQFaults::Parse("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  struct Case {
    std::string text;
    std::string described;  // empty: refused
  };
  // Keys may come in any order, while Describe writes fetch, commit, seed. A missing share reads
  // as 0 and a missing seed as 1, so "commit=1" comes back as "fetch=0,commit=1,seed=1". The long
  // seed is 2^64 - 1, the largest unsigned 64-bit value.
  const std::vector<Case> cases = {
      {"fetch=0.1,commit=0.25,seed=42", "fetch=0.1,commit=0.25,seed=42"},
      {"commit=1", "fetch=0,commit=1,seed=1"},
      {"seed=18446744073709551615,fetch=0", "fetch=0,commit=0,seed=18446744073709551615"},
      {"fetch", ""},
      {"fetch=", ""},
      {"fetch=1.5", ""},
      {"fetch=-0.1", ""},
      {"fetch=nan", ""},
      {"fetch=0.1x", ""},
      {"drop=0.1", ""},
      {"seed=-1", ""},
      {"seed=1.5", ""},
      {"fetch=0.1,,commit=0.1", ""},
  };
  for (const auto& c : cases) {
    auto parsed = DirectMQFaults::Parse(c.text);
    if (c.described.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      if (!parsed) {
        EXPECT_NE(parsed.error().Text().find(c.text), std::string::npos) << parsed.error().Text();
      }
    } else {
      // Both layers are tested, since a successful parse may still hold a null pointer, which the
      // next line would dereference.
      ASSERT_TRUE(parsed && *parsed) << c.text;
      EXPECT_EQ((*parsed)->Describe(), c.described);
    }
  }
}

TEST(DirectMQFaults, SharesFollowTheTextAndTheSeedReplaysThem) {
  // Runs 10,000 rounds of one fetch and one commit decision and records 20,000 characters: F for a
  // dropped fetch, R for a lost request, A for a lost answer, a dot for a pass. Parse's result is
  // dereferenced unchecked, so the text must be valid and not empty.
  auto draw = [](const std::string& text) {
    auto faults = *DirectMQFaults::Parse(text);
    std::string seen;
    for (int i = 0; i < 10000; ++i) {
      seen += faults->DropFetch() ? 'F' : '.';
      const Fate fate = faults->DecideCommit();
      seen += fate == Fate::kPass ? '.' : fate == Fate::kLostRequest ? 'R' : 'A';
    }
    return seen;
  };
  const std::string a = draw("fetch=0.1,commit=0.1,seed=7");
  EXPECT_EQ(a, draw("fetch=0.1,commit=0.1,seed=7"));
  EXPECT_NE(a, draw("fetch=0.1,commit=0.1,seed=8"));
  const auto count = [&](char c) { return std::count(a.begin(), a.end(), c); };
  // 10 % of 10,000 each; both ways of losing a commit occur about equally.
  EXPECT_GT(count('F'), 850);
  // With a share of 0.1 about 1,000 drops are expected, with a standard deviation of 30, so 850 to
  // 1,150 leaves five deviations on both sides.
  EXPECT_LT(count('F'), 1150);
  EXPECT_GT(count('R') + count('A'), 850);
  EXPECT_LT(count('R') + count('A'), 1150);
  EXPECT_GT(count('R'), 350);
  EXPECT_GT(count('A'), 350);

  // The ends of the range are exact: a share of 0 drops nothing and a share of 1 lets nothing
  // through in 10,000 rounds.
  const std::string never = draw("fetch=0,commit=0");
  EXPECT_EQ(never.find_first_not_of('.'), std::string::npos);
  const std::string always = draw("fetch=1,commit=1");
  EXPECT_EQ(always.find('.'), std::string::npos);
}

constexpr char kWorkerToken[] = "worker-bearer-token";
constexpr char kChannelToken[] = "token-of-ch1";

class FaultyRoutes : public ::testing::Test {
 protected:
  // Hands back the result of registerRoutes, so a test can tell a refused fault text from a server
  // that started. server_ is kept in the fixture because the routes are used after this returns.
  Result<void> Start(std::string faults) {
    ServerConfig config;
    config.Role = client::RoleWorker;
    config.JWTSecret = "master-secret";
    config.BearerToken = kWorkerToken;
    config.DirectMQFaults = std::move(faults);
    ServerDependencies deps;
    deps.Worker = worker_;
    server_ = NewServer(config, deps);
    worker_->SetChannelToken("ch1", kChannelToken);
    return server_->registerRoutes(router_);
  }

  testing::RouteAnswer Do(std::string method, std::string target, std::string body = {}) {
    http::Request r = testing::NewRequest(std::move(method), target, std::move(body));
    r.headers.Add("Authorization", std::string("Bearer ") + kChannelToken);
    return testing::Serve(router_, std::move(r));
  }

  std::shared_ptr<testing::RecordingWorker> worker_ = std::make_shared<testing::RecordingWorker>();
  std::shared_ptr<Server> server_;
  http::Router router_;
};

TEST_F(FaultyRoutes, ADroppedFetchReadsButAnswers503) {
  ASSERT_TRUE(Start("fetch=1,seed=3"));
  worker_->Publish("ch1", 41, R"({"k":1})");
  auto fetched = Do("GET", "/_api/mq/direct/channel/ch1/messages");
  EXPECT_EQ(fetched.status, 503);
  EXPECT_EQ(fetched.body, "answer dropped by the direct-queue fault switch\n");
  // The worker saw the fetch, so the answer was dropped after the read, not in place of it.
  EXPECT_EQ(worker_->LastCall(), "GetDirectMQMessages|ch1");
  // A failed fetch is answered as before: the switch loses only answers.
  auto nothing = Do("GET", "/_api/mq/direct/channel/ch1/messages");
  // With fetch=1 a successful fetch would turn into 503, so 408 shows that the error passed
  // through unchanged.
  EXPECT_EQ(nothing.status, 408);
}

TEST_F(FaultyRoutes, ADroppedCommitIsLostBeforeOrAfterItIsCarriedOut) {
  ASSERT_TRUE(Start("commit=1,seed=11"));
  int lost_requests = 0, lost_answers = 0;
  for (int i = 0; i < 40; ++i) {
    // Cleared per round, so an empty list below means that this commit did not reach the worker.
    worker_->ClearCalls();
    auto answer = Do("POST", "/_api/mq/direct/channel/ch1/commit", "{\"offset\":" + std::to_string(i) + "}");
    EXPECT_EQ(answer.status, 503);
    if (worker_->Calls().empty()) {
      ++lost_requests;
    } else {
      EXPECT_EQ(worker_->LastCall(), "CommitDirectMQMessage|ch1|" + std::to_string(i));
      ++lost_answers;
    }
  }
  EXPECT_GT(lost_requests, 0);
  EXPECT_GT(lost_answers, 0);
  // Fetches pass: only commits were asked for.
  worker_->Publish("ch1", 7, "1");
  EXPECT_EQ(Do("GET", "/_api/mq/direct/channel/ch1/messages").status, 200);
}

TEST_F(FaultyRoutes, TheEnvironmentTurnsTheSwitchOnAndABadTextStopsTheStart) {
  ASSERT_EQ(setenv(kDirectMQFaultsEnv, "fetch=1", 1), 0);
  auto started = Start("");
  // Unset before the next assertion can leave the test, so the variable does not leak into others.
  // The fetch below is still dropped, so the text was read during Start.
  unsetenv(kDirectMQFaultsEnv);
  ASSERT_TRUE(started);
  worker_->Publish("ch1", 1, "1");
  EXPECT_EQ(Do("GET", "/_api/mq/direct/channel/ch1/messages").status, 503);

  // A separate router, since router_ already holds the routes of the first server.
  http::Router other;
  ServerConfig config;
  config.Role = client::RoleWorker;
  config.DirectMQFaults = "fetch=ten percent";
  ServerDependencies deps;
  deps.Worker = worker_;
  auto refused = NewServer(config, deps)->registerRoutes(other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("invalid direct-queue fault switch"), std::string::npos);
}

}  // namespace direct_mq_faults_test
}  // namespace vivodareze::services::server
