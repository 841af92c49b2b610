// The logger monitor against the emulated cluster's write-ahead log, read
// through the real replication client: what listeners receive from real
// answers (ticks, follow headers, 200 and 204), and how a lost position on
// the server (an answer 405, "frompresent" false, a dropped database) ends
// every listener.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/replication.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "services/cluster/errors.h"
#include "services/cluster/logger_monitor.h"

namespace vivodareze::services::cluster {
namespace {

namespace sdb = ::vivodareze::sorveldb;
namespace conn = ::vivodareze::quorvex::v2::connection;
using sdb::Tick;

constexpr int64_t kServerID = 7;

struct WALRequest {
  int64_t server_id = 0;
  std::string from;
  std::string last_scanned;
};

// The real WAL source of a DB server, with its requests noted.
class RecordingWAL : public WALSource {
 public:
  explicit RecordingWAL(std::shared_ptr<WALSource> inner) : inner_(std::move(inner)) {}

  std::vector<WALRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<sdb::WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id, const std::string& database,
                                          const Tick& from, const Tick& last_scanned, int chunk_size,
                                          const sdb::EventCallback& on_event) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({server_id, from.String(), last_scanned.String()});
    }
    return inner_->WALTailEach(ctx, server_id, database, from, last_scanned, chunk_size, on_event);
  }

 private:
  std::shared_ptr<WALSource> inner_;
  mutable std::mutex mu_;
  std::vector<WALRequest> requests_;
};

// The cluster service's server mode, unknown until the test sets it; counts
// how often the monitor asked (once per pass of its loop).
class ServerMode : public StatusChecker {
 public:
  ServerModeState GetServerMode() const override {
    std::lock_guard lock(mu_);
    ++calls_;
    asked_.notify_all();
    return state_;
  }
  void Set(std::string mode, Time at) {
    std::lock_guard lock(mu_);
    state_ = {std::move(mode), at};
  }
  // Waits (bounded) until the monitor asked n times in all.
  bool AwaitCalls(int n) const {
    std::unique_lock lock(mu_);
    return asked_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= n; });
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable asked_;
  mutable int calls_ = 0;
  ServerModeState state_;
};

struct Listening {
  std::shared_ptr<LoggerEventBatchQueue> queue;
  CancelScope scope;
  std::future<Result<void>> done;
};

std::vector<std::string> Ticks(const LoggerEventBatch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.Events) out.push_back(e.Tick.String());
  return out;
}

// One DB server holding the shard of "shop/orders" and, for the ticks in
// between, the shard of "filler/f".
class LoggerMonitorOnEmulatedWAL : public ::testing::Test {
 protected:
  void StartCluster(size_t wal_keep = 1'000'000) {
    emulator::EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = 1;
    o.data.wal_keep = wal_keep;
    // An empty tail is answered soon; the monitor's own waits are on the manual clock.
    o.data.wal_wait = std::chrono::milliseconds(20);
    auto c = emulator::Cluster::Start(o);
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    for (const auto& s : cluster_->servers()) {
      if (s.role == emulator::Role::kDBServer) dbserver_ = s;
    }
    for (const auto& [db, coll] : std::vector<std::pair<std::string, std::string>>{{"shop", "orders"}, {"filler", "f"}}) {
      ASSERT_EQ(cluster_->data().CreateDatabase(R"({"name":")" + db + R"("})").status, 201);
      auto created = cluster_->data().CreateCollection(db, R"({"name":")" + coll + R"(","numberOfShards":1})", false);
      ASSERT_EQ(created.status, 200) << created.body;
    }
    orders_guid_ = cluster_->data().GetShard(cluster_->data().ShardsOf("shop", "orders")[0])->guid;
    ASSERT_LT(CurrentTick(), 149u) << "creating the databases took the ticks the test needs";

    auto endpoints = conn::NewMaglevHashEndpoints({dbserver_.url}, conn::RequestDBNameValueExtractor);
    ASSERT_TRUE(endpoints);
    auto connection =
        conn::NewHttpConnection({.Authentication = conn::NewBasicAuth("root", o.root_password), .Endpoint = *endpoints});
    ASSERT_TRUE(connection);
    wal_ = std::make_shared<RecordingWAL>(WALSourceOf(sdb::NewReplication(*connection)));
    LoggerMonitorOptions mo;
    mo.clock = &clock_;
    mo.wal = wal_;
    mo.status = mode_;
    mo.dbserver = dbserver_.id;
    mo.database = "shop";
    monitor_ = std::make_unique<LoggerMonitor>(mo);
  }

  void TearDown() override {
    for (auto& l : listening_) l->scope.Cancel();
    for (auto& l : listening_) {
      if (l->done.valid()) l->done.wait();
    }
    monitor_.reset();
  }

  uint64_t CurrentTick() { return cluster_->data().CurrentTick(dbserver_.id); }

  void Insert(const std::string& db, const std::string& coll, int n) {
    std::string docs = "[";
    for (int i = 0; i < n; i++) {
      if (i) docs += ',';
      docs += R"({"_key":"k)" + std::to_string(next_key_++) + R"("})";
    }
    auto r = cluster_->data().InsertDocuments("", db, coll, docs + "]", emulator::WriteOptions{});
    ASSERT_LT(r.status, 300) << r.body;
  }

  // Writes one order at exactly `tick`, the ticks before it in another database.
  void OrderAt(uint64_t tick) {
    ASSERT_LT(CurrentTick(), tick);
    if (CurrentTick() + 1 < tick) Insert("filler", "f", static_cast<int>(tick - 1 - CurrentTick()));
    Insert("shop", "orders", 1);
    ASSERT_EQ(CurrentTick(), tick);
  }

  Listening& Listen(const std::string& from) {
    auto l = std::make_unique<Listening>(Listening{std::make_shared<LoggerEventBatchQueue>(8),
                                                   CancelScope(WithCancel(Context::Background(clock_))), {}});
    l->done = std::async(std::launch::async,
                         [this, ctx = l->scope.ctx(), q = l->queue, from, filter = CreateLoggerEventFilter("shop", orders_guid_)] {
                           return monitor_->Listen(ctx, kServerID, sdb::Tick(from), filter, q);
                         });
    listening_.push_back(std::move(l));
    return *listening_.back();
  }

  // Registers listeners at the given ticks so that the monitor's first WAL
  // request serves them all: while the server mode is unknown the loop
  // passes without asking the server, and each new listener wakes it for
  // one pass (the clock stands still), which takes that listener in.
  std::vector<Listening*> ListenAll(const std::vector<std::string>& froms) {
    std::vector<Listening*> out;
    for (const auto& from : froms) {
      int before = mode_->Calls();
      out.push_back(&Listen(from));
      EXPECT_TRUE(mode_->AwaitCalls(before + 1));
    }
    EXPECT_TRUE(wal_->Requests().empty());
    mode_->Set("default", clock_.Now());
    return out;
  }

  // The listener's next batch; the clock moves on in small steps meanwhile
  // to carry the loop over its waits between requests.
  std::optional<LoggerEventBatch> Next(Listening& l) {
    for (int i = 0; i < 20000; ++i) {
      if (auto r = l.queue->TryRecv(); r && r->value) return std::move(*r->value);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 5 == 4) clock_.Advance(milliseconds(100));
    }
    ADD_FAILURE() << "no batch";
    return std::nullopt;
  }

  // The listener's end; the clock moves on meanwhile.
  Result<void> Finished(Listening& l) {
    for (int i = 0; i < 20000; ++i) {
      if (l.done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return l.done.get();
      if (i % 5 == 4) clock_.Advance(milliseconds(100));
    }
    ADD_FAILURE() << "listener did not end";
    return Ok();
  }

  ManualClock clock_;
  std::unique_ptr<emulator::Cluster> cluster_;
  emulator::ServerInfo dbserver_;
  std::string orders_guid_;
  int next_key_ = 0;
  std::shared_ptr<RecordingWAL> wal_;
  std::shared_ptr<ServerMode> mode_ = std::make_shared<ServerMode>();
  std::unique_ptr<LoggerMonitor> monitor_;
  std::vector<std::unique_ptr<Listening>> listening_;
};

TEST_F(LoggerMonitorOnEmulatedWAL, ListenersAtTwoTicksShareOneAnswerAndFollowTheLog) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  ASSERT_NO_FATAL_FAILURE(OrderAt(150));
  ASSERT_NO_FATAL_FAILURE(OrderAt(250));
  auto ls = ListenAll({"100", "200"});
  Listening& low = *ls[0];
  Listening& high = *ls[1];

  auto a = Next(low);
  auto b = Next(high);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Ticks(*a), (std::vector<std::string>{"150", "250"}));
  EXPECT_EQ(Ticks(*b), (std::vector<std::string>{"250"}));
  for (const auto* batch : {&*a, &*b}) {
    EXPECT_EQ(batch->FirstTick.String(), "150");
    EXPECT_EQ(batch->LastTick.String(), "250");
    EXPECT_TRUE(batch->SendToReceiver);
    EXPECT_FALSE(batch->DatabaseReadOnly);
    EXPECT_EQ(batch->Events.back().DatabaseName, "shop");
    EXPECT_EQ(batch->Events.back().Type, 2300);
  }
  // One event read off the wire, shared by both batches.
  EXPECT_EQ(&a->Events[1], &b->Events[0]);

  // Nothing new: each listener hears once that the events stopped.
  for (Listening* l : {&low, &high}) {
    auto empty = Next(*l);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Events.empty());
    EXPECT_TRUE(empty->SendToReceiver);
    EXPECT_TRUE(empty->FirstTick.empty() && empty->LastTick.empty());
  }

  // A later write reaches both, from the position they share now.
  ASSERT_NO_FATAL_FAILURE(Insert("shop", "orders", 1));
  for (Listening* l : {&low, &high}) {
    auto next = Next(*l);
    ASSERT_TRUE(next);
    EXPECT_EQ(Ticks(*next), (std::vector<std::string>{"251"}));
  }

  auto requests = wal_->Requests();
  ASSERT_GE(requests.size(), 3u);
  // The first request asks from the lowest tick, afresh.
  EXPECT_EQ(requests[0].from, "100");
  EXPECT_EQ(requests[0].last_scanned, "");
  EXPECT_EQ(requests[0].server_id, kServerID);
  // The next one goes on from the last event with the server's last-scanned value.
  EXPECT_EQ(requests[1].from, "250");
  EXPECT_EQ(requests[1].last_scanned, "250");
  // After an empty answer, from the last tick the server scanned.
  EXPECT_EQ(requests[2].from, "250");
  EXPECT_EQ(requests[2].last_scanned, "");
}

TEST_F(LoggerMonitorOnEmulatedWAL, ALostPositionEndsEveryListenerWithWALLockExpired) {
  struct Case {
    const char* name;
    size_t wal_keep;
    std::function<void(emulator::Cluster&, const emulator::ServerInfo&)> lose;
  };
  const std::vector<Case> cases = {
      {"the tail is answered 405", 1'000'000,
       [](emulator::Cluster& c, const emulator::ServerInfo& s) {
         emulator::Faults f;
         f.status_prefix = "/_db/shop/_api/wal/tail";
         f.prefix_status = 405;
         ASSERT_TRUE(c.SetFaults(s.id, f));
       }},
      // The server keeps the last 50 events: tick 100 is gone.
      {"frompresent false", 50, [](emulator::Cluster&, const emulator::ServerInfo&) {}},
      {"the database is dropped", 1'000'000,
       [](emulator::Cluster& c, const emulator::ServerInfo&) {
         ASSERT_EQ(c.data().DropDatabase("shop").status, 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartCluster(c.wal_keep));
    ASSERT_NO_FATAL_FAILURE(OrderAt(150));
    ASSERT_NO_FATAL_FAILURE(OrderAt(250));
    ASSERT_NO_FATAL_FAILURE(c.lose(*cluster_, dbserver_));
    for (Listening* l : ListenAll({"100", "200"})) {
      auto r = Finished(*l);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrWALLockExpired)) << r.error().Text();
      EXPECT_EQ(Cause(r.error()).Text(), "WAL lock expired");
      // No batch came before the end, and the queue is closed.
      EXPECT_EQ(l->queue->Size(), 0u);
      EXPECT_TRUE(l->queue->Closed());
    }
    ASSERT_FALSE(wal_->Requests().empty());
    EXPECT_EQ(wal_->Requests()[0].from, "100");
    TearDown();
    listening_.clear();
    mode_ = std::make_shared<ServerMode>();
    cluster_.reset();
  }
}

}  // namespace
}  // namespace vivodareze::services::cluster
