// The write-ahead-log apply against an emulated target, through a writer
// that records its calls: the grouping of stores and removals, the
// truncation, skipped events, the in-sync flag, the time-outs and a write
// that fails for good.
#include "tasks/shard/wal_apply.h"

#include <gtest/gtest.h>

#include "tasks/shard/metrics.h"
#include "tasks/shard/testing/chunk_action_target.h"

namespace vivodareze::tasks::shard {
namespace wal_apply_test {

namespace sdb = ::vivodareze::sorveldb;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::EmulatedTarget;
using testing::RecordingRestorer;
using testing::TargetHost;
using Events = std::vector<sdb::LoggerEvent>;

// Data stays empty for a truncation, whose key is not read.
sdb::LoggerEvent Event(int64_t type, std::string data = "") {
  sdb::LoggerEvent e;
  e.Type = type;
  e.Data = std::move(data);
  return e;
}
sdb::LoggerEvent Store(const std::string& key, const std::string& rev = "1") {
  return Event(kEventInsert, fmt::format(R"({{"_key":"{}","_id":"orders/{}","_rev":"{}"}})", key, key, rev));
}
// The revision differs from the "1" of the stored documents on purpose or not without effect: the
// apply takes only the key from a removal.
sdb::LoggerEvent Remove(const std::string& key) {
  return Event(kEventRemove, fmt::format(R"({{"_key":"{}","_rev":"9"}})", key));
}
sdb::LoggerEvent Truncate() { return Event(kEventTruncate); }

// Runs the apply against a host whose writer records each call, so the tests can check both the
// calls made and the documents left in the target.
class WALApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = EmulatedTarget::Start({});
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    target_ = std::move(*t);
    host_ = std::make_unique<TargetHost>(*target_, target_->Shards().at(0), RealClock());
    // A starting state that differs from the 9999 of a failed host, so the tests can tell whether
    // a write has failed the machine.
    host_->SetState(4);
    host_->SetRestorer(recorder_);
  }

  // The default size of 1000 bytes is less than one block of 4096, so it adds nothing to the
  // time-out and small batches get the minimum of 60 s.
  Result<void> Apply(const Events& events, bool read_only = false, int64_t size = 1000, Time fetched = Time{}) {
    return processLoggerEvents(ctx_, *host_, services::cluster::LoggerEvents(events), read_only, size, fetched);
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<EmulatedTarget> target_;
  std::unique_ptr<TargetHost> host_;
  std::shared_ptr<RecordingRestorer> recorder_ = std::make_shared<RecordingRestorer>();
};

TEST_F(WALApplyTest, NeighbouringWritesOfOneKindGoOutAsOneCallInTheOrderOfTheEvents) {
  struct Case {
    std::string name;
    Events events;
    std::vector<std::string> calls;
    std::map<std::string, std::string> after;  // the target's documents, from {x}
  };
  // In the last case the events without a usable key and the one of type 1234 are dropped before
  // they reach the pending lists. They do not split a run, so a and b still go out in one call.
  const Case cases[] = {
      {"store a, b, remove c, store d",
       {Store("a"), Store("b"), Remove("c"), Store("d")},
       {"restore(a,b)", "remove(c)", "restore(d)"},
       {{"a", "1"}, {"b", "1"}, {"d", "1"}, {"x", "1"}}},
      {"truncate between stores",
       {Store("a"), Store("b"), Truncate(), Store("d")},
       {"restore(a,b)", "truncate()", "restore(d)"},
       {{"d", "1"}}},
      {"removals before a truncate",
       {Remove("x"), Remove("c"), Truncate()},
       {"remove(x,c)", "truncate()"},
       {}},
      {"a replace is a store; unreadable keys and unknown types are skipped",
       {Store("a"), Event(2300, R"({"_rev":"1"})"), Event(2301, R"({"_key":"b","_id":"orders/b","_rev":"2"})"),
        Event(2302, "[1]"), Event(1234, R"({"_key":"c"})"), Event(2302, R"({"_key":7})"), Remove("x")},
       {"restore(a,b)", "remove(x)"},
       {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(target_->Insert(R"([{"_key":"x","_id":"orders/x","_rev":"1"}])").has_value());
    // A new recorder for each case, so that its summary holds only the calls of that case.
    recorder_ = std::make_shared<RecordingRestorer>();
    host_->SetRestorer(recorder_);
    auto r = Apply(c.events);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(recorder_->Summary(), c.calls);
    EXPECT_EQ(target_->AllDocuments(), c.after);
    EXPECT_TRUE(host_->failures().empty());
    // Empties the target for the next case, which then starts from x alone. It comes after the
    // checks, as it adds a call to the recorder.
    ASSERT_TRUE(Apply({Truncate()}).has_value());
  }
}

TEST_F(WALApplyTest, AnEmptyBatchFromAReadOnlyDatabaseSetsInSyncAndAnyOtherBatchClearsItFirst) {
  struct Case {
    bool before;
    Events events;
    bool read_only;
    // The changes of the flag made by the batch itself. The list is empty when the flag already
    // has the right value, as the host is told only of a change.
    std::vector<bool> changes;
  };
  const Case cases[] = {
      {false, {}, true, {true}},
      {true, {}, true, {}},
      {true, {}, false, {false}},
      {true, {Store("a")}, true, {false}},
      {false, {Store("a")}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "in sync " << c.before << ", events " << c.events.size() << ", read-only "
                                      << c.read_only);
    host_ = std::make_unique<TargetHost>(*target_, target_->Shards().at(0), RealClock());
    host_->SetRestorer(recorder_);
    if (c.before) host_->changeInSync(true);
    std::vector<bool> in_sync_at_write;
    // Notes the flag at the moment of each write, which shows the order of clearing and writing
    // that the end state cannot show.
    recorder_->OnCall([&](const RecordingRestorer::Call&) { in_sync_at_write.push_back(host_->isInSync()); });
    ASSERT_TRUE(Apply(c.events, c.read_only).has_value());
    std::vector<bool> changes = host_->inSyncChanges();
    // Drops the change made above to prepare the case.
    if (c.before) changes.erase(changes.begin());
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(host_->isInSync(), c.events.empty() && c.read_only);
    // Cleared before anything was written.
    for (bool b : in_sync_at_write) EXPECT_FALSE(b);
  }
}

// The date tells a barrier from which read of the source's log on the shard
// holds every write: it follows the latest in-sync batch that read the log
// to its end, and falls with the flag.
TEST_F(WALApplyTest, AnInSyncBatchDatesTheFlagByItsFetch) {
  // Any time but zero will do, since zero stands for a fetch that did not read the log to its end.
  const Time t1 = Time{} + std::chrono::hours(500000);
  const Time t2 = t1 + seconds(2);
  struct Step {
    const char* what;
    Events events;
    bool read_only;
    Time fetched;
    bool in_sync;
    Time at;
  };
  // The steps build on each other: they run on one host, and each finds the flag and the date the
  // one before has left.
  const Step steps[] = {
      {"in sync from a fetch that read to the end", {}, true, t1, true, t1},
      {"a later one moves the date", {}, true, t2, true, t2},
      {"one that did not read to the end leaves no date", {}, true, Time{}, true, Time{}},
      {"dated again", {}, true, t1, true, t1},
      {"events clear flag and date", {Store("a")}, true, t2, false, Time{}},
      {"a writable source's empty batch dates nothing", {}, false, t2, false, Time{}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(Apply(s.events, s.read_only, 1000, s.fetched).has_value());
    EXPECT_EQ(host_->isInSync(), s.in_sync);
    EXPECT_EQ(host_->inSyncAt(), s.at);
  }
}

TEST_F(WALApplyTest, AStoreThatFailsForGoodFailsTheShardAndNothingAfterItIsApplied) {
  ManualClock clock;
  ctx_ = Context::Background(clock);
  recorder_->FailAll("restore", New("coordinator gone"));
  Result<void> r;
  // Store a pushes out the removal of x, and b joins a. Remove c then pushes out restore(a,b),
  // which fails for good, so the loop ends before store d.
  Duration took = testing::RunAdvancing(clock, seconds(60), [&] { r = Apply({Remove("x"), Store("a"), Store("b"), Remove("c"), Store("d")}); });

  // The failure is the shard's, not a restart.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(host_->failures(), (std::vector<std::string>{"Failed to restore documents: coordinator gone"}));
  EXPECT_EQ(host_->state(), 9999);
  std::vector<std::string> summary = recorder_->Summary();
  // The removal and at least two attempts at the restore.
  ASSERT_GE(summary.size(), 3u);
  EXPECT_EQ(summary[0], "remove(x)");
  // Every retry sends the same full run, and neither remove(c) nor restore(d) may appear.
  for (size_t i = 1; i < summary.size(); ++i) EXPECT_EQ(summary[i], "restore(a,b)");
  // Each attempt had a minute; the retry ran for at least two.
  EXPECT_EQ(recorder_->Calls()[1].timeout, seconds(60));
  EXPECT_GE(took, seconds(120));
  EXPECT_LE(took, seconds(120 + 60));
}

TEST_F(WALApplyTest, AWriteCutShortByTheEndOfTheTaskIsNoFailureOfTheShard) {
  // The task is stopped while the batch is written: the write answers the
  // cancellation. The batch is not applied, so it must not count as done,
  // nor as the shard's failure.
  CancelScope task(WithCancel(Context::Background()));
  ctx_ = task.ctx();
  recorder_->FailAll("restore", Wrap(ErrCanceled, "Request context canceled"));
  // Cancels from within the write, so the context is already done when the apply looks at why the
  // write failed.
  recorder_->OnCall([&](const RecordingRestorer::Call&) { task.Cancel(); });
  auto r = Apply({Store("a"), Store("b"), Remove("c")});
  // Unlike a write that is refused for good, this one must answer an error, or the caller would
  // take the batch as applied.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Cause(r.error()), ErrCanceled) << r.error().Text();
  EXPECT_TRUE(host_->failures().empty());
  EXPECT_EQ(host_->state(), 4);
  // One attempt only: the cancelled context ends the retry, and the removal of c is not sent.
  EXPECT_EQ(recorder_->Summary(), (std::vector<std::string>{"restore(a,b)"}));
}

TEST_F(WALApplyTest, FailedRemovalsAndTruncationsFailTheShardWithTheirOwnReasons) {
  struct Case {
    std::string op;
    Events events;
    std::string reason;
    // Time-out expected for one attempt: a single removal computes to 25 ms and is raised to 60 s,
    // and a truncation gets half of its 120 s.
    Duration attempt;
  };
  // The store behind each failing write must not go out. After the removal it is still added to
  // the pending list, but the closing flush skips it; after the truncation the loop ends before
  // reaching it.
  const Case cases[] = {
      {"remove", {Remove("x"), Store("a")}, "Failed to remove documents: coordinator gone", seconds(60)},
      {"truncate", {Truncate(), Store("a")}, "Failed to truncate collection: coordinator gone", seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ManualClock clock;
    ctx_ = Context::Background(clock);
    // A new host for each case, because the one before has been failed.
    host_ = std::make_unique<TargetHost>(*target_, target_->Shards().at(0), RealClock());
    recorder_ = std::make_shared<RecordingRestorer>();
    host_->SetRestorer(recorder_);
    recorder_->FailAll(c.op, New("coordinator gone"));
    Result<void> r;
    testing::RunAdvancing(clock, c.attempt, [&] { r = Apply(c.events); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(host_->failures(), (std::vector<std::string>{c.reason}));
    auto calls = recorder_->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].timeout, c.attempt);
    for (const auto& call : calls) EXPECT_EQ(call.op, c.op);
  }
}

TEST_F(WALApplyTest, WritesAreTimedByTheAmountOfData) {
  ManualClock clock;
  ctx_ = Context::Background(clock);
  // 3000 removals: 75 s an attempt.
  Events removals;
  // No store comes in between, so all 3000 removals form one run and one call.
  for (int i = 0; i < 3000; ++i) removals.push_back(Remove(fmt::format("k{}", i)));
  ASSERT_TRUE(Apply(removals).has_value());
  // 100 stores in a message of 40 KiB: 6 s, raised to 60 s.
  Events stores;
  for (int i = 0; i < 100; ++i) stores.push_back(Store(fmt::format("k{}", i)));
  // 100 * 50 ms for the documents and 10 * 100 ms for the ten blocks of 4096 bytes.
  ASSERT_TRUE(Apply(stores, false, 40 * 1024).has_value());
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The writer sees the time-out only through the context of the attempt. On a manual clock that
  // stands still it can be compared exactly.
  EXPECT_EQ(calls[0].timeout, seconds(75));
  EXPECT_EQ(calls[1].timeout, seconds(60));
}

TEST(WALApplyTimeoutTest, TimeOutsFollowTheirFormulas) {
  struct Case {
    int64_t documents;
    int64_t bytes;
    Duration want;
  };
  // The fifth case computes to 2000 s + 4096 * 100 ms = 2409.6 s at about 419 bytes a document, so
  // it is cut to 30 min. The sixth reaches 4883.3 s through its bytes alone and gets the longer
  // limit for its large documents.
  const Case restores[] = {
      {100, 40 * 1024, seconds(60)},                           // 6 s computed
      {1000, 0, seconds(60)},                                  // 50 s computed
      {2000, 0, seconds(100)},                                 // kept
      {20000, 8 << 20, milliseconds(1'204'800)},               // about 20 min, kept
      {40000, 16 << 20, minutes(30)},                          // above 30 min, small documents
      {10, 200'000'000, minutes(60)},                          // 20 MB a document
      {0, int64_t{1} << 40, minutes(30)},                      // no documents: never large ones
  };
  for (const auto& c : restores) {
    EXPECT_EQ(createRestoreTimeout(c.documents, c.bytes), c.want) << c.documents << " documents in " << c.bytes;
  }
  // The byte count is not used for removals. 2000 of them compute to 50 s and are raised, 100000
  // to 2500 s and are cut.
  const Case removals[] = {
      {0, 0, seconds(60)}, {2000, 0, seconds(60)}, {3000, 0, seconds(75)}, {100000, 0, minutes(30)},
  };
  for (const auto& c : removals) EXPECT_EQ(createRemoveTimeout(c.documents), c.want) << c.documents;
}

TEST_F(WALApplyTest, ACollectionThatCannotBeOpenedAsksForARestartAndWritesNothing) {
  host_->changeInSync(true);
  // An error before the first write is returned to the caller as it is, and the host is not
  // failed.
  host_->SetOpenCollectionError(New("database gone"));
  auto r = Apply({Store("a")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "database gone");
  EXPECT_TRUE(recorder_->Calls().empty());
  EXPECT_TRUE(host_->failures().empty());
}

TEST_F(WALApplyTest, WritesAreCounted) {
  // The counters are shared with the other tests of the process, so only the difference to the
  // values read here is checked.
  const double restored = RestoredDocumentsCounter().Value();
  const double removed = RemovedDocumentsCounter().Value();
  const double truncated = TruncatedCollectionsCounter().WithLabelValues({"wal"}).Value();
  // Goes out as restore(a,b), remove(a), truncate() and restore(c): three documents stored, one
  // removed, one truncation. The truncation does not count the documents it drops as removed.
  ASSERT_TRUE(Apply({Store("a"), Store("b"), Remove("a"), Truncate(), Store("c")}).has_value());
  EXPECT_EQ(RestoredDocumentsCounter().Value() - restored, 3);
  EXPECT_EQ(RemovedDocumentsCounter().Value() - removed, 1);
  EXPECT_EQ(TruncatedCollectionsCounter().WithLabelValues({"wal"}).Value() - truncated, 1);
}

}  // namespace wal_apply_test
}  // namespace vivodareze::tasks::shard
