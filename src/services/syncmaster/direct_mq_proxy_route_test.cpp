// The master's fetch route over HTTP in front of a worker that holds its
// fetches: the held proxy keeps no thread while the worker holds the fetch,
// and answers what the waiting proxy answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/status_error.h"
#include "platform/http/testing/test_client.h"
#include "platform/runtime/testing/threads.h"
#include "services/server/testing/loopback_server.h"
#include "services/server/testing/recording_api.h"
#include "services/server/unimplemented_api.h"
#include "services/syncmaster/direct_mq_proxy.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/log_capture.h"
#include "services/syncmaster/testing/proxy_masters.h"

namespace vivodareze::services::syncmaster {
// Named, so that its names stay apart from other tests of a batched build.
namespace direct_mq_proxy_route_test {

using testing::Eventually;
using runtime::testing::ThreadsOfThisProcess;
using Connection = std::unique_ptr<http::testing::TestConnection>;

constexpr char kFetch[] =
    "GET /_api/mq/direct/channel/ch/messages HTTP/1.1\r\nHost: master\r\n"
    "Authorization: Bearer reader-token\r\n\r\n";

// A master whose direct-queue routes are served by the proxy; `held` says
// whether its fetch is held and passed on as it came, or waits on the
// handler's thread for the messages read from the worker's answer.
class ProxyingMaster : public server::UnimplementedMasterAPI {
 public:
  ProxyingMaster(directMQProxyService& proxy, bool held) : proxy_(proxy), held_(held) {}
  Result<std::vector<server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channel) override {
    return proxy_.GetDirectMQMessages(ctx, channel);
  }
  void HoldDirectMQAnswer(const Context& ctx, const std::string& channel, server::DirectMQAnswerDone done) override {
    if (!held_) return server::UnimplementedMasterAPI::HoldDirectMQAnswer(ctx, channel, std::move(done));
    proxy_.HoldDirectMQAnswer(ctx, channel, std::move(done));
  }

 private:
  directMQProxyService& proxy_;
  const bool held_;
};

class ProxyRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_->SetChannelToken("ch", "reader-token");
    worker_->HoldFetches();
    server::ServerConfig config;
    config.Role = client::RoleWorker;
    workerServer_ = std::make_unique<server::testing::LoopbackServer>(config, server::ServerDependencies{.Worker = worker_});
    ASSERT_NE(workerServer_->port(), 0);
    auto started = testing::FakeWorker::Start();
    ASSERT_TRUE(started) << started.error().Text();
    masters_ = std::move(*started);
    masters_->Answer("GET", "/_api/task/channel/ch", 200, testing::TaskOnWorkerJSON("ch", "wA"));
    masters_->Answer("GET", "/_api/worker/wA", 200, testing::WorkerRegistrationJSON("wA", workerServer_->URL()));
    proxyMasters_ = std::make_unique<testing::ProxyMasters>(masters_->Endpoint());
    client::ClientCache unused;
    ASSERT_TRUE(proxy_->Initialize(*logs_, unused, *proxyMasters_));
  }

  void TearDown() override {
    masterServer_.reset();
    workerServer_.reset();
  }

  void StartMaster(bool held) {
    masterServer_.reset();
    server::ServerConfig config;
    config.Role = client::RoleMaster;
    masterServer_ = std::make_unique<server::testing::LoopbackServer>(
        config, server::ServerDependencies{.Master = std::make_shared<ProxyingMaster>(*proxy_, held)});
    ASSERT_NE(masterServer_->port(), 0);
  }

  Connection Dial() {
    auto conn = http::testing::TestConnection::Dial(masterServer_->port());
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  // Sends a fetch and waits until the worker holds it.
  void Hold(http::testing::TestConnection& conn) {
    const size_t before = worker_->Held();
    ASSERT_TRUE(conn.Send(kFetch));
    ASSERT_TRUE(Eventually([&] { return worker_->Held() == before + 1; }));
  }

  std::shared_ptr<server::testing::RecordingWorker> worker_ = std::make_shared<server::testing::RecordingWorker>();
  std::unique_ptr<server::testing::LoopbackServer> workerServer_;
  std::unique_ptr<testing::FakeWorker> masters_;
  std::unique_ptr<testing::ProxyMasters> proxyMasters_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(capture_);
  std::unique_ptr<directMQProxyService> proxy_ = std::make_unique<directMQProxyService>();
  std::unique_ptr<server::testing::LoopbackServer> masterServer_;
};

// The reader's view of one exchange.
struct Seen {
  int status = 0;
  std::string contentType;
  std::string body;
  bool operator==(const Seen&) const = default;
};

Seen Read(http::testing::TestConnection& conn) {
  auto r = conn.ReadResponse();
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  return Seen{r->status, r->headers.Get("Content-Type"), r->body};
}

TEST_F(ProxyRoute, AHeldFetchIsAnsweredLaterWithTheWaitingProxysBytesStatusesAndHeaders) {
  std::vector<Seen> answers[2];
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "waiting");
    StartMaster(held);
    Connection conn = Dial();
    ASSERT_NE(conn, nullptr);

    // Published later, from another thread.
    Hold(*conn);
    std::thread([&] { worker_->Publish("ch", 7, R"({"n":"\u00e9"})"); }).join();
    answers[held].push_back(Read(*conn));

    // The worker's error, given later, is passed through; it drops the
    // channel's cache entry, so the next fetch asks the leader again.
    Hold(*conn);
    worker_->AnswerHeld(WithMessage(client::NotFoundError, "channel not found"));
    answers[held].push_back(Read(*conn));
    EXPECT_TRUE(Eventually([&] { return proxy_->CachedChannels() == 0; }));

    // A worker that drops the fetch unanswered (its route answers 500).
    Hold(*conn);
    worker_->AnswerHeld(std::nullopt);
    answers[held].push_back(Read(*conn));

    // Messages at hand are answered at once.
    worker_->Publish("ch", 8, R"("x")");
    ASSERT_TRUE(conn->Send(kFetch));
    answers[held].push_back(Read(*conn));
    EXPECT_TRUE(Eventually([&] { return proxy_->HeldFetches() == 0; }));
  }
  ASSERT_EQ(answers[1].size(), 4u);
  EXPECT_EQ(answers[1][0].status, 200);
  EXPECT_EQ(answers[1][0].contentType, "application/json");
  EXPECT_EQ(answers[1][0].body, "{\"messages\":[{\"offset\":7,\"message\":{\"n\":\"\\u00e9\"}}]}\n");
  EXPECT_EQ(answers[1][1].status, 404);
  EXPECT_EQ(answers[1][2].status, 503);
  EXPECT_EQ(answers[1][3].status, 200);
  EXPECT_EQ(answers[1], answers[0]);
}

// Whatever the worker wrote reaches the reader as it was written: the
// master reads none of it (the reader in the other data center judges it).
TEST_F(ProxyRoute, TheWorkersAnswerReachesTheReaderByteForByte) {
  auto started = testing::FakeWorker::Start();
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<testing::FakeWorker> worker = std::move(*started);
  masters_->Answer("GET", "/_api/worker/wA", 200, testing::WorkerRegistrationJSON("wA", worker->Endpoint()));
  StartMaster(true);
  Connection conn = Dial();
  ASSERT_NE(conn, nullptr);
  const std::string large = "{\"messages\":[{\"offset\":1,\"message\":\"" + std::string(3 << 20, 'x') + "\"}]}\n";
  for (const std::string& body : {std::string("{\"messages\":[{\"offset\":7,\"message\":{\"n\":\"\\u00e9\"}}]}\n"),
                                  std::string("{ \"messages\" : [ {\"message\":[1, 2.50],\"offset\":8} ] }"),
                                  std::string("{\"messages\":[{\"offset\":\"nine\"}]}\n"), large}) {
    SCOPED_TRACE(body.substr(0, 60));
    worker->Answer("GET", "/_api/mq/direct/channel/ch/messages", 200, body);
    ASSERT_TRUE(conn->Send(kFetch));
    const Seen seen = Read(*conn);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.contentType, "application/json");
    EXPECT_TRUE(seen.body == body) << seen.body.substr(0, 200);
  }
  EXPECT_EQ(proxy_->CachedChannels(), 1u);
}

// The bodies a master relays at once are bounded: a body beyond its budget
// waits at the worker's end until the bodies before it have gone out to
// their readers (slow readers here: they read only late), and a reader that
// leaves while its body waits gives up its place.
TEST_F(ProxyRoute, RelayedBodiesHeldAtOnceStayWithinTheBudget) {
  constexpr size_t kBody = size_t{16} << 20;  // more than the sockets take
  proxy_ = std::make_unique<directMQProxyService>(RealClock(), kBody + kBody / 2);
  client::ClientCache unused;
  ASSERT_TRUE(proxy_->Initialize(*logs_, unused, *proxyMasters_));
  auto started = testing::FakeWorker::Start();
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<testing::FakeWorker> worker = std::move(*started);
  masters_->Answer("GET", "/_api/worker/wA", 200, testing::WorkerRegistrationJSON("wA", worker->Endpoint()));
  const std::string body = "{\"messages\":[{\"offset\":1,\"message\":\"" + std::string(kBody, 'y') + "\"}]}\n";
  worker->Answer("GET", "/_api/mq/direct/channel/ch/messages", 200, body);
  StartMaster(true);

  std::vector<Connection> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(Dial());
    ASSERT_NE(readers.back(), nullptr);
    ASSERT_TRUE(readers.back()->Send(kFetch));
  }
  const httpclient::ByteBudget& budget = proxy_->RelayBudget();
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  EXPECT_EQ(budget.held(), body.size());

  readers[2].reset();  // leaves while its body waits
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  // Both read at once: which of them holds the share is not known, and the
  // other's answer comes only once that one has been read.
  Seen seen[2];
  {
    std::vector<std::jthread> reading;
    for (int i = 0; i < 2; ++i) reading.emplace_back([&, i] { seen[i] = Read(*readers[i]); });
  }
  for (const Seen& s : seen) {
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, "application/json");
    EXPECT_TRUE(s.body == body) << s.body.size();
  }
  EXPECT_TRUE(Eventually([&] { return proxy_->HeldFetches() == 0 && budget.held() == 0; }));
  EXPECT_EQ(budget.peak(), body.size()) << "never two bodies at once";
  EXPECT_EQ(capture_->Count("GetDirectMQMessages proxy failed"), 0);
}

TEST_F(ProxyRoute, AReaderThatLeavesEndsTheWorkersFetch) {
  StartMaster(true);
  Connection conn = Dial();
  ASSERT_NE(conn, nullptr);
  Hold(*conn);
  EXPECT_EQ(proxy_->HeldFetches(), 1u);
  conn.reset();
  EXPECT_TRUE(Eventually([&] { return worker_->HeldContextsEnded(); }));
  EXPECT_TRUE(Eventually([&] { return proxy_->HeldFetches() == 0; }));
  EXPECT_EQ(capture_->Count("GetDirectMQMessages proxy failed"), 0);
  EXPECT_EQ(proxy_->CachedChannels(), 1u) << "a reader that left says nothing about the worker";
}

TEST_F(ProxyRoute, StoppingTheMasterEndsItsHeldFetches) {
  StartMaster(true);
  std::vector<Connection> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(Dial());
    ASSERT_NE(readers.back(), nullptr);
    Hold(*readers.back());
  }
  masterServer_.reset();
  for (auto& reader : readers) EXPECT_TRUE(reader->WaitClosed(std::chrono::seconds(20)));
  EXPECT_TRUE(Eventually([&] { return worker_->HeldContextsEnded(); }));
  EXPECT_TRUE(Eventually([&] { return proxy_->HeldFetches() == 0; }));
  // A publish now reaches no one; the proxy can go.
  worker_->Publish("ch", 9, "{}");
  proxy_.reset();
}

// Many readers held at once through the master: the waiting proxy parks a
// handler thread per reader, the held one none.
TEST_F(ProxyRoute, HeldProxiedFetchesParkNoThread) {
  constexpr size_t kReaders = 32;
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "waiting");
    StartMaster(held);
    // The servers' threads, the client's loop and a handler thread are up.
    worker_->Publish("ch", 1, "{}");
    Connection warm = Dial();
    ASSERT_NE(warm, nullptr);
    ASSERT_TRUE(warm->Send(kFetch));
    ASSERT_EQ(Read(*warm).status, 200);
    const size_t before = ThreadsOfThisProcess();

    std::vector<Connection> readers;
    for (size_t i = 0; i < kReaders; ++i) {
      readers.push_back(Dial());
      ASSERT_NE(readers.back(), nullptr);
      Hold(*readers.back());
    }
    // Signed: idle threads of earlier tests (the shared executor's) may end
    // meanwhile, and the count then shrinks.
    const auto grown = static_cast<int64_t>(ThreadsOfThisProcess()) - static_cast<int64_t>(before);
    std::printf("[ figure ] %s proxy: %lld threads more for %zu held readers (%.2f per reader)\n",
                held ? "held" : "waiting", static_cast<long long>(grown), kReaders,
                static_cast<double>(grown) / kReaders);
    if (held) {
      EXPECT_LE(grown, static_cast<int64_t>(kReaders / 4));
    } else {
      EXPECT_GE(grown, static_cast<int64_t>(kReaders / 2)) << "the probe does not see parked threads";
    }
    worker_->AnswerHeld(WithMessage(client::NotFoundError, "channel not found"));
    for (auto& reader : readers) EXPECT_EQ(Read(*reader).status, 404);
    readers.clear();
    EXPECT_TRUE(Eventually([&] { return proxy_->HeldFetches() == 0; }));
  }
}

}  // namespace direct_mq_proxy_route_test
}  // namespace vivodareze::services::syncmaster
