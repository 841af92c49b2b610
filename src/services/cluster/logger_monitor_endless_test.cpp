// The logger monitor against a DB server whose WAL answer never ends: the
// fetch fails at the answer bound with a clear error, the listener stays, and
// the next fetch delivers the next sound answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/sorveldb/replication.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "platform/log/logger.h"
#include "platform/log/writer.h"
#include "platform/runtime/testing/end_on_return.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "services/cluster/logger_monitor.h"

namespace vivodareze::services::cluster {
namespace {

namespace sdb = ::vivodareze::sorveldb;
namespace conn = ::vivodareze::quorvex::v2::connection;
namespace fakepeer = ::vivodareze::httpclient::testing;

class KnownMode : public StatusChecker {
 public:
  explicit KnownMode(Time at) : at_(at) {}
  ServerModeState GetServerMode() const override { return {"default", at_}; }

 private:
  Time at_;
};

TEST(LoggerMonitorAgainstAnEndlessTail, FailsTheFetchAtTheBoundAndGoesOnWithTheNext) {
  constexpr int kChunk = 655360;
  auto peer = fakepeer::FakePeer::Start();
  ASSERT_TRUE(peer);
  std::atomic<int64_t> sent{0};
  fakepeer::Answer endless;
  endless.headers = {{"x-sorvel-replication-lastscanned", "1"}, {"x-sorvel-replication-frompresent", "true"}};
  endless.stream = [&sent](std::string& piece) {
    while (piece.size() < 64 * 1024) piece += R"({"tick":"5","type":2300,"db":"db","cuid":"c1","data":{}})" "\n";
    sent += static_cast<int64_t>(piece.size());
    return true;
  };
  fakepeer::Answer sound = fakepeer::Answer::JSON(
      200, R"({"tick":"7","type":2300,"db":"db","cuid":"c1","data":{"_key":"k7"}})" "\n");
  sound.headers.push_back({"x-sorvel-replication-lastscanned", "7"});
  sound.headers.push_back({"x-sorvel-replication-frompresent", "true"});
  (*peer)->On("GET", "/_db/db/_api/wal/tail", {endless, sound});

  auto endpoints = conn::NewMaglevHashEndpoints({(*peer)->URL()}, conn::RequestDBNameValueExtractor);
  ASSERT_TRUE(endpoints);
  auto connection = conn::NewHttpConnection({.Authentication = conn::NewBasicAuth("root", ""), .Endpoint = *endpoints});
  ASSERT_TRUE(connection);

  ManualClock clock;
  auto sink = std::make_shared<log::MemoryWriter>();
  LoggerMonitorOptions o;
  o.clock = &clock;
  o.log = log::Logger(log::LoggerOptions{.outputs = {log::Output{.format = log::Format::kJSON, .writer = sink}}});
  o.wal = WALSourceOf(sdb::NewReplication(*connection));
  o.status = std::make_shared<KnownMode>(clock.Now());
  o.chunk_size = kChunk;
  o.dbserver = "PRMR-1";
  o.database = "db";
  auto monitor = std::make_unique<LoggerMonitor>(o);

  auto queue = std::make_shared<LoggerEventBatchQueue>(8);
  CancelScope scope(WithCancel(Context::Background(clock)));
  auto done = std::async(std::launch::async, [&] {
    return monitor->Listen(scope.ctx(), 7, sdb::Tick("1"), CreateLoggerEventFilter("db", "c1"), queue);
  });
  runtime::testing::EndOnReturn end_listen{done, [&] { scope.Cancel(); }};

  // The clock moves on in small steps to carry the loop over its retry wait.
  std::optional<LoggerEventBatch> batch;
  for (int i = 0; i < 20000 && !batch; ++i) {
    if (auto r = queue->TryRecv(); r && r->value) batch = std::move(*r->value);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (i % 5 == 4) clock.Advance(milliseconds(100));
  }
  ASSERT_TRUE(batch) << sink->Text();
  ASSERT_EQ(batch->Events.size(), 1u);
  EXPECT_EQ(batch->Events[0].Tick.String(), "7");
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the listener was ended";

  const std::string lines = sink->Text();
  EXPECT_NE(lines.find("Failed to fetch logger events"), std::string::npos) << lines;
  EXPECT_NE(lines.find("WAL tail answer longer than"), std::string::npos) << lines;
  // What the server got out before the reader stopped: the bound
  // (WALTailAnswerLimit) plus what the socket buffers and the transport's
  // stream buffer took in.
  EXPECT_LT(sent.load(), sdb::WALTailAnswerLimit(kChunk) + (int64_t{16} << 20));

  scope.Cancel();
  (void)done.get();
  monitor.reset();
}

}  // namespace
}  // namespace vivodareze::services::cluster
