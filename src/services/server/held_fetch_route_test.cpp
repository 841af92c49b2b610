// The direct queue's fetch route over HTTP while the fetch is held: its
// answer comes later from another thread, or never, or is no longer wanted.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/status_error.h"
#include "platform/http/testing/test_client.h"
#include "platform/runtime/testing/eventually.h"
#include "services/server/testing/loopback_server.h"
#include "services/server/testing/recording_api.h"

namespace vivodareze::services::server {
// Named, so that its names stay apart from other tests of a batched build.
namespace held_fetch_route_test {

using runtime::testing::Eventually;
using Connection = std::unique_ptr<http::testing::TestConnection>;

constexpr char kFetch[] =
    "GET /_api/mq/direct/channel/ch1/messages HTTP/1.1\r\nHost: worker\r\n"
    "Authorization: Bearer token-of-ch1\r\n\r\n";

class HeldFetchRoute : public ::testing::Test {
 protected:
  HeldFetchRoute() {
    worker_->SetChannelToken("ch1", "token-of-ch1");
    worker_->HoldFetches();
    ServerConfig config;
    config.Role = client::RoleWorker;
    ServerDependencies deps;
    deps.Worker = worker_;
    server_ = std::make_unique<testing::LoopbackServer>(config, deps);
  }

  // Sends a fetch on the connection and waits until the worker holds it.
  void Hold(http::testing::TestConnection& conn) {
    const size_t before = worker_->Held();
    ASSERT_TRUE(conn.Send(kFetch));
    ASSERT_TRUE(Eventually([&] { return worker_->Held() == before + 1; }));
  }

  Connection Dial() {
    auto conn = http::testing::TestConnection::Dial(server_->port());
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  std::shared_ptr<testing::RecordingWorker> worker_ = std::make_shared<testing::RecordingWorker>();
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(HeldFetchRoute, AnsweredLaterFromAnotherThreadWithTheRoutesAnswers) {
  ASSERT_NE(server_->port(), 0);
  Connection conn = Dial();
  ASSERT_NE(conn, nullptr);

  // A publish on another thread answers the held fetch.
  Hold(*conn);
  std::thread([&] { worker_->Publish("ch1", 7, R"({"n":1})"); }).join();
  auto published = conn->ReadResponse();
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(published->status, 200);
  EXPECT_EQ(published->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(published->body, "{\"messages\":[{\"offset\":7,\"message\":{\"n\":1}}]}\n");

  // An error given later is answered as the blocking fetch answers it; the
  // connection goes on after each late answer.
  Hold(*conn);
  worker_->AnswerHeld(WithMessage(client::NotFoundError, "channel not found"));
  auto missing = conn->ReadResponse();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"channel not found: not found"})");

  // A fetch whose messages are at hand is answered at once.
  worker_->Publish("ch1", 8, R"("x")");
  auto at_once = conn->RoundTrip("GET", "/_api/mq/direct/channel/ch1/messages",
                                 {{"Authorization", "Bearer token-of-ch1"}});
  ASSERT_TRUE(at_once) << at_once.error().Text();
  EXPECT_EQ(at_once->body, "{\"messages\":[{\"offset\":8,\"message\":\"x\"}]}\n");
  EXPECT_EQ(worker_->Calls().size(), 3u);

  // A caller without the channel's token is refused before anything is held.
  worker_->ClearCalls();
  auto refused = conn->RoundTrip("GET", "/_api/mq/direct/channel/ch1/messages",
                                 {{"Authorization", "Bearer token-of-ch2"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(worker_->Held(), 0u);
  EXPECT_TRUE(worker_->Calls().empty());
}

TEST_F(HeldFetchRoute, AFetchLetGoWithoutAnAnswerIsAnswered500) {
  Connection conn = Dial();
  ASSERT_NE(conn, nullptr);
  Hold(*conn);
  worker_->AnswerHeld(std::nullopt);
  auto dropped = conn->ReadResponse();
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_EQ(dropped->status, 500);
  // The connection still serves.
  worker_->Publish("ch1", 1, "{}");
  auto next = conn->RoundTrip("GET", "/_api/mq/direct/channel/ch1/messages",
                              {{"Authorization", "Bearer token-of-ch1"}});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

TEST_F(HeldFetchRoute, AReaderThatLeavesEndsItsHoldsContext) {
  Connection conn = Dial();
  ASSERT_NE(conn, nullptr);
  Hold(*conn);
  EXPECT_FALSE(worker_->HeldContextsEnded());
  conn.reset();
  ASSERT_TRUE(Eventually([&] { return worker_->HeldContextsEnded(); }));
  // The answer nobody waits for any more goes nowhere.
  worker_->Publish("ch1", 1, "{}");
  EXPECT_EQ(worker_->Held(), 0u);
}

TEST_F(HeldFetchRoute, AStoppingServerEndsItsHeldFetchesAndLaterAnswersGoNowhere) {
  Connection first = Dial();
  Connection second = Dial();
  ASSERT_TRUE(first && second);
  Hold(*first);
  Hold(*second);
  server_.reset();  // returns only once the server has stopped
  EXPECT_TRUE(worker_->HeldContextsEnded());
  EXPECT_TRUE(first->WaitClosed(std::chrono::seconds(20)));
  EXPECT_TRUE(second->WaitClosed(std::chrono::seconds(20)));
  worker_->Publish("ch1", 1, "{}");
  EXPECT_EQ(worker_->Held(), 0u);
}

}  // namespace held_fetch_route_test
}  // namespace vivodareze::services::server
