/*
 * Compares data centers by turning their merged inventory into a list of checksum requests and
 * recording the outcomes in one status tree. CheckSync first writes the entries that need no
 * request, such as structural errors and shards not turned on, then lets a bounded set of workers
 * run the remaining jobs. Each job goes through process, which the shard, index and view variants
 * supply with their own call, extraction and formatting. The workers share the status tree, two
 * atomic countdowns and the progress callback. Filter, callback, limit and clock are read without
 * a lock, so they have to be set before CheckSync starts.
 */
#include "client/synccheck/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>

#include "client/client_master_api.h"
#include "client/synccheck/check_data_merge.h"
#include "platform/runtime/for_each_bounded.h"

namespace vivodareze::client::synccheck {

namespace {

// Forwards each call with its arguments unchanged to the client's Master(), asked for anew every
// time. The shared_ptr keeps the client alive for as long as a checker holds this adapter.
class restChecksums final : public ChecksumMaster {
 public:
  explicit restChecksums(std::shared_ptr<API> client) : client_(std::move(client)) {}

  Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int shardIndex,
      const ChecksumSynchronizationRequestOptions& options) override {
    return client_->Master().GetChecksumShardSynchronization(ctx, dbName, colName, shardIndex, options);
  }
  Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) override {
    return client_->Master().GetChecksumIndexesSynchronization(ctx, dbName, colName, options);
  }
  Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) override {
    return client_->Master().GetChecksumViewSynchronization(ctx, dbName, viewName, options);
  }

 private:
  std::shared_ptr<API> client_;
};

// One request of the check, in the order the requests are started.
struct job {
  enum class Kind { kView, kIndexes, kShard } kind;
  std::string database;
  std::string name;  // view or collection
  // Read for kShard alone; the other kinds leave it at 0.
  int shard_index = 0;
};

// [{a} {b}] for shards, [a b] for indexes and views.
std::string ShardChecksumsText(const std::vector<std::string>& checksums) {
  // "abc" and "abd" become [{abc} {abd}]; an empty list becomes [].
  std::vector<std::string> braced;
  braced.reserve(checksums.size());
  for (const std::string& c : checksums) braced.push_back("{" + c + "}");
  return fmt::format("[{}]", fmt::join(braced, " "));
}

std::string ChecksumsText(const std::vector<std::string>& checksums) {
  return fmt::format("[{}]", fmt::join(checksums, " "));
}

// Every data center taking part must have answered, and a comparison needs
// two: fewer checksums than that compare nothing, and are not "in sync".
bool AllAnsweredAndEqual(const std::vector<std::string>& checksums, size_t participants) {
  // The count is tested first because all_of is true for an empty list; with at least 2
  // participants such a list already fails here. Surplus checksums fail as well, even when they
  // are all equal.
  if (checksums.size() != participants) return false;
  return std::all_of(checksums.begin(), checksums.end(), [&](const std::string& c) { return c == checksums.front(); });
}

}  // namespace

std::shared_ptr<ChecksumMaster> MasterChecksums(std::shared_ptr<API> client) {
  return std::make_shared<restChecksums>(std::move(client));
}

// CheckSync dereferences the filter and calls the callback without testing them, so both start as
// defaults that do nothing, and the setters must not be given empty ones.
SynchronizationChecker::SynchronizationChecker(std::shared_ptr<ChecksumMaster> client, Duration shardFetchTimeout)
    : client_(std::move(client)),
      shardFetchTimeout_(shardFetchTimeout),
      shardFilter_(std::make_shared<NilShardsFilter>()),
      progressCallback_([](int, int, int, int) {}),
      maxConcurrentRequests_(kDefaultMaxConcurrentRequests) {}

SynchronizationChecker NewSynchronizationChecker(std::shared_ptr<API> client, Duration shardFetchTimeout) {
  return SynchronizationChecker(MasterChecksums(std::move(client)), shardFetchTimeout);
}

// Common path of the three request kinds: call fetches, checksums pulls the wanted list out of the
// answer, and text formats it. A failed call becomes an outcome with the error's text and zero
// delay instead of an error, so one bad request does not stop the check.
SynchronizationChecker::Outcome SynchronizationChecker::process(
    const Context& ctx, size_t participants,
    const std::function<Result<ChecksumSynchronizationResponse>(const Context&)>& call,
    const std::function<std::vector<std::string>(const ChecksumSynchronizationResponse&)>& checksums,
    const std::function<std::string(const std::vector<std::string>&)>& text) const {
  // Each request has its own deadline beneath ctx: ending the check ends the request too, while a
  // request that times out leaves ctx and the other requests running. The scope has to live until
  // call has returned.
  CancelScope request(WithTimeout(ctx, shardFetchTimeout_));
  Time start = clock_->Now();
  auto answer = call(request.ctx());
  if (!answer) return Outcome{false, Duration::zero(), answer.error().Text()};
  Duration delay = clock_->Now() - start;
  std::vector<std::string> list = checksums(*answer);
  bool in_sync = AllAnsweredAndEqual(list, participants);
  std::string message = text(list);
  // A wrong count puts a prefix before the list: shard checksums "a" and "a" with 3 participants
  // give "missing checksums: 2 of 3 data centers answered [{a} {a}]". A complete but unequal list
  // keeps the plain text.
  if (list.size() != participants) {
    message = fmt::format("missing checksums: {} of {} data centers answered {}", list.size(), participants, message);
  }
  return Outcome{in_sync, delay, std::move(message)};
}

SynchronizationChecker::Outcome SynchronizationChecker::processShard(const Context& ctx, const std::string& db,
                                                                     const std::string& col, int index,
                                                                     size_t participants) const {
  return process(
      ctx, participants,
      [&](const Context& c) {
        // The timeout also travels in the options, so the master is told the same limit that the
        // request's context carries.
        return client_->GetChecksumShardSynchronization(c, db, col, index, {shardFetchTimeout_});
      },
      [&](const ChecksumSynchronizationResponse& r) {
        std::vector<std::string> list;
        for (const ShardChecksum& s : r.GetChecksums(db, col, index)) list.push_back(s.Checksum);
        return list;
      },
      ShardChecksumsText);
}

SynchronizationChecker::Outcome SynchronizationChecker::processIndexes(const Context& ctx, const std::string& db,
                                                                       const std::string& col,
                                                                       size_t participants) const {
  return process(
      ctx, participants,
      [&](const Context& c) { return client_->GetChecksumIndexesSynchronization(c, db, col, {shardFetchTimeout_}); },
      [&](const ChecksumSynchronizationResponse& r) { return r.GetIndexesChecksum(db, col).second; }, ChecksumsText);
}

SynchronizationChecker::Outcome SynchronizationChecker::processViews(const Context& ctx, const std::string& db,
                                                                     const std::string& view,
                                                                     size_t participants) const {
  return process(
      ctx, participants,
      [&](const Context& c) { return client_->GetChecksumViewSynchronization(c, db, view, {shardFetchTimeout_}); },
      [&](const ChecksumSynchronizationResponse& r) { return r.GetViewChecksum(db, view).second; }, ChecksumsText);
}

Result<DCSyncStatus> SynchronizationChecker::CheckSync(const Context& ctx, const DataCentersResponse& dataCenters,
                                                       const std::vector<ShardSyncInfo>& localShards) const {
  checkDataMerge merged;
  // List order matters: the first data center with databases becomes the reference that the others
  // are measured against.
  for (const DataCenterResponse& dc : dataCenters.DataCenters) merged.Add(dc.Databases, dc.ID);
  // Each data center of the list answers its own checksum; a comparison
  // needs two even when fewer are listed.
  const size_t participants = std::max<size_t>(dataCenters.DataCenters.size(), 2);

  const ShardFilter& filter = *shardFilter_;
  checkDataInfo info = merged.getCheckDataInfo(filter, localShards);
  const int numShardsTotal = info.numShardsTotal;
  const int numViewsTotal = info.numViewsTotal;
  // The countdowns start at the totals and progress is total minus left: 3 shards with 2 left read
  // as 1 of 3. Missing shards are in the total but are not fetched, so with one of them the count
  // ends below the total.
  std::atomic<int32_t> numShardsLeftToFetch{numShardsTotal};
  std::atomic<int32_t> numViewsLeftToFetch{numViewsTotal};
  progressCallback_(0, numShardsTotal, 0, numViewsTotal);

  DCSyncStatus status;
  // Holds views into the strings of info.missingShards, so info must stay unchanged while this set
  // is in use.
  std::set<std::tuple<std::string_view, std::string_view, int>> missing;
  for (const shardInfo& s : info.missingShards) {
    status.setShardStatus(s.Database, s.Collection, s.ShardIndex, false, Duration::zero(),
                          "Shard is not turned on for synchronizing");
    missing.emplace(s.Database, s.Collection, s.ShardIndex);
  }

  // Everything that can be decided without a request is recorded now; the
  // requests are listed in the order they are started.
  std::vector<job> jobs;
  for (const auto& [db_name, db] : merged.databases) {
    if (!filter.IncludeDatabase(db_name)) continue;
    // A database error stops everything beneath it: no view, indexes or shard request is listed
    // for that database.
    if (!db.err.empty()) {
      status.setDBError(db_name, db.err);
      continue;
    }
    // The database filter is the only one that applies to views; ShardFilter has no test for view
    // names.
    for (const auto& [view, v] : db.views) {
      if (!v.err.empty()) {
        status.ensureView(db_name, view, false, Duration::zero(), v.err);
      } else {
        jobs.push_back(job{job::Kind::kView, db_name, view});
      }
    }
    for (const auto& [col_name, col] : db.collections) {
      if (!filter.IncludeCollection(col_name)) continue;
      // After a structural error, such as differing shard counts, neither indexes nor shards are
      // requested, and the indexes entry keeps its default value.
      if (!col.err.empty()) {
        status.setCollection(db_name, col_name, [&](CollectionSyncStatus& c) { c.Error = col.err; });
        continue;
      }
      jobs.push_back(job{job::Kind::kIndexes, db_name, col_name});
      for (const auto& [index, shard] : col.shards) {
        // Missing shards got their entry above; a job here would fetch them after all and record a
        // second outcome for the same shard.
        if (!filter.IncludeShardIndex(index) || missing.contains({db_name, col_name, index})) continue;
        jobs.push_back(job{job::Kind::kShard, db_name, col_name, index});
      }
    }
  }

  auto report = [&] {
    // The counters are read one after the other while workers go on, so a report is a snapshot,
    // and reports from different threads can arrive out of order.
    progressCallback_(numShardsTotal - numShardsLeftToFetch.load(), numShardsTotal,
                      numViewsTotal - numViewsLeftToFetch.load(), numViewsTotal);
  };
  // A fixed number of workers take the requests in order; once ctx has ended
  // no further request is started.
  ForEachBounded(jobs.size(), static_cast<size_t>(maxConcurrentRequests_), [&](size_t i) {
    // Skipped jobs leave no entry behind, which is why CheckSync answers an error below instead of
    // a partial tree.
    if (ctx.IsDone()) return;
    const job& j = jobs[i];
    switch (j.kind) {
      case job::Kind::kView: {
        Outcome o = processViews(ctx, j.database, j.name, participants);
        status.ensureView(j.database, j.name, o.in_sync, o.delay, o.message);
        // Lowered before report, so that the report includes the request just finished.
        --numViewsLeftToFetch;
        report();
        break;
      }
      case job::Kind::kIndexes: {
        // Indexes are not part of the progress totals, so this kind lowers no counter and sends no
        // report.
        Outcome o = processIndexes(ctx, j.database, j.name, participants);
        status.setCollection(j.database, j.name,
                             [&](CollectionSyncStatus& c) { c.Indexes = IndexSyncStatus{o.in_sync, o.message, o.delay}; });
        break;
      }
      case job::Kind::kShard: {
        Outcome o = processShard(ctx, j.database, j.name, j.shard_index, participants);
        status.setShardStatus(j.database, j.name, j.shard_index, o.in_sync, o.delay, o.message);
        --numShardsLeftToFetch;
        report();
        break;
      }
    }
  });
  // Tested after the workers are done. Requests cut short by the end of ctx look like ordinary
  // failures in status, so the tree must not be returned then, even if every job got an entry.
  if (ctx.IsDone()) return Failure(ctx.Err());
  return status;
}

}  // namespace vivodareze::client::synccheck
