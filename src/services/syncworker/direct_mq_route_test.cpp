// The worker's direct queue behind the REST server's fetch route, over HTTP
// on the manual clock: a held fetch ends by a publish, the hold's end, the
// topic's removal, the reader's departure or the server's stop, and parks
// no handler thread meanwhile.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/status_error.h"
#include "platform/http/testing/test_client.h"
#include "platform/runtime/testing/eventually.h"
#include "platform/runtime/testing/threads.h"
#include "services/mqueue/direct/local.h"
#include "services/server/testing/loopback_server.h"
#include "services/server/unimplemented_api.h"
#include "services/syncworker/direct_mq_service.h"

namespace vivodareze::services::syncworker {
namespace {

using runtime::testing::Eventually;
using runtime::testing::ThreadsOfThisProcess;
using Connection = std::unique_ptr<http::testing::TestConnection>;
namespace direct = services::mqueue::direct;

constexpr Duration kHold = seconds(5);

std::string FetchRequest(std::string_view channel) {
  return fmt::format(
      "GET /_api/mq/direct/channel/{}/messages HTTP/1.1\r\nHost: worker\r\nAuthorization: Bearer token-{}\r\n\r\n",
      channel, channel);
}

Result<std::vector<server::DirectMQMessage>> ToServer(direct::FetchAnswer got) {
  if (!got) return Failure(got.error());
  std::vector<server::DirectMQMessage> out;
  for (auto& m : *got) out.push_back({m.Offset, std::move(m.Message)});
  return out;
}

// The service as the worker's REST interface, as the worker command hands
// it over; `hold` false keeps the interface's waiting fetch, for comparison.
class ServiceAsWorker : public server::UnimplementedWorkerAPI {
 public:
  ServiceAsWorker(DirectMQService& service, bool hold) : service_(service), hold_(hold) {}
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override {
    return service_.IsDirectMQTokenValid(std::string(channel), std::string(token));
  }
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channel) override {
    return ToServer(service_.GetDirectMQMessages(ctx, channel));
  }
  void HoldDirectMQMessages(const Context& ctx, const std::string& channel, server::DirectMQFetchDone done) override {
    if (!hold_) return server::UnimplementedWorkerAPI::HoldDirectMQMessages(ctx, channel, std::move(done));
    service_.HoldDirectMQMessages(ctx, channel, [done = std::move(done)](direct::FetchAnswer got) {
      done(ToServer(std::move(got)));
    });
  }

 private:
  DirectMQService& service_;
  bool hold_;
};

class DirectMQRoute : public ::testing::Test {
 protected:
  DirectMQRoute() : service_(clock_) {
    queue_ = *direct::NewDirectMessageQueueLocal(direct::MemoryConfig{33'554'432, 10}, nullptr);
    service_.Initialize(nullptr, [this]() -> Result<std::shared_ptr<services::mqueue::MessageQueue>> { return queue_; },
                        kHold);
  }

  void Start(bool hold = true) {
    server::ServerConfig config;
    config.Role = client::RoleWorker;
    server::ServerDependencies deps;
    deps.Worker = std::make_shared<ServiceAsWorker>(service_, hold);
    server_ = std::make_unique<server::testing::LoopbackServer>(config, deps, Context::Background(clock_));
    ASSERT_NE(server_->port(), 0);
    for (const char* channel : {"ch", "missing"}) {
      (void)service_.SetDirectMQTopicToken(Context::Background(clock_), channel, std::string("token-") + channel,
                                           hours(24));
    }
  }

  Connection Dial() {
    auto conn = http::testing::TestConnection::Dial(server_->port());
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  // Sends a fetch and waits until it is held: its hold is a timer of the clock.
  void Hold(http::testing::TestConnection& conn, std::string_view channel = "ch") {
    const size_t before = clock_.PendingTimers();
    ASSERT_TRUE(conn.Send(FetchRequest(channel)));
    ASSERT_TRUE(clock_.AwaitTimers(before + 1));
  }

  // Commits every message the channel holds.
  Result<void> CommitAll() {
    auto dmq = std::dynamic_pointer_cast<direct::DirectLocalMQ>(queue_);
    auto held = dmq->GetDirectMQMessages(Context::Background(clock_), "ch", Duration::zero());
    if (!held) return Failure(held.error());
    if (held->empty()) return Ok();
    return dmq->CommitDirectMQMessage(Context::Background(clock_), "ch", held->back().Offset);
  }

  Result<void> Publish(std::string json) {
    return queue_->Connect()->Publish("ch", services::mqueue::MakeBytes(std::move(json)));
  }

  ManualClock clock_;
  std::shared_ptr<services::mqueue::MessageQueue> queue_;
  DirectMQService service_;
  std::unique_ptr<server::testing::LoopbackServer> server_;
};

TEST_F(DirectMQRoute, AHeldFetchEndsByAPublishTheHoldsEndOrTheTopicsRemoval) {
  Start();
  Connection conn = Dial();
  ASSERT_NE(conn, nullptr);
  auto dmq = std::dynamic_pointer_cast<direct::DirectLocalMQ>(queue_);

  // Messages at hand: at once.
  ASSERT_TRUE(Publish(R"({"n":1})"));
  auto at_once = conn->RoundTrip("GET", "/_api/mq/direct/channel/ch/messages", {{"Authorization", "Bearer token-ch"}});
  ASSERT_TRUE(at_once) << at_once.error().Text();
  EXPECT_EQ(at_once->body, "{\"messages\":[{\"offset\":0,\"message\":{\"n\":1}}]}\n");
  ASSERT_TRUE(dmq->CommitDirectMQMessage(Context::Background(clock_), "ch", 0));

  // Held, then a publish on another thread.
  Hold(*conn);
  std::thread([&] { ASSERT_TRUE(Publish(R"({"n":2})")); }).join();
  auto published = conn->ReadResponse();
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(published->status, 200);
  EXPECT_EQ(published->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(published->body, "{\"messages\":[{\"offset\":1,\"message\":{\"n\":2}}]}\n");
  ASSERT_TRUE(dmq->CommitDirectMQMessage(Context::Background(clock_), "ch", 1));

  // Held until the hold's end: an empty answer.
  Hold(*conn);
  clock_.Advance(kHold - Duration(1));
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "answered before the hold's end";
  clock_.Advance(Duration(1));
  auto empty = conn->ReadResponse();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{}\n");

  // Held, then the topic is removed; and a channel that never comes.
  Hold(*conn);
  EXPECT_EQ(dmq->CleanupTopics({"ch"}), 1);
  Hold(*conn, "missing");
  clock_.Advance(kHold);
  for (int i = 0; i < 2; ++i) {
    auto gone = conn->ReadResponse();
    ASSERT_TRUE(gone) << gone.error().Text();
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, R"({"error":"channel not found: not found"})");
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(DirectMQRoute, AReaderThatLeavesOrAServerThatStopsLeavesNothingHeld) {
  Start();
  Connection leaving = Dial();
  ASSERT_NE(leaving, nullptr);
  Hold(*leaving);
  leaving.reset();
  // The hold ends with the request; its message is not taken by anyone.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
  ASSERT_TRUE(Publish(R"({"kept":true})"));
  auto dmq = std::dynamic_pointer_cast<direct::DirectLocalMQ>(queue_);
  auto kept = dmq->GetDirectMQMessages(Context::Background(clock_), "ch", Duration::zero());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  ASSERT_TRUE(dmq->CommitDirectMQMessage(Context::Background(clock_), "ch", (*kept)[0].Offset));

  // Fetches held while the server stops end with it and are answered nowhere.
  Connection first = Dial();
  Connection second = Dial();
  ASSERT_TRUE(first && second);
  Hold(*first);
  Hold(*second, "missing");
  server_.reset();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(first->WaitClosed(std::chrono::seconds(20)));
  EXPECT_TRUE(second->WaitClosed(std::chrono::seconds(20)));
  ASSERT_TRUE(Publish(R"({"late":true})"));
}

// Many readers held at once: the waiting fetch parks a handler thread per
// reader, the held fetch none (a few handler threads serve the requests).
TEST_F(DirectMQRoute, HeldFetchesParkNoThread) {
  constexpr size_t kReaders = 32;
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "waiting");
    Start(hold);
    // The server's threads are up, and a handler thread too.
    ASSERT_TRUE(Publish("{}"));
    auto warm = Dial()->RoundTrip("GET", "/_api/mq/direct/channel/ch/messages", {{"Authorization", "Bearer token-ch"}});
    ASSERT_TRUE(warm && warm->status == 200);
    ASSERT_TRUE(CommitAll());
    const size_t before = ThreadsOfThisProcess();

    std::vector<Connection> readers;
    for (size_t i = 0; i < kReaders; ++i) {
      readers.push_back(Dial());
      ASSERT_NE(readers.back(), nullptr);
      ASSERT_TRUE(readers.back()->Send(FetchRequest("ch")));
      // The waiting fetch arms two timers (its bound and its hold).
      ASSERT_TRUE(clock_.AwaitTimers((i + 1) * (hold ? 1 : 2)));
    }
    const size_t grown = ThreadsOfThisProcess() - before;
    std::printf("[ figure ] %s fetch: %zu threads more for %zu held readers (%.2f per reader)\n",
                hold ? "held" : "waiting", grown, kReaders, static_cast<double>(grown) / kReaders);
    if (hold) {
      EXPECT_LE(grown, kReaders / 4);
    } else {
      EXPECT_GE(grown, kReaders / 2) << "the probe does not see parked threads";
    }

    clock_.Advance(kHold);
    for (auto& reader : readers) {
      auto r = reader->ReadResponse();
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "{}\n");
    }
    readers.clear();
    server_.reset();
  }
}

}  // namespace
}  // namespace vivodareze::services::syncworker
