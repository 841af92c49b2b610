// The check-sync engine: whether the data of the data centers taking part in
// a synchronization is the same, shard by shard, collection indexes and
// views, as the local masters compute and collect the checksums.
//
// CheckSync merges the inventories (see check_data_merge.h), then asks the
// masters for one checksum answer per view, per collection's indexes and per
// shard, at most maxConcurrentRequests at a time, each under
// shardFetchTimeout; in one database the views come first, then each
// collection's indexes followed by its shards. An entry is in sync only when
// every data center taking part answered a checksum and all are equal: an
// answer that lacks some data center's checksum compares nothing and is
// recorded as not in sync, saying what was missing. A failed request is an
// entry not in sync with the error's text; only the end of the check's
// context fails the check itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_rest.h"
#include "client/sync_records.h"
#include "client/synccheck/status.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"

namespace vivodareze::client::synccheck {

// What takes part in a check; what is left out is neither fetched, counted
// nor reported.
class ShardFilter {
 public:
  virtual ~ShardFilter() = default;
  virtual bool IncludeCollection(std::string_view name) const = 0;
  virtual bool IncludeDatabase(std::string_view name) const = 0;
  virtual bool IncludeShardIndex(int64_t index) const = 0;
};

// Everything takes part.
class NilShardsFilter final : public ShardFilter {
 public:
  bool IncludeCollection(std::string_view) const override { return true; }
  bool IncludeDatabase(std::string_view) const override { return true; }
  bool IncludeShardIndex(int64_t) const override { return true; }
};

// (fetched shards, total shards, fetched views, total views); called from
// several threads at once.
using ProgressCallback = std::function<void(int, int, int, int)>;

// The three checksum calls of the masters that a check makes (those of
// client::MasterAPI).
class ChecksumMaster {
 public:
  virtual ~ChecksumMaster() = default;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int shardIndex,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
};

// The checksum calls of a REST client's masters.
std::shared_ptr<ChecksumMaster> MasterChecksums(std::shared_ptr<API> client);

class SynchronizationChecker {
 public:
  SynchronizationChecker(std::shared_ptr<ChecksumMaster> client, Duration shardFetchTimeout);

  void SetShardFilter(std::shared_ptr<const ShardFilter> filter) { shardFilter_ = std::move(filter); }
  void SetProgressCallback(ProgressCallback callback) { progressCallback_ = std::move(callback); }
  void SetMaxConcurrentRequests(int n) { maxConcurrentRequests_ = n < 1 ? 1 : n; }
  // The clock that measures how long each request took.
  void SetClock(Clock& clock) { clock_ = &clock; }

  // The whole check. dataCenters is the inventory list as the local masters
  // answer it; localShards the shards the local master synchronizes. Fails
  // only with ctx's error when ctx ended.
  Result<DCSyncStatus> CheckSync(const Context& ctx, const DataCentersResponse& dataCenters,
                                 const std::vector<ShardSyncInfo>& localShards) const;

 private:
  struct Outcome {
    bool in_sync = false;
    Duration delay{};
    std::string message;
  };
  // One request each, under shardFetchTimeout; participants is the number of
  // data centers whose checksums the answer must hold.
  Outcome processShard(const Context& ctx, const std::string& db, const std::string& col, int index,
                       size_t participants) const;
  Outcome processIndexes(const Context& ctx, const std::string& db, const std::string& col,
                         size_t participants) const;
  Outcome processViews(const Context& ctx, const std::string& db, const std::string& view,
                       size_t participants) const;
  Outcome process(const Context& ctx, size_t participants,
                  const std::function<Result<ChecksumSynchronizationResponse>(const Context&)>& call,
                  const std::function<std::vector<std::string>(const ChecksumSynchronizationResponse&)>& checksums,
                  const std::function<std::string(const std::vector<std::string>&)>& text) const;

  std::shared_ptr<ChecksumMaster> client_;
  Duration shardFetchTimeout_;
  std::shared_ptr<const ShardFilter> shardFilter_;
  ProgressCallback progressCallback_;
  int maxConcurrentRequests_;
  Clock* clock_ = &RealClock();
};

inline constexpr int kDefaultMaxConcurrentRequests = 30;

// A checker of the client's masters with no filter, no progress callback and
// at most 30 requests at once.
SynchronizationChecker NewSynchronizationChecker(std::shared_ptr<API> client, Duration shardFetchTimeout);

}  // namespace vivodareze::client::synccheck
