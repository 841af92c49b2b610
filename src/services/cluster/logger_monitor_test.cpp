#include "services/cluster/logger_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/sorveldb/replication.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "services/cluster/errors.h"

namespace vivodareze::services::cluster {
namespace {

namespace sdb = ::vivodareze::sorveldb;
using sdb::Tick;

struct WALRequest {
  int64_t server_id = 0;
  std::string from;
  std::string last_scanned;
  int chunk_size = 0;
  Duration time_left{};
};

// A DB server whose WAL answers are scripted by the test, one per request.
class ScriptedWAL : public WALSource {
 public:
  explicit ScriptedWAL(Clock& clock) : clock_(clock) {}

  Channel<WALRequest> requests{64};
  Channel<Result<sdb::WALTailResult>> answers{64};

  Result<sdb::WALTailResult> WALTail(const Context& ctx, int64_t server_id, const std::string&, const Tick& from,
                                     const Tick& last_scanned, int chunk_size) {
    WALRequest req{server_id, from.String(), last_scanned.String(), chunk_size, {}};
    if (auto d = ctx.Deadline()) req.time_left = *d - clock_.Now();
    requests.Send(Context::Background(), req);
    auto got = answers.Recv(ctx);
    if (got.status != RecvStatus::kValue) return Failure(ctx.Err());
    return std::move(*got.value);
  }

  Result<sdb::WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id, const std::string& database,
                                          const Tick& from, const Tick& last_scanned, int chunk_size,
                                          const sdb::EventCallback& on_event) override {
    auto tail = WALTail(ctx, server_id, database, from, last_scanned, chunk_size);
    if (!tail) return Failure(tail.error());
    for (auto& e : tail->Events) VZ_TRY(on_event(std::move(e)));
    return tail->Headers;
  }

 private:
  Clock& clock_;
};

class FakeMode : public StatusChecker {
 public:
  ServerModeState GetServerMode() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Set(std::string mode, Time at) {
    std::lock_guard lock(mu_);
    state_ = {std::move(mode), at};
  }

 private:
  mutable std::mutex mu_;
  ServerModeState state_;
};

sdb::LoggerEvent Ev(const std::string& tick, const std::string& cuid = "c1", int type = 2300) {
  sdb::LoggerEvent e;
  e.Tick = Tick(tick);
  e.Type = type;
  e.DatabaseName = "db";
  e.CollectionUID = cuid;
  e.Data = R"({"_key":"k)" + tick + R"("})";
  return e;
}

Result<sdb::WALTailResult> Answer(std::vector<sdb::LoggerEvent> events, int64_t last_scanned, bool check_more = false,
                                  bool from_present = true) {
  sdb::WALTailResult r;
  r.Events = std::move(events);
  r.Headers = {from_present, check_more, last_scanned};
  return r;
}

bool KeepAll(const sdb::LoggerEvent&) { return true; }

struct Listening {
  std::shared_ptr<LoggerEventBatchQueue> queue;
  CancelScope scope;
  std::future<Result<void>> done;
};

class LoggerMonitorTest : public ::testing::Test {
 protected:
  LoggerMonitorTest() { Reset(); }

  // A fresh monitor over a fresh WAL (earlier listeners must have ended).
  void Reset(LoggerMonitor::ThreadStarter start_thread = nullptr) {
    monitor_.reset();
    wal_ = std::make_shared<ScriptedWAL>(clock_);
    mode_->Set("default", clock_.Now());
    LoggerMonitorOptions o;
    o.clock = &clock_;
    o.wal = wal_;
    o.status = mode_;
    o.chunk_size = 655360;
    o.dbserver = "PRMR-1";
    o.database = "db";
    o.start_thread = std::move(start_thread);
    monitor_ = std::make_unique<LoggerMonitor>(o);
  }
  ~LoggerMonitorTest() override {
    for (auto& l : listening_) l->scope.Cancel();
    for (auto& l : listening_) {
      if (l->done.valid()) l->done.wait();
    }
    monitor_.reset();
  }

  Listening& Listen(const std::string& from, LoggerEventPredicate filter = KeepAll, size_t capacity = 8,
                    int64_t server_id = 7) {
    auto l = std::make_unique<Listening>(Listening{std::make_shared<LoggerEventBatchQueue>(capacity),
                                                   CancelScope(WithCancel(Context::Background(clock_))), {}});
    l->done = std::async(std::launch::async, [this, ctx = l->scope.ctx(), q = l->queue, from, filter, server_id] {
      return monitor_->Listen(ctx, server_id, Tick(from), filter, q);
    });
    listening_.push_back(std::move(l));
    return *listening_.back();
  }

  // The monitor's next WAL request. The clock moves on in small steps while
  // none comes, to carry the loop over its waits.
  WALRequest NextRequest() {
    for (int i = 0; i < 20000; ++i) {
      if (auto r = wal_->requests.TryRecv(); r && r->value) return *r->value;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 5 == 4) clock_.Advance(milliseconds(100));
    }
    ADD_FAILURE() << "no WAL request";
    return {};
  }

  // Answers the pending request and waits until the pass has ended (the next
  // request came), so every batch of that answer is in its queue.
  WALRequest Reply(Result<sdb::WALTailResult> answer) {
    wal_->answers.Send(Context::Background(), std::move(answer));
    return NextRequest();
  }

  // Answers empty until every listener got its first batch (so the loop
  // serves them all), then empties their queues. Answers the pending request.
  WALRequest ServeAll(std::initializer_list<Listening*> ls) {
    auto req = NextRequest();
    auto waiting = [&] {
      for (auto* l : ls) {
        if (l->queue->Size() == 0) return true;
      }
      return false;
    };
    while (waiting()) req = Reply(Answer({}, 0));
    for (auto* l : ls) {
      while (Take(*l)) {
      }
    }
    return req;
  }

  static std::optional<LoggerEventBatch> Take(Listening& l) {
    auto r = l.queue->TryRecv();
    if (!r || !r->value) return std::nullopt;
    return std::move(*r->value);
  }

  static std::vector<std::string> Ticks(const LoggerEventBatch& b) {
    std::vector<std::string> out;
    for (const auto& e : b.Events) out.push_back(e.Tick.String());
    return out;
  }

  static Result<void> Finished(Listening& l) {
    if (l.done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "listener did not end";
      return Ok();
    }
    return l.done.get();
  }

  ManualClock clock_;
  std::shared_ptr<ScriptedWAL> wal_ = std::make_shared<ScriptedWAL>(clock_);
  std::shared_ptr<FakeMode> mode_ = std::make_shared<FakeMode>();
  std::unique_ptr<LoggerMonitor> monitor_;
  std::vector<std::unique_ptr<Listening>> listening_;
};

TEST_F(LoggerMonitorTest, RefusesListenersWithoutFilterOrWithAnotherServerID) {
  auto r = monitor_->Listen(Context::Background(), 7, Tick("1"), nullptr, std::make_shared<LoggerEventBatchQueue>(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "filter must be provided to the logger monitor listener");

  Listen("1");
  NextRequest();
  auto other = monitor_->Listen(Context::Background(), 8, Tick("1"), KeepAll, std::make_shared<LoggerEventBatchQueue>(1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "failed to add a new listener: invalid serverID: required=7, got=8");
}

TEST_F(LoggerMonitorTest, FansOneAnswerOutFromTheLowestTickAndSharesEventBodies) {
  auto& low = Listen("100");
  auto& high = Listen("200");
  auto req = ServeAll({&low, &high});
  EXPECT_EQ(req.from, "100");
  EXPECT_EQ(req.server_id, 7);
  EXPECT_EQ(req.chunk_size, 655360);
  EXPECT_EQ(req.last_scanned, "");

  auto next = Reply(Answer({Ev("150"), Ev("250")}, 260));
  auto a = Take(low);
  auto b = Take(high);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Ticks(*a), (std::vector<std::string>{"150", "250"}));
  EXPECT_EQ(Ticks(*b), (std::vector<std::string>{"250"}));
  for (const auto* batch : {&*a, &*b}) {
    EXPECT_EQ(batch->FirstTick.String(), "150");
    EXPECT_EQ(batch->LastTick.String(), "250");
    EXPECT_TRUE(batch->SendToReceiver);
    EXPECT_FALSE(batch->DatabaseReadOnly);
  }
  // One copy of the event, shared by both batches.
  EXPECT_EQ(&a->Events[1], &b->Events[0]);
  EXPECT_TRUE(a->Events.SharesFetchWith(b->Events));
  // Both listeners are at 250 now; the server's last-scanned value follows.
  EXPECT_EQ(next.from, "250");
  EXPECT_EQ(next.last_scanned, "260");
}

TEST_F(LoggerMonitorTest, FilteredBatchesKeepTheirOwnEventsInLogOrder) {
  // Kept events with gaps between them, before and after the listener's
  // start, and a batch that keeps everything next to one that keeps nothing.
  auto keep = [](const sdb::LoggerEvent& e) { return e.CollectionUID == "keep"; };
  auto& all = Listen("100");
  auto& from_start = Listen("100", keep);
  auto& later = Listen("320", keep);
  auto& none = Listen("100", [](const sdb::LoggerEvent&) { return false; });
  ServeAll({&all, &from_start, &later, &none});
  (void)Reply(Answer({Ev("300", "keep"), Ev("310", "other"), Ev("320", "keep"), Ev("330", "keep"), Ev("340", "other"),
                      Ev("350", "keep")},
                     360));
  auto a = Take(all), f = Take(from_start), l = Take(later), n = Take(none);
  ASSERT_TRUE(a && f && l && n);
  EXPECT_EQ(Ticks(*a), (std::vector<std::string>{"300", "310", "320", "330", "340", "350"}));
  EXPECT_EQ(Ticks(*f), (std::vector<std::string>{"300", "320", "330", "350"}));
  EXPECT_EQ(Ticks(*l), (std::vector<std::string>{"330", "350"}));
  EXPECT_TRUE(n->Events.empty());
  EXPECT_EQ(f->Events.back().Tick.String(), "350");
  EXPECT_EQ(&f->Events[1], &a->Events[2]);
  EXPECT_EQ(&l->Events[0], &f->Events[2]);
}

TEST_F(LoggerMonitorTest, SendToReceiverRules) {
  auto& l = Listen("100", [](const sdb::LoggerEvent& e) { return e.CollectionUID == "keep"; });
  NextRequest();
  struct Step {
    const char* what;
    std::vector<sdb::LoggerEvent> events;
    int64_t last_scanned;
    const char* mode;  // set before the answer; nullptr keeps it
    bool sent;
    bool to_receiver;
    size_t kept;
    bool read_only;
    const char* next_from;
  };
  const std::vector<Step> steps = {
      {"first answer without events reaches the receiver", {}, 0, nullptr, true, true, 0, false, "100"},
      {"second empty answer sends nothing", {}, 0, nullptr, false, false, 0, false, "100"},
      {"kept event", {Ev("110", "keep")}, 120, nullptr, true, true, 1, false, "110"},
      {"all filtered right after events", {Ev("130", "other")}, 140, nullptr, true, true, 0, false, "130"},
      {"all filtered again", {Ev("150", "other")}, 160, nullptr, true, false, 0, false, "150"},
      {"listener already at the last tick", {Ev("140", "keep"), Ev("150", "keep")}, 160, nullptr, false, false, 0,
       false, "150"},
      {"empty answer moves from to last scanned minus one", {}, 500, nullptr, false, false, 0, false, "499"},
      {"mode change sends an empty batch", {}, 0, "readonly", true, true, 0, true, "499"},
      {"filtered events after a mode change", {Ev("600", "other")}, 0, "default", true, true, 0, false, "600"},
      {"kept event", {Ev("610", "keep")}, 0, nullptr, true, true, 1, false, "610"},
      {"empty answer after events", {}, 0, nullptr, true, true, 0, false, "610"},
  };
  std::string mode = "default";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.mode) {
      // The pending request read the mode before it was sent; the change
      // counts from the next one. An empty answer read under a read-only
      // mode still reaches the listener, dated (see the test below).
      const bool was_read_only = mode == "readonly";
      mode = s.mode;
      mode_->Set(s.mode, clock_.Now());
      (void)Reply(Answer({}, 0));
      ASSERT_EQ(Take(l).has_value(), was_read_only);
    }
    auto next = Reply(Answer(s.events, s.last_scanned));
    auto b = Take(l);
    ASSERT_EQ(b.has_value(), s.sent);
    if (b) {
      EXPECT_EQ(b->SendToReceiver, s.to_receiver);
      EXPECT_EQ(b->Events.size(), s.kept);
      EXPECT_EQ(b->DatabaseReadOnly, s.read_only);
      if (s.events.empty()) { EXPECT_TRUE(b->FirstTick.empty() && b->LastTick.empty()); }
    }
    EXPECT_EQ(next.from, s.next_from);
  }
}

// While the cluster is read-only, each fetch that read the log to its end
// reaches every listener, also one it has nothing for, dated by the fetch's
// start: a receiver's proof that it holds every write made before then.
TEST_F(LoggerMonitorTest, ReadOnlyFetchesThatReadToTheEndReachEveryListenerDated) {
  auto& low = Listen("100");
  auto& past = Listen("900");
  ServeAll({&low, &past});
  // A batch as the test sees it: events kept, dated, read-only.
  struct Seen {
    size_t kept;
    bool dated;
    bool read_only;
    bool operator==(const Seen&) const = default;
  };
  // Each answer goes to the request asked during the reply before it, which
  // read the mode then; a date is that request's start.
  Time asked_from = clock_.Now();
  mode_->Set("readonly", clock_.Now());
  (void)Reply(Answer({}, 0));  // asked under the old mode: nothing
  Time asked_to = clock_.Now();
  auto drain = [&](Listening& l) {
    std::vector<Seen> out;
    while (auto b = Take(l)) {
      EXPECT_TRUE(b->SendToReceiver);
      if (b->Fetched != Time{}) {
        EXPECT_GE(b->Fetched, asked_from);
        EXPECT_LE(b->Fetched, asked_to);
      }
      out.push_back({b->Events.size(), b->Fetched != Time{}, b->DatabaseReadOnly});
    }
    return out;
  };
  EXPECT_TRUE(drain(low).empty() && drain(past).empty());
  struct Step {
    const char* what;
    std::vector<sdb::LoggerEvent> events;
    bool check_more;
    const char* mode;  // set before the answer: read by the request after it
    std::vector<Seen> low, past;
  };
  const Step steps[] = {
      {"the change to read-only", {}, false, nullptr, {{0, true, true}}, {{0, true, true}}},
      {"nothing new", {}, false, nullptr, {{0, true, true}}, {{0, true, true}}},
      {"events one listener is past", {Ev("150")}, false, nullptr, {{1, true, true}}, {{0, true, true}}},
      // Its batches are handed out while the next request runs: seen below.
      {"more to come", {}, true, nullptr, {}, {}},
      {"after an answer with more to come, which dates nothing", {}, false, nullptr,
       {{0, false, true}, {0, true, true}}, {{0, true, true}}},
      {"asked before the mode turns back", {}, false, "default", {{0, true, true}}, {{0, true, true}}},
      {"the change to writable", {}, false, nullptr, {{0, true, false}}, {{0, true, false}}},
      {"writable and nothing new", {}, false, nullptr, {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.mode) mode_->Set(s.mode, clock_.Now());
    const Time before = clock_.Now();
    (void)Reply(Answer(s.events, 0, s.check_more));
    if (!s.check_more) {
      EXPECT_EQ(drain(low), s.low);
      EXPECT_EQ(drain(past), s.past);
    }
    asked_from = before;
    asked_to = clock_.Now();
  }
}

TEST_F(LoggerMonitorTest, NoRequestBeforeTheServerModeIsKnown) {
  mode_->Set("", Time{});
  Listen("100");
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(wal_->requests.TryRecv().has_value());
  mode_->Set("default", clock_.Now());
  EXPECT_EQ(NextRequest().from, "100");
}

TEST_F(LoggerMonitorTest, LostPositionEndsEveryListenerWithWALLockExpired) {
  namespace v2 = ::vivodareze::quorvex::v2::sorveldb::shared;
  struct Case {
    const char* name;
    Result<sdb::WALTailResult> answer;
  };
  std::vector<Case> cases;
  for (int code : {400, 405, 500, 501}) {
    cases.push_back({"status", Failure(Wrap(MakeError<v2::SorvelError>(true, code, 0, "x"), "Stream failed"))});
  }
  cases.push_back({"frompresent false", Answer({Ev("150")}, 160, false, false)});
  cases.push_back({"database dropped", Failure(MakeError<v2::SorvelError>(true, 404, 1228, "no db"))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& a = Listen("100");
    auto& b = Listen("200");
    ServeAll({&a, &b});
    wal_->answers.Send(Context::Background(), c.answer);
    for (auto* l : {&a, &b}) {
      auto r = Finished(*l);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrWALLockExpired)) << r.error().Text();
      EXPECT_EQ(Cause(r.error()).Text(), "WAL lock expired");
      EXPECT_TRUE(l->queue->Closed());
    }
    listening_.clear();
    Reset();
  }
}

// A process at its limit of threads: the monitor's loop that cannot be made
// fails the listener that needed it; its hand-outs that cannot be made are
// tried again a second later. Neither ends the process.
TEST_F(LoggerMonitorTest, AThreadThatCannotBeMadeFailsTheListenerOrIsTriedAgain) {
  for (const int failing : {1, 2}) {  // 1: the loop's thread, 2: the hand-outs'
    SCOPED_TRACE(failing);
    auto starts = std::make_shared<std::atomic<int>>(0);
    Reset([starts, failing](std::function<void()> f) {
      if (++*starts == failing) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
      }
      return std::thread(std::move(f));
    });
    auto& l = Listen("100");
    if (failing == 1) {
      auto r = Finished(l);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("cannot start the logger monitor: no thread"), std::string::npos)
          << r.error().Text();
    } else {
      const auto started = clock_.Now();
      EXPECT_EQ(NextRequest().from, "100");
      EXPECT_GE(clock_.Now() - started, seconds(1)) << "tried again only after its pause";
      EXPECT_EQ(*starts, 3);
      EXPECT_NE(l.done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
      l.scope.Cancel();
      (void)Finished(l);
    }
    listening_.clear();
  }
}

TEST_F(LoggerMonitorTest, OtherFailuresAreRetriedWithoutEndingListeners) {
  namespace v2 = ::vivodareze::quorvex::v2::sorveldb::shared;
  auto& l = Listen("100");
  NextRequest();
  auto next = Reply(Failure(MakeError<v2::SorvelError>(true, 503, 0, "busy")));
  EXPECT_EQ(next.from, "100");
  EXPECT_NE(l.done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
}

TEST_F(LoggerMonitorTest, FetchTimeoutGrowsOnTimeoutsAndShrinksOnSuccess) {
  Listen("100");
  auto first = NextRequest();
  EXPECT_NEAR(std::chrono::duration<double>(first.time_left).count(), 300, 1);
  clock_.Advance(seconds(300));  // the fetch runs out of time
  auto second = NextRequest();
  EXPECT_NEAR(std::chrono::duration<double>(second.time_left).count(), 600, 1);
  clock_.Advance(seconds(600));
  auto third = NextRequest();
  EXPECT_NEAR(std::chrono::duration<double>(third.time_left).count(), 1200, 1);
  clock_.Advance(seconds(1200));  // doubling stops at 1200 s
  third = NextRequest();
  EXPECT_NEAR(std::chrono::duration<double>(third.time_left).count(), 1200, 1);
  double expected = 1200;
  for (int i = 0; i < 3; ++i) {
    expected = expected * 0.9;
    auto r = Reply(Answer({}, 0));
    EXPECT_NEAR(std::chrono::duration<double>(r.time_left).count(), expected, 1);
  }
  // Down to, never below, 300 s.
  for (int i = 0; i < 30; ++i) (void)Reply(Answer({}, 0));
  EXPECT_EQ(monitor_->FetchTimeout(), seconds(300));
}

TEST_F(LoggerMonitorTest, SlowListenerHoldsTheOthersAtMostTheSendLimit) {
  auto& slow = Listen("100", KeepAll, 1);
  auto& fast = Listen("100", KeepAll, 8);
  auto req = NextRequest();
  // Each listener's first batch (empty, to tell the receiver the mode) fills
  // the slow listener's only slot.
  while (slow.queue->Size() == 0 || fast.queue->Size() == 0) req = Reply(Answer({}, 0));
  ASSERT_TRUE(Take(fast));
  wal_->answers.Send(Context::Background(), Answer({Ev("150")}, 0, true));
  // The fetch deadline and the send limit wait.
  ASSERT_TRUE(clock_.AwaitTimers(2));
  clock_.Advance(seconds(119));
  EXPECT_NE(fast.done.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  // The send limit runs out within a few more seconds (the timer may have
  // been set a moment after the wait began).
  for (int i = 0; i < 130 && fast.done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    clock_.Advance(seconds(1));
  }
  for (auto* l : {&slow, &fast}) {
    auto r = Finished(*l);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrWALLockExpired)) << r.error().Text();
  }
}

// While the server says more is waiting, the next fetch is asked as soon as
// the answer is read, also while a listener that is behind holds up the
// hand-out of that answer; every listener still gets the batches in log order.
TEST_F(LoggerMonitorTest, NextFetchIsAskedWhileAListenerHoldsUpTheHandOut) {
  auto& slow = Listen("100", KeepAll, 1);
  auto& fast = Listen("100", KeepAll, 8);
  auto req = NextRequest();
  while (slow.queue->Size() == 0 || fast.queue->Size() == 0) req = Reply(Answer({}, 0));
  while (Take(fast)) {
  }
  // The slow listener's only slot is taken: this answer's hand-out waits.
  req = Reply(Answer({Ev("150")}, 151, true));
  EXPECT_EQ(req.from, "150");
  EXPECT_EQ(req.last_scanned, "151");
  wal_->answers.Send(Context::Background(), Answer({Ev("160")}, 161));
  auto next = [](Listening& l) -> std::vector<std::string> {
    for (int i = 0; i < 10000; ++i) {
      if (auto b = Take(l)) return Ticks(*b);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no batch";
    return {};
  };
  EXPECT_EQ(next(slow), std::vector<std::string>{});  // the batch that filled the slot
  EXPECT_EQ(next(slow), std::vector<std::string>{"150"});
  EXPECT_EQ(next(slow), std::vector<std::string>{"160"});
  EXPECT_EQ(next(fast), std::vector<std::string>{"150"});
  EXPECT_EQ(next(fast), std::vector<std::string>{"160"});
  req = NextRequest();
  EXPECT_EQ(req.from, "160");
  EXPECT_EQ(req.last_scanned, "161");
}

TEST_F(LoggerMonitorTest, StopHandsTheErrorToEveryListenerAndALaterListenerRestartsTheMonitor) {
  const Error gone = Sentinel("server is gone");
  auto& a = Listen("100");
  NextRequest();
  monitor_->stop(gone);
  auto r = Finished(a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), gone));
  wal_->answers.Send(Context::Background(), Answer({}, 0));

  auto& b = Listen("300");
  auto req = NextRequest();
  while (req.from != "300") req = Reply(Answer({}, 0));
  EXPECT_EQ(req.from, "300");
  (void)b;
}

// A listener registered without a waiting caller takes its batches as a
// waiting one does; the monitor's error reaches it once, with its queue
// closed; one removed first hears nothing more.
TEST_F(LoggerMonitorTest, ARegisteredListenerIsToldTheMonitorsErrorOnceAndNothingAfterItsRemoval) {
  const Error gone = Sentinel("server is gone");
  std::mutex mu;
  std::vector<std::string> told;
  auto tell = [&](const char* who) {
    return [&, who](Error err) {
      std::lock_guard lock(mu);
      told.push_back(std::string(who) + ": " + err.Text());
    };
  };
  auto queue = std::make_shared<LoggerEventBatchQueue>(8);
  auto kept = monitor_->AddListener(7, Tick("100"), KeepAll, queue, tell("kept"));
  ASSERT_TRUE(kept) << kept.error().Text();
  auto removed_queue = std::make_shared<LoggerEventBatchQueue>(8);
  auto removed = monitor_->AddListener(7, Tick("100"), KeepAll, removed_queue, tell("removed"));
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(NextRequest().from, "100");
  Reply(Answer({Ev("150")}, 160));
  auto batch = queue->TryRecv();
  ASSERT_TRUE(batch && batch->value);
  EXPECT_EQ(Ticks(*batch->value), (std::vector<std::string>{"150"}));

  (*removed)->Remove();
  EXPECT_TRUE(removed_queue->Closed());
  monitor_->stop(gone);
  (*kept)->Remove();
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<std::string>{"kept: server is gone"}));
  EXPECT_TRUE(queue->Closed());
}

TEST(LoggerEventFilter, KeepsTheDatabaseCollectionAndAppliedKinds) {
  auto f = CreateLoggerEventFilter("db", "c1");
  struct Case {
    std::string db, cuid;
    int type;
    bool keep;
  };
  for (const auto& c : std::vector<Case>{{"db", "c1", 2300, true},
                                         {"db", "c1", 2302, true},
                                         {"db", "c1", 2004, true},
                                         {"db", "c1", 2303, false},
                                         {"db", "c1", 2001, false},
                                         {"db", "c2", 2300, false},
                                         {"other", "c1", 2300, false}}) {
    sdb::LoggerEvent e;
    e.DatabaseName = c.db;
    e.CollectionUID = c.cuid;
    e.Type = c.type;
    EXPECT_EQ(f(e), c.keep) << c.db << " " << c.cuid << " " << c.type;
  }
}

}  // namespace
}  // namespace vivodareze::services::cluster
