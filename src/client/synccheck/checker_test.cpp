// The engine against an in-process fake of the masters' checksum calls that
// records the calls in the order they are made.
#include "client/synccheck/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "client/status_error.h"

namespace vivodareze::client::synccheck {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One data center's inventory.
struct Inventory {
  explicit Inventory(std::string id) { dc.ID = std::move(id); }
  // Creates the database and the collection on first use and gives the shards the indexes 0 to
  // shards - 1. The shard IDs contain the data center's ID, such as "starget-c-0", so they differ
  // between data centers while the indexes match. Returning *this lets a test chain several calls
  // on one inventory.
  Inventory& Collection(const std::string& db, const std::string& col, int shards) {
    DataCenterCollectionResponse& c = dc.Databases[db].Collections[col];
    c.CollectionID = "id-" + col;
    for (int i = 0; i < shards; ++i) c.Shards[i].ID = "s" + dc.ID + "-" + col + "-" + std::to_string(i);
    return *this;
  }
  Inventory& View(const std::string& db, const std::string& view) {
    // operator[] alone creates the view with default fields, which is enough for it to exist in
    // the inventory.
    dc.Databases[db].Views[view];
    return *this;
  }
  // Sets the error beside the collections the database already has, so a test can show that the
  // error outweighs them.
  Inventory& Err(const std::string& db, const std::string& text) {
    dc.Databases[db].Err = text;
    return *this;
  }
  DataCenterResponse dc;
};

// Moves each dc out of its own copy of the list and keeps the order, which decides the reference.
DataCentersResponse DataCenters(std::vector<Inventory> list) {
  DataCentersResponse r;
  for (Inventory& i : list) r.DataCenters.push_back(std::move(i.dc));
  return r;
}

// Every shard of the reference data center's collections, as the local master lists them.
std::vector<ShardSyncInfo> LocalShards(const DataCentersResponse& dcs) {
  std::vector<ShardSyncInfo> out;
  // Applies the rule by which the merge picks its reference, the first data center with databases,
  // so that by default no shard of the reference is missing. When no data center has databases,
  // the list stays empty.
  auto reference = std::find_if(dcs.DataCenters.begin(), dcs.DataCenters.end(),
                                [](const DataCenterResponse& dc) { return !dc.Databases.empty(); });
  if (reference == dcs.DataCenters.end()) return out;
  for (const auto& [db, d] : reference->Databases) {
    for (const auto& [col, c] : d.Collections) {
      for (const auto& [index, s] : c.Shards) out.push_back(ShardSyncInfo{.Database = db, .Collection = col, .ShardIndex = index});
    }
  }
  return out;
}

// Answers every call with one checksum per data center, all equal, unless a
// call is given its own answer; records the calls and the time-outs sent.
class FakeChecksums final : public ChecksumMaster {
 public:
  using Answer = std::function<Result<ChecksumSynchronizationResponse>()>;

  Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context&, const std::string& db, const std::string& col, int index,
      const ChecksumSynchronizationRequestOptions& options) override {
    // The key is both the recorded call and the name under which Sums, Fail and Raw store an
    // answer. A test has to spell it exactly, as in "shard db/c/0": an unknown key raises no
    // complaint and simply leaves the default answer in place.
    std::string key = "shard " + db + "/" + col + "/" + std::to_string(index);
    return Call(key, options, [&](ChecksumSynchronizationResponse& r, const std::vector<std::string>& sums) {
      // Shard checksums are wrapped one by one in ShardChecksum, whereas indexes and views take
      // the strings as they are.
      std::vector<ShardChecksum> list;
      for (const std::string& s : sums) list.push_back({s});
      r.AddShardsChecksums(db, col, index, list);
    });
  }
  Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context&, const std::string& db, const std::string& col,
      const ChecksumSynchronizationRequestOptions& options) override {
    return Call("indexes " + db + "/" + col, options,
                [&](ChecksumSynchronizationResponse& r, const std::vector<std::string>& sums) {
                  r.AddIndexesChecksums(db, col, sums);
                });
  }
  Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context&, const std::string& db, const std::string& view,
      const ChecksumSynchronizationRequestOptions& options) override {
    return Call("view " + db + "/" + view, options,
                [&](ChecksumSynchronizationResponse& r, const std::vector<std::string>& sums) {
                  r.AddViewChecksums(db, view, sums);
                });
  }

  // The checksums a call answers (all data centers' in one list).
  void Sums(const std::string& key, std::vector<std::string> sums) { sums_[key] = std::move(sums); }
  // The failing call is still recorded, since Call notes the key before it looks for an error.
  void Fail(const std::string& key, Error err) { errors_[key] = std::move(err); }
  // Answers r untouched, so a default response stands for an answer that lacks the entry asked
  // for.
  void Raw(const std::string& key, ChecksumSynchronizationResponse r) { raw_[key] = std::move(r); }

  // Copies under the lock, so the result stays valid whatever calls follow.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Duration> timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

  // How many checksums a default answer holds. It must equal the number of data centers in the
  // check, as any other count makes the entries answered by default not in sync.
  size_t data_centers = 2;

 private:
  // Chooses the answer by precedence: an error, then a raw response, then the sums set for the
  // key, and last data_centers copies of "sum", which compare as equal. The add function writes
  // the chosen list into the entry of the caller's kind.
  Result<ChecksumSynchronizationResponse> Call(
      const std::string& key, const ChecksumSynchronizationRequestOptions& options,
      const std::function<void(ChecksumSynchronizationResponse&, const std::vector<std::string>&)>& add) {
    // Held for the whole call, because workers can enter at the same time and both the recording
    // and the lookups use the shared containers. Calls to the fake therefore run one after
    // another, even when the checker starts many at once.
    std::lock_guard lock(mu_);
    calls_.push_back(key);
    // Stored together with the key, so calls_ and timeouts_ keep the same length and order.
    timeouts_.push_back(options.Timeout);
    if (auto e = errors_.find(key); e != errors_.end()) return Failure(e->second);
    if (auto r = raw_.find(key); r != raw_.end()) return r->second;
    ChecksumSynchronizationResponse r;
    auto s = sums_.find(key);
    add(r, s != sums_.end() ? s->second : std::vector<std::string>(data_centers, "sum"));
    return r;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Duration> timeouts_;
  std::map<std::string, std::vector<std::string>> sums_;
  std::map<std::string, Error> errors_;
  std::map<std::string, ChecksumSynchronizationResponse> raw_;
};

class CheckerTest : public ::testing::Test {
 protected:
  // A check one request at a time, so that the order of calls is fixed.
  Result<DCSyncStatus> Check(const DataCentersResponse& dcs, std::optional<std::vector<ShardSyncInfo>> local = {}) {
    // Built anew for each call, so it picks up the fake_ and filter_ the test has set by then.
    SynchronizationChecker checker(fake_, seconds(90));
    checker.SetMaxConcurrentRequests(1);
    checker.SetClock(clock_);
    // With no filter set, the checker has to keep its own NilShardsFilter, because CheckSync
    // dereferences the pointer without a test.
    if (filter_) checker.SetShardFilter(filter_);
    checker.SetProgressCallback([this](int a, int b, int c, int d) {
      // The callback can run on worker threads, hence the lock. Reports pile up in progress_ when
      // one test calls Check several times.
      std::lock_guard lock(mu_);
      progress_.push_back({a, b, c, d});
    });
    // No list means that every shard of the reference is synchronized locally. A given list is
    // taken literally, so an empty one would leave all of them turned off.
    return checker.CheckSync(ctx_, dcs, local ? *local : LocalShards(dcs));
  }

  std::shared_ptr<FakeChecksums> fake_ = std::make_shared<FakeChecksums>();
  std::shared_ptr<const ShardFilter> filter_;
  Context ctx_ = Context::Background();
  // Still: every request takes no time.
  ManualClock clock_{Time(seconds(1'700'000'000))};
  std::mutex mu_;
  std::vector<std::array<int, 4>> progress_;
};

// The maps iterate in name order, so with a single worker the sequence is fixed: the view, the
// indexes and two shards of a, then the indexes and the shard of b.
TEST_F(CheckerTest, SameDataEverywhereViewsFirstThenIndexesAndShardsPerCollection) {
  auto dcs = DataCenters({Inventory("target").Collection("db", "a", 2).Collection("db", "b", 1).View("db", "v"),
                          Inventory("source").Collection("db", "a", 2).Collection("db", "b", 1).View("db", "v")});
  auto status = Check(dcs);
  ASSERT_TRUE(status);
  EXPECT_THAT(fake_->calls(), ElementsAre("view db/v", "indexes db/a", "shard db/a/0", "shard db/a/1",
                                          "indexes db/b", "shard db/b/0"));
  // Taken from the options; the fake ignores the context, so the deadline set there is not tested.
  EXPECT_THAT(fake_->timeouts(), ::testing::Each(seconds(90)));
  // Zero means that none of the not-in-sync bits is set.
  EXPECT_EQ(status->AllInSync().value(), 0);
  const DatabaseSyncStatus& db = status->Databases.at("db");
  EXPECT_EQ(db.Collections.at("a").Shards.at(1).Message, "[{sum} {sum}]");
  EXPECT_TRUE(db.Collections.at("a").Shards.at(1).InSync);
  // Equality covers the delay too, which is zero here because clock_ stands still.
  EXPECT_EQ(db.Collections.at("a").Indexes, (IndexSyncStatus{true, "[sum sum]", Duration::zero()}));
  EXPECT_EQ(db.Views.at("v"), (ViewSyncStatus{true, "[sum sum]", Duration::zero()}));
  ASSERT_FALSE(progress_.empty());
  // The totals are 2 + 1 shards and one view, without the two indexes requests. This first report
  // is sent before any request; the last one below follows shard db/b/0.
  EXPECT_EQ(progress_.front(), (std::array<int, 4>{0, 3, 0, 1}));
  EXPECT_EQ(progress_.back(), (std::array<int, 4>{3, 3, 1, 1}));
}

// Differences of structure: what is marked, what is still fetched, and what
// AllInSync answers.
TEST_F(CheckerTest, StructureDifferences) {
  struct Case {
    std::string name;
    std::vector<Inventory> dcs;
    std::vector<std::string> calls;
    std::string error;  // of AllInSync; empty: the bits
    // Compared only when error is empty; the cases with an error leave it at 0.
    FlagNotInSync bits = 0;
    // Further checks of the tree, left empty by the cases that need none.
    std::function<void(const DCSyncStatus&)> more;
  };
  // An error on a database or collection makes AllInSync fail with its text, while a view's error
  // merely sets kViewsNotInSync. The "does not exist" messages name the data center that lacks the
  // item, so something found only in the source names the target. The matching collection db/c is
  // still fetched unless the error sits on it or on its database.
  std::vector<Case> cases = {
      {"different shard counts",
       {Inventory("target").Collection("db", "c", 3), Inventory("source").Collection("db", "c", 2)},
       {},
       "collection c has different number of shards",
       0,
       [](const DCSyncStatus& s) {
         // The mismatch of 3 against 2 stops the collection before any request, so Shards stays
         // empty and Indexes keeps its default value instead of a failed result.
         const CollectionSyncStatus& c = s.Databases.at("db").Collections.at("c");
         EXPECT_THAT(c.Shards, IsEmpty());
         EXPECT_EQ(c.Indexes, IndexSyncStatus{});
       }},
      {"database only in the second data center",
       {Inventory("target").Collection("db", "c", 1), Inventory("source").Collection("db", "c", 1).Collection("extra", "x", 1)},
       {"indexes db/c", "shard db/c/0"},
       "database extra does not exist in the target data center"},
      {"database only in the reference",
       {Inventory("target").Collection("db", "c", 1).Collection("extra", "x", 1), Inventory("source").Collection("db", "c", 1)},
       {"indexes db/c", "shard db/c/0"},
       "database extra does not exist in the source data center"},
      {"a first data center without databases makes the next the reference",
       {Inventory("empty"), Inventory("target").Collection("db", "c", 1), Inventory("source").Collection("db", "c", 1).Collection("extra", "x", 1)},
       {"indexes db/c", "shard db/c/0"},
       "database extra does not exist in the target data center"},
      {"collection only in the second data center",
       {Inventory("target").Collection("db", "c", 1), Inventory("source").Collection("db", "c", 1).Collection("db", "x", 1)},
       {"indexes db/c", "shard db/c/0"},
       "collection x in database db does not exist in the target data center"},
      {"a database reported with an error",
       {Inventory("target").Collection("db", "c", 1), Inventory("source").Collection("db", "c", 1).Err("db", "failed to fetch database from the cluster: boom")},
       {},
       "failed to fetch database from the cluster: boom"},
      {"view only in the reference",
       {Inventory("target").Collection("db", "c", 1).View("db", "v"), Inventory("source").Collection("db", "c", 1)},
       {"indexes db/c", "shard db/c/0"},
       "",
       kViewsNotInSync,
       [](const DCSyncStatus& s) {
         // The merge alone decides this entry, so no request is listed for the view and the delay
         // is zero.
         EXPECT_EQ(s.Databases.at("db").Views.at("v"),
                   (ViewSyncStatus{false, "view \"v\" in database \"db\" does not exist in the \"source\" data center", {}}));
       }},
      {"view only in a later data center",
       {Inventory("target").Collection("db", "c", 1), Inventory("source").Collection("db", "c", 1).View("db", "v")},
       {"indexes db/c", "shard db/c/0"},
       "",
       0,
       [](const DCSyncStatus& s) { EXPECT_THAT(s.Databases.at("db").Views, IsEmpty()); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so calls() holds the requests of this case alone.
    fake_ = std::make_shared<FakeChecksums>();
    // Data centers without databases count too, as they do in CheckSync: the case with "empty" has
    // three inventories and needs three checksums in each answer.
    fake_->data_centers = c.dcs.size();
    auto dcs = DataCenters(c.dcs);
    auto status = Check(dcs);
    // ASSERT_TRUE leaves the whole test function, so a failure here also skips the cases that
    // follow.
    ASSERT_TRUE(status);
    EXPECT_EQ(fake_->calls(), c.calls);
    auto all = status->AllInSync();
    if (c.error.empty()) {
      ASSERT_TRUE(all) << all.error().Text();
      EXPECT_EQ(*all, c.bits);
    } else {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().Text(), c.error);
    }
    if (c.more) c.more(*status);
  }
}

// Shard 1 exists in both data centers but is absent from the local list. It is recorded as not in
// sync without a request, while shard 0 and the indexes are compared as usual.
TEST_F(CheckerTest, ShardTheLocalMasterDoesNotSynchronizeIsNotFetched) {
  auto dcs = DataCenters({Inventory("target").Collection("db", "c", 2), Inventory("source").Collection("db", "c", 2)});
  std::vector<ShardSyncInfo> local = {ShardSyncInfo{.Database = "db", .Collection = "c", .ShardIndex = 0}};
  auto status = Check(dcs, local);
  ASSERT_TRUE(status);
  EXPECT_THAT(fake_->calls(), ElementsAre("indexes db/c", "shard db/c/0"));
  EXPECT_EQ(status->Databases.at("db").Collections.at("c").Shards.at(1),
            (ShardSyncStatus{false, "Shard is not turned on for synchronizing", {}}));
  EXPECT_EQ(status->AllInSync().value(), kShardsNotInSync);
  // Both shards are in the total, but only shard 0 lowers the countdown from 2 to 1, which leaves
  // 2 - 1 = 1 fetched.
  EXPECT_EQ(progress_.back(), (std::array<int, 4>{1, 2, 0, 0})) << "the fetched count never reaches the total";
}

// Two different error types end up as plain entries and the check itself succeeds. The view keeps
// its default answer, so only the bits for shards and indexes are set.
TEST_F(CheckerTest, AFailedRequestIsNotInSyncWithItsText) {
  auto dcs = DataCenters({Inventory("target").Collection("db", "c", 1).View("db", "v"),
                          Inventory("source").Collection("db", "c", 1).View("db", "v")});
  fake_->Fail("shard db/c/0", MakeError<StatusError>(408, "failed to get remote checksums in 3m0s"));
  fake_->Fail("indexes db/c", New("connection refused"));
  auto status = Check(dcs);
  ASSERT_TRUE(status);
  const CollectionSyncStatus& c = status->Databases.at("db").Collections.at("c");
  // A failed request is given zero delay by process, not the time that passed until it failed.
  EXPECT_EQ(c.Shards.at(0), (ShardSyncStatus{false, "failed to get remote checksums in 3m0s", {}}));
  EXPECT_EQ(c.Indexes, (IndexSyncStatus{false, "connection refused", {}}));
  EXPECT_EQ(status->AllInSync().value(), kShardsNotInSync | kIndexesNotInSync);
}

// An answer that does not hold one checksum of every data center compares
// nothing: never in sync, and the message says what was missing.
TEST_F(CheckerTest, AnswersThatCompareNothingAreNotInSync) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::vector<std::string>> sums;  // none: an answer without the entry
    FlagNotInSync bit;
    std::string message;
  };
  // Each case changes the answer to one key and leaves the other requests at their defaults, so
  // exactly one bit is expected. Two different sums are a complete answer and keep the plain text;
  // the count prefix appears whenever the size is not 2, which includes the three equal sums of
  // the last case.
  const Case cases[] = {
      {"shard entry absent", "shard db/c/0", std::nullopt, kShardsNotInSync,
       "missing checksums: 0 of 2 data centers answered []"},
      {"one-sided shard", "shard db/c/0", std::vector<std::string>{"abc"}, kShardsNotInSync,
       "missing checksums: 1 of 2 data centers answered [{abc}]"},
      {"different shards", "shard db/c/0", std::vector<std::string>{"abc", "abd"}, kShardsNotInSync, "[{abc} {abd}]"},
      {"indexes absent", "indexes db/c", std::nullopt, kIndexesNotInSync,
       "missing checksums: 0 of 2 data centers answered []"},
      {"one-sided indexes", "indexes db/c", std::vector<std::string>{"i"}, kIndexesNotInSync,
       "missing checksums: 1 of 2 data centers answered [i]"},
      {"different indexes", "indexes db/c", std::vector<std::string>{"i", "j"}, kIndexesNotInSync, "[i j]"},
      {"view absent", "view db/v", std::nullopt, kViewsNotInSync, "missing checksums: 0 of 2 data centers answered []"},
      {"one-sided view", "view db/v", std::vector<std::string>{"x"}, kViewsNotInSync,
       "missing checksums: 1 of 2 data centers answered [x]"},
      {"too many checksums", "view db/v", std::vector<std::string>{"x", "x", "x"}, kViewsNotInSync,
       "missing checksums: 3 of 2 data centers answered [x x x]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeChecksums>();
    if (c.sums) {
      fake_->Sums(c.key, *c.sums);
    } else {
      // Here the entry itself is absent from the response, unlike an entry whose list is too
      // short.
      fake_->Raw(c.key, ChecksumSynchronizationResponse{});
    }
    auto dcs = DataCenters({Inventory("target").Collection("db", "c", 1).View("db", "v"),
                            Inventory("source").Collection("db", "c", 1).View("db", "v")});
    auto status = Check(dcs);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->AllInSync().value(), c.bit);
    const DatabaseSyncStatus& db = status->Databases.at("db");
    // The expected bit selects the entry to inspect, so a new case must pair its key with the bit
    // of the same kind.
    const ShardSyncStatus& entry = c.bit == kShardsNotInSync    ? db.Collections.at("c").Shards.at(0)
                                   : c.bit == kIndexesNotInSync ? db.Collections.at("c").Indexes
                                                                : db.Views.at("v");
    EXPECT_FALSE(entry.InSync);
    EXPECT_EQ(entry.Message, c.message);
  }
}

TEST_F(CheckerTest, ThreeDataCentersNeedThreeChecksums) {
  auto dcs = DataCenters({Inventory("target").Collection("db", "c", 1), Inventory("proxy-1").Collection("db", "c", 1),
                          Inventory("source").Collection("db", "c", 1)});
  // The default answers need three checksums as well; with two, the indexes would also be
  // incomplete and add their own bit.
  fake_->data_centers = 3;
  // Two equal checksums would satisfy a check of two data centers. With three listed the answer is
  // incomplete, so the shard is not in sync although nothing differs.
  fake_->Sums("shard db/c/0", {"a", "a"});
  auto status = Check(dcs);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Databases.at("db").Collections.at("c").Shards.at(0).Message,
            "missing checksums: 2 of 3 data centers answered [{a} {a}]");
  EXPECT_EQ(status->AllInSync().value(), kShardsNotInSync);
}

// Leaves out the database "skip" and also, in every database, the shard with index 1.
class ExcludeDatabase final : public ShardFilter {
 public:
  bool IncludeCollection(std::string_view) const override { return true; }
  bool IncludeDatabase(std::string_view name) const override { return name != "skip"; }
  bool IncludeShardIndex(int64_t index) const override { return index != 1; }
};

// Of the two shards of db/c only index 0 remains, hence one shard request and a total of 1. The
// shard and the view of "skip" are missing from the totals, from the calls and from the tree.
TEST_F(CheckerTest, FilteredOutIsNeitherFetchedCountedNorReported) {
  filter_ = std::make_shared<ExcludeDatabase>();
  auto dcs = DataCenters({Inventory("target").Collection("db", "c", 2).Collection("skip", "c", 1).View("skip", "v"),
                          Inventory("source").Collection("db", "c", 2).Collection("skip", "c", 1).View("skip", "v")});
  auto status = Check(dcs);
  ASSERT_TRUE(status);
  EXPECT_THAT(fake_->calls(), ElementsAre("indexes db/c", "shard db/c/0"));
  EXPECT_FALSE(status->Databases.contains("skip"));
  EXPECT_EQ(progress_.front(), (std::array<int, 4>{0, 1, 0, 0}));
}

// Without databases there is no reference and nothing to request. The single report is the one
// CheckSync sends before it starts any work.
TEST_F(CheckerTest, NothingToCompare) {
  auto status = Check(DataCenters({Inventory("target"), Inventory("source")}));
  ASSERT_TRUE(status);
  EXPECT_THAT(fake_->calls(), IsEmpty());
  EXPECT_THAT(progress_, ElementsAre(std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(status->AllInSync().value(), 0);
}

// The context has ended before the check begins, so the three jobs, one for indexes and two for
// shards, return before making their request, and the caller receives the context's error rather
// than a tree without results.
TEST_F(CheckerTest, AnEndedContextFailsTheCheck) {
  CancelScope ended(WithCancel(Context::Background()));
  ended.Cancel();
  ctx_ = ended.ctx();
  auto status = Check(DataCenters({Inventory("target").Collection("db", "c", 2), Inventory("source").Collection("db", "c", 2)}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), ErrCanceled));
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

// Builds its own checker instead of using Check, which would limit it to one request at a time.
// The real clock stays in place, so delays vary and the test compares none.
TEST_F(CheckerTest, ManyRequestsAtOnceGiveTheSameTree) {
  Inventory target("target"), source("source");
  for (int c = 0; c < 20; ++c) {
    target.Collection("db", "c" + std::to_string(c), 5);
    source.Collection("db", "c" + std::to_string(c), 5);
  }
  // One differing shard among a hundred shows that results arriving concurrently land in the right
  // entries.
  fake_->Sums("shard db/c7/3", {"x", "y"});
  auto dcs = DataCenters({target, source});
  SynchronizationChecker checker(fake_, seconds(5));
  // Atomic because several workers can run the callback at the same time.
  std::atomic<int> reports{0};
  checker.SetProgressCallback([&](int, int, int, int) { ++reports; });
  auto status = checker.CheckSync(ctx_, dcs, LocalShards(dcs));
  ASSERT_TRUE(status);
  // Each of the 20 collections needs 1 indexes request and 5 shard requests: 20 * 6 = 120.
  EXPECT_EQ(fake_->calls().size(), 120u);
  // One report for each of the 100 shards plus the initial one; the 20 indexes requests send none.
  EXPECT_EQ(reports.load(), 101);
  EXPECT_EQ(status->AllInSync().value(), kShardsNotInSync);
  EXPECT_EQ(status->Databases.at("db").Collections.at("c7").Shards.at(3).Message, "[{x} {y}]");
}

}  // namespace
}  // namespace vivodareze::client::synccheck
